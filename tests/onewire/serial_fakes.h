#pragma once
// Fakes of the serial platform seam for the link's tests: a port whose echo the test
// scripts byte by byte, a decorator that counts writes and can act after one, and the
// fixture that points the link at the virtual bus and a virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <vector>

#include "onewire/link_internal.h"
#include "sim/virtual_bus.h"
#include "tests/support/plain_exchanges.h"

// One port; every write is answered at once with echo(speed, bytes written).
class ScriptedSerial : public SerialService {
 public:
  using EchoFn = std::function<std::vector<uint8_t>(int32_t speed, const std::vector<uint8_t>&)>;
  struct Written {
    int32_t speed;
    std::vector<uint8_t> bytes;
  };

  EchoFn echo = [](int32_t, const std::vector<uint8_t>& bytes) { return bytes; };
  std::vector<Written> writes;
  std::deque<uint8_t> input;
  int32_t speed = OwSlotBaud;

  int32_t Open(int32_t port, const std::string&) override {
    handle_ = port == SerialNewHandle ? 1000 : port;
    return port == SerialNewHandle ? handle_ : 1;
  }
  bool IsOpen(int32_t handle) override { return handle_ >= 0 && handle == handle_; }
  void SetControlLine(int32_t, ControlLine, bool) override {}
  int32_t BytesWaiting(int32_t) override { return static_cast<int32_t>(input.size()); }
  void WaitForInput(int32_t, int32_t, int32_t) override {}  // echoes come with the write
  int32_t Read(int32_t, uint8_t* buffer, int32_t count) override {
    int32_t got = 0;
    for (; got < count && !input.empty(); ++got) {
      buffer[got] = input.front();
      input.pop_front();
    }
    return got;
  }
  int32_t Write(int32_t, const uint8_t* data, int32_t count) override {
    std::vector<uint8_t> bytes(data, data + count);
    writes.push_back({speed, bytes});
    for (uint8_t b : echo(speed, bytes)) input.push_back(b);
    return count;
  }
  void Close(int32_t) override { handle_ = -1; }
  bool SetSpeed(int32_t, int32_t rate) override {
    speed = rate;
    return true;
  }

 private:
  int32_t handle_ = -1;
};

// Forwards to another service; counts writes, records the bytes written with their line
// speed, and runs afterWrite once, after the write that brings the bytes written to
// actAtByte (for events in the middle of an operation, such as a device leaving the bus:
// a byte is a reset or a time slot on the wire however the link groups them into writes).
class CountingSerial : public SerialService {
 public:
  struct WireByte {
    int32_t speed;
    uint8_t value;
    bool operator==(const WireByte&) const = default;
    friend void PrintTo(const WireByte& byte, std::ostream* out) {
      *out << byte.speed << ":" << static_cast<int>(byte.value);
    }
  };
  explicit CountingSerial(SerialService& inner) : inner_(inner) {}

  int32_t writeCount = 0;
  int32_t byteCount = 0;
  int32_t actAtByte = -1;
  std::function<void()> afterWrite;
  std::vector<WireByte> wire;

  int32_t Open(int32_t port, const std::string& path) override { return inner_.Open(port, path); }
  bool IsOpen(int32_t handle) override { return inner_.IsOpen(handle); }
  void SetControlLine(int32_t handle, ControlLine line, bool asserted) override {
    inner_.SetControlLine(handle, line, asserted);
  }
  int32_t BytesWaiting(int32_t handle) override { return inner_.BytesWaiting(handle); }
  void WaitForInput(int32_t handle, int32_t count, int32_t timeoutMs) override {
    inner_.WaitForInput(handle, count, timeoutMs);
  }
  int32_t Read(int32_t handle, uint8_t* buffer, int32_t count) override {
    return inner_.Read(handle, buffer, count);
  }
  int32_t Write(int32_t handle, const uint8_t* data, int32_t count) override {
    const int32_t written = inner_.Write(handle, data, count);
    for (int32_t i = 0; i < written; ++i) wire.push_back({speed_, data[i]});
    ++writeCount;
    const bool reached = byteCount < actAtByte && byteCount + count >= actAtByte;
    byteCount += count;
    if (reached && afterWrite) afterWrite();
    return written;
  }
  void Close(int32_t handle) override { inner_.Close(handle); }
  bool SetSpeed(int32_t handle, int32_t rate) override {
    const bool switched = inner_.SetSpeed(handle, rate);
    if (switched) speed_ = rate;
    return switched;
  }

 private:
  SerialService& inner_;
  int32_t speed_ = OwSlotBaud;
};

// A bus of its own with a recording port, for playing one scene in the link's exchanges and
// in the plain reference and comparing what they did. Use() points the link at it, in the
// start state.
struct SceneRig {
  static constexpr const char* PortPath = "/dev/ttyUSB-scene";

  void Use() {
    OwResetLink();
    OwUsePlatform(counting, clock);
    OwSearchReset();
  }
  // Opens the current port and starts recording from there; false if it did not open.
  bool Open() {
    if (OwOpen(PortPath, OwCurrentPort) == 0) return false;
    counting.wire.clear();
    counting.writeCount = 0;
    counting.byteCount = 0;
    return true;
  }
  // Runs `event` after the write that brings the bytes written since Open to `byte`.
  void ActAtByte(int32_t byte, std::function<void()> event) {
    counting.actAtByte = byte;
    counting.afterWrite = std::move(event);
  }

  FakeClock clock;
  VirtualBus bus{clock};
  SimSerialService sim{bus};
  CountingSerial counting{sim};
};

// The link on the in-process virtual bus (instant echoes) and a virtual clock, freshly reset.
class LinkTest : public ::testing::Test {
 protected:
  static constexpr const char* PortPath = "/dev/ttyUSB-virtual";

  void SetUp() override { Use(sim); }
  void TearDown() override {
    OwResetLink();
    OwUsePlatform(PosixSerial(), SystemClock());
  }

  // Points the link at `serial`, in the start state, in this run's exchanges.
  void Use(SerialService& serial) {
    OwResetLink();
    OwUsePlatform(serial, clock);
    OwSearchReset();
  }

  // Opens the current port; returns its handle.
  int32_t OpenCurrent() {
    const int32_t handle = OwOpen(PortPath, OwCurrentPort);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(OwLastError(), OwErrNone);
    return handle;
  }

  RomCode AddThermometer(uint8_t family, uint64_t serial, double celsius = 21.5,
                         PowerMode power = PowerMode::External) {
    const RomCode rom = MakeRom(family, serial);
    bus.AddDevice({rom, celsius, power});
    return rom;
  }

  FakeClock clock;
  VirtualBus bus{clock};
  SimSerialService sim{bus};
  ScriptedSerial scripted;
};
