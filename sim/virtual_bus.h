#pragma once
// The virtual 1-Wire bus: the wire as a master sees it through a passive adapter.
// A byte at 9600 baud is a reset pulse, a byte at 115200 baud is one time slot, and every
// byte comes back as its echo, with the bits low that some device held low (wired-AND).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "onewire/clock.h"
#include "onewire/onewire.h"
#include "onewire/serial_service.h"

enum class PowerMode { External, Parasite };

// Faults of the whole line.
enum class LineFault {
  None,
  NoEcho,       // adapter unplugged: nothing comes back
  Shorted,      // bus held low: every echo is 0x00
  LateEcho,     // every echo arrives 60 ms late (past every wait limit)
  ShortEcho,    // the last byte of every write is lost
  DoubledEcho,  // every echoed byte arrives twice
};

// How late a LateEcho echo is.
inline constexpr uint32_t LateEchoDelayMs = 60;

// Family codes the bus models beyond plain ROM-only devices.
inline constexpr uint8_t SimFamilyDS18S20 = 0x10;
inline constexpr uint8_t SimFamilyDS1822 = 0x22;
inline constexpr uint8_t SimFamilyDS18B20 = 0x28;
inline constexpr uint8_t SimFamilyDS1825 = 0x3B;  // a DS1825, or a MAX31850 (thermocouple)
inline constexpr uint8_t SimFamilyDS28EA00 = 0x42;
// The families with a scratchpad and function commands; the others answer ROM commands only.
inline constexpr bool SimThermometerFamily(uint8_t family) {
  return family == SimFamilyDS18S20 || family == SimFamilyDS1822 || family == SimFamilyDS18B20 ||
         family == SimFamilyDS1825 || family == SimFamilyDS28EA00;
}

// A MAX31850's thermocouple faults, as its scratchpad's bytes 0 and 2 report them.
enum class SimThermocoupleFault { None, Open, ShortToGround, ShortToSupply };

// The behaviours of DS18B20 clones that a normal reading can see, as the published studies
// of them describe them (the ROM patterns are the ROM code's, set with it).
enum class SimClone {
  Genuine,     // byte 6 is 0x10 - (byte 0 & 0x0F) after each conversion
  FixedByte6,  // byte 6 stays 0x0C (the most common clones)
  NoParasite,  // reserved bytes 5-7 7E 81 66, 25.0 °C at power-on, and no conversion at all
               // on parasite power
  NoEeprom,    // bytes 6 and 7 read FF, and nothing is kept over a power cycle
};

// How long a 12-bit conversion takes (a DS18B20 at lower resolutions takes a half, a quarter,
// an eighth of it): a genuine chip, a slow clone, a fast clone.
inline constexpr int32_t SimGenuineConversionMs = 600;
inline constexpr int32_t SimSlowCloneConversionMs = 700;
inline constexpr int32_t SimFastCloneConversionMs = 30;

struct DeviceSetup {
  RomCode rom{};
  double temperature = 85.0;  // what the next conversion will latch
  PowerMode power = PowerMode::External;
  bool absent = false;      // does not answer at all
  bool crcDamaged = false;  // the scratchpad's CRC byte is wrong
  int32_t conversionMs = SimGenuineConversionMs;
  // Family 0x3B: a MAX31850 thermocouple converter rather than a DS1825. Its temperature is
  // the thermocouple's; its conversion takes conversionMs whatever the resolution.
  bool thermocouple = false;
  uint8_t addressPins = 0;     // DS1825, MAX31850: the levels of AD3..AD0
  double coldJunction = 25.0;  // MAX31850: its own temperature
  SimThermocoupleFault thermocoupleFault = SimThermocoupleFault::None;
  SimClone clone = SimClone::Genuine;  // DS18B20
};

// Makes a RomCode with a correct CRC-8 from a family code and a 48-bit serial number.
RomCode MakeRom(uint8_t family, uint64_t serial48);

// The bus's own Dallas/Maxim CRC-8 (independent of the link's).
uint8_t SimCrc8(const uint8_t* data, size_t length);

// The echo of one write as the adapter delivers it under a line fault (LateEcho only
// delays: the caller holds the bytes back for LateEchoDelayMs).
std::vector<uint8_t> ApplyLineFault(LineFault fault, std::vector<uint8_t> echo);

class VirtualBus {
 public:
  // clock drives conversion times (each device's own, DeviceSetup::conversionMs).
  explicit VirtualBus(Clock& clock);
  ~VirtualBus();

