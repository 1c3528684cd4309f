#pragma once
#include <cstdint>
#include <string>

#include "onewire/onewire.h"

enum class ControlLine { Dtr, Rts };

// A serial port as the 1-Wire link uses it. One real implementation (POSIX termios,
// PosixSerialService); the virtual bus provides another for tests and benchmarks.
//
// Handles: Open with a port number 0..999 opens the port under that number, which is
// then its handle; Open with SerialNewHandle picks a fresh handle (1000 and above) and
// returns it. Every other call takes a handle; an unknown handle is simply not open.
class SerialService {
 public:
  static constexpr int32_t SerialNewHandle = -1;
  static constexpr int32_t SerialMaxPortNumber = 999;
  static constexpr int32_t SerialFirstNewHandle = 1000;

  virtual ~SerialService() = default;
  // Raw 8N1, no flow control, 115200 baud, reads never block. Returns non-zero on
  // success (the new handle when SerialNewHandle was asked for, else 1), 0 on failure.
  virtual int32_t Open(int32_t port, const std::string& path) = 0;
  // Why the calling thread's last Open failed. A service that cannot tell says Other.
  virtual PortOpenProblem LastOpenProblem() { return {PortOpenFailure::Other, ""}; }
  virtual bool IsOpen(int32_t handle) = 0;
  // Result ignored by the link: a pseudo-terminal refuses the modem-control ioctls.
  virtual void SetControlLine(int32_t handle, ControlLine line, bool asserted) = 0;
  virtual int32_t BytesWaiting(int32_t handle) = 0;
  // Sleeps until at least `count` bytes wait or timeoutMs have passed. It may return sooner;
  // the caller looks at the count and its own clock again, so a service whose input is
  // always complete may return at once.
  virtual void WaitForInput(int32_t handle, int32_t count, int32_t timeoutMs) = 0;
  virtual int32_t Read(int32_t handle, uint8_t* buffer, int32_t count) = 0;
  virtual int32_t Write(int32_t handle, const uint8_t* data, int32_t count) = 0;
  virtual void Close(int32_t handle) = 0;
  // Switches input and output speed at once (no draining). rate is 4800, 9600, 19200,
  // 57600 or 115200; false when any step fails or the rate is not supported.
  virtual bool SetSpeed(int32_t handle, int32_t rate) = 0;
  // True once the device behind an open handle has gone: a read, write or ioctl failed
  // with EIO, ENXIO or ENODEV, the far end hung up, or the path now names another device
  // (an adapter plugged in again, a simulator restarted). Only closing the handle ends it.
  // A service that cannot tell says false.
  virtual bool DeviceGone(int32_t /*handle*/) { return false; }
};

// The termios implementation; one per process is enough.
SerialService& PosixSerial();
