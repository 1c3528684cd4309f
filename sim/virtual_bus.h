#pragma once
// The virtual 1-Wire bus: the wire as a master sees it through a passive adapter.
// A byte at 9600 baud is a reset pulse, a byte at 115200 baud is one time slot, and every
// byte comes back as its echo, with the bits low that some device held low (wired-AND).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "onewire/clock.h"
#include "onewire/onewire.h"
#include "onewire/serial_service.h"

enum class PowerMode { External, Parasite };

// Faults of the whole line.
enum class LineFault {
  None,
  NoEcho,    // adapter unplugged: nothing comes back
  Shorted,   // bus held low: every echo is 0x00
  LateEcho,  // every echo arrives 60 ms late (past every wait limit)
  ShortEcho, // the last byte of every write is lost
  DoubledEcho,  // every echoed byte arrives twice
};

struct DeviceSpec {
  RomCode rom{};
  double temperature = 85.0;  // what the next conversion will latch
  PowerMode power = PowerMode::External;
};

// Makes a RomCode with a correct CRC-8 from a family code and a 48-bit serial number.
RomCode MakeRom(uint8_t family, uint64_t serial48);

class VirtualBus {
 public:
  // clock drives conversion times (750 ms for a DS18B20, as the datasheet's maximum).
  explicit VirtualBus(Clock& clock);
  ~VirtualBus();

  // Devices. A new thermometer's scratchpad reads 85.0 °C until its first conversion.
  void AddDevice(const DeviceSpec& spec);
  bool RemoveDevice(const RomCode& rom);
  bool SetTemperature(const RomCode& rom, double celsius);
  // Device faults: absent (does not answer at all), scratchpad CRC byte damaged.
  bool SetAbsent(const RomCode& rom, bool absent);
  bool SetScratchpadCrcDamaged(const RomCode& rom, bool damaged);
  void SetLineFault(LineFault fault);
  std::vector<DeviceSpec> Devices() const;

  // The wire: plays the bytes written at the given line speed and returns their echo
  // (normally one byte per byte written, before the line faults apply).
  std::vector<uint8_t> Transfer(int32_t baud, const uint8_t* data, int32_t count);
  LineFault lineFault() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The virtual bus as a serial service, in-process. Records the control line levels.
class SimSerialService : public SerialService {
 public:
  enum class Pacing {
    Instant,  // echoes are ready as soon as the write returns (deterministic tests)
    RealTime  // echoes ready after the real byte times: 86.8 µs a slot, 1.04 ms a reset
  };
  SimSerialService(VirtualBus& bus, Pacing pacing = Pacing::Instant);

  int32_t Open(int32_t port, const std::string& path) override;
  bool IsOpen(int32_t handle) override;
  void SetControlLine(int32_t handle, ControlLine line, bool asserted) override;
  int32_t BytesWaiting(int32_t handle) override;
  int32_t Read(int32_t handle, uint8_t* buffer, int32_t count) override;
  int32_t Write(int32_t handle, const uint8_t* data, int32_t count) override;
  void Close(int32_t handle) override;
  bool SetSpeed(int32_t handle, int32_t rate) override;

  // Test hooks.
  struct LineChange {
    ControlLine line;
    bool asserted;
  };
  std::vector<LineChange> lineChanges() const;  // in the order they were driven
  bool dtr() const;
  bool rts() const;
  int32_t speed() const;
  void SetOpenablePath(const std::string& path);  // only this path opens ("" = any path)
  void SetSpeedSwitchFails(bool fails);
  void SetWriteShort(bool shortWrites);  // writes accept one byte fewer than asked
  void InjectInput(const std::vector<uint8_t>& bytes);  // stale bytes in the input queue

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A virtual clock for tests: NowMs() returns virtual time and then moves it on by
// autoAdvanceMs (so busy polls end), SleepMs(ms) moves it on by ms. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(uint32_t autoAdvanceMs = 1);
  uint32_t NowMs() override;
  void SleepMs(int32_t ms) override;
  uint32_t now() const;  // without advancing
  uint64_t totalSleptMs() const;
  int32_t sleepCalls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