  // Devices. A new thermometer's scratchpad reads 85.0 °C until its first conversion, and a
  // DS18B20's byte 6 is then 0x0C; after a conversion it is 0x10 - (byte 0 & 0x0F).
  // Families 0x28 and 0x10 are thermometers; any other family answers ROM commands only.
  void AddDevice(const DeviceSetup& setup);
  bool RemoveDevice(const RomCode& rom);
  bool SetTemperature(const RomCode& rom, double celsius);  // false also for NaN/infinity
  bool SetPower(const RomCode& rom, PowerMode power);
  bool SetConversionMs(const RomCode& rom, int32_t conversionMs);  // 12-bit time, from the next
  // Device faults: absent (does not answer at all), scratchpad CRC byte damaged.
  bool SetAbsent(const RomCode& rom, bool absent);
  bool SetScratchpadCrcDamaged(const RomCode& rom, bool damaged);
  // A MAX31850's thermocouple: its fault from the next conversion on.
  bool SetThermocoupleFault(const RomCode& rom, SimThermocoupleFault fault);
  // The device loses power and regains it (a brown-out, a sensor replugged): it holds the
  // power-on scratchpad (85.0 °C, byte 6 0x0C) until its next conversion.
  bool PowerCycle(const RomCode& rom);
  void SetLineFault(LineFault fault);
  // What a thermometer's memory holds: the resolution its scratchpad's configuration byte
  // sets now and the one its EEPROM keeps (9 to 12; 0 for a chip without one), and how often
  // Copy Scratchpad has written its EEPROM. Nothing for a device not on the bus.
  struct Memory {
    int scratchpadBits = 0;
    int eepromBits = 0;
    uint32_t eepromCopies = 0;
    bool operator==(const Memory&) const = default;
  };
  std::optional<Memory> MemoryOf(const RomCode& rom) const;
  // Late echoes: one echo byte in oneIn (drawn from a fixed seed, so runs repeat) arrives
  // delayMs late, and the bytes behind it wait for it, as a busy machine or a USB adapter's
  // latency would do; 0 turns them off. HoldEcho holds back one chosen byte: the one that
  // comes `after` echo bytes from now (0: the next).
  void SetLateEchoes(uint32_t oneIn, uint32_t delayMs);
  void HoldEcho(uint64_t after, uint32_t delayMs);
  // How late the next echo byte is, 0 when on time; the serial side asks once per byte.
  uint32_t NextEchoDelayMs();
  uint64_t heldEchoes() const;  // echo bytes held back so far
  struct LateEchoes {
    uint32_t oneIn = 0;  // 0: off
    uint32_t delayMs = 0;
  };
  LateEchoes lateEchoes() const;  // as last set
  std::vector<DeviceSetup> Devices() const;

  // The wire: plays the bytes written at the given line speed and returns their echo
  // (one byte per byte written; the line faults are the serial side's to apply, see
  // ApplyLineFault and lineFault()).
  std::vector<uint8_t> Transfer(int32_t baud, const uint8_t* data, int32_t count);
  LineFault lineFault() const;
  Clock& clock() const;

  // Decoded transactions (resets, ROM and function commands, data bytes), one line per
  // call; called with the bus locked, so the sink must not call back into the bus.
  void SetTraceSink(std::function<void(const std::string&)> sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class SimDs2480b;

// What stands between the serial port and the wire.
enum class SimAdapter {
  Passive,  // TX and RX tied to the wire: bytes are slots and resets, echoed
  Ds2480b,  // a DS2480B line driver (sim/ds2480b.h): the chip's commands and answers
};

// The virtual bus as a serial service, in-process. Records the control line levels.
// All handles share one adapter: one line speed, one input queue.
class SimSerialService : public SerialService {
 public:
  enum class Pacing {
    Instant,   // echoes are ready as soon as the write returns (deterministic tests)
    RealTime,  // echoes ready after the real byte times: 86.8 µs a slot, 1.04 ms a reset
    // The same byte times and latency on the bus's clock: a wait for input moves that clock
    // on (a fake clock's hours pass in seconds; benchmarks of scheduling).
    VirtualTime
  };
  // echoLatencyMs (real-time and virtual-time pacing): how much later than its byte time each
  // echo byte arrives, as the latency timer of a USB adapter holds received bytes back.
  SimSerialService(VirtualBus& bus, Pacing pacing = Pacing::Instant, int32_t echoLatencyMs = 0);

  int32_t Open(int32_t port, const std::string& path) override;
  PortOpenProblem LastOpenProblem() override;
  bool IsOpen(int32_t handle) override;
  void SetControlLine(int32_t handle, ControlLine line, bool asserted) override;
  int32_t BytesWaiting(int32_t handle) override;
  // Real-time pacing sleeps until the count-th byte's time; instant pacing returns at once
  // (its echoes are there, or wait for the bus clock, which only the caller moves on).
  void WaitForInput(int32_t handle, int32_t count, int32_t timeoutMs) override;
  int32_t Read(int32_t handle, uint8_t* buffer, int32_t count) override;
  int32_t Write(int32_t handle, const uint8_t* data, int32_t count) override;
  void Close(int32_t handle) override;
  bool SetSpeed(int32_t handle, int32_t rate) override;
  bool DeviceGone(int32_t handle) override;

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
  void SetWriteShort(bool shortWrites);                 // writes accept one byte fewer than asked
  void InjectInput(const std::vector<uint8_t>& bytes);  // stale bytes in the input queue
  int64_t writeCount() const;                           // writes so far: the round trips
  // The adapter behind the port (Passive unless set); the DS2480B powers up when the first
  // handle opens. Ds2480bState copies the chip as it is now.
  void SetAdapter(SimAdapter adapter);
  SimDs2480b Ds2480bState() const;
  // The adapter pulled out: the open handles are gone for good (nothing moves, DeviceGone
  // says so) and nothing opens until Plug puts it back.
  void Unplug();
  void Plug();

 private:
  void WaitOnBusClock(int32_t handle, int32_t count, int32_t timeoutMs);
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
