#pragma once
// One device on the virtual bus: the 1-Wire slave state machine, and for the two
// thermometer families their scratchpad, EEPROM and conversion.
#include <array>
#include <cstdint>
#include <vector>

#include "sim/virtual_bus.h"

namespace sim {

// The bus clock read at most once per transfer or look at the input queue, and only when
// something needs the time (a FakeClock moves on with every read).
class LazyNow {
 public:
  explicit LazyNow(Clock& clock) : clock_(clock) {}
  uint32_t operator()() {
    if (!read_) {
      value_ = clock_.NowMs();
      read_ = true;
    }
    return value_;
  }

 private:
  Clock& clock_;
  bool read_ = false;
  uint32_t value_ = 0;
};

class SimDevice {
 public:
  explicit SimDevice(const DeviceSetup& setup);

  const DeviceSetup& setup() const { return setup_; }
  void SetTemperature(double celsius) { setup_.temperature = celsius; }
  void SetPower(PowerMode power) { setup_.power = power; }
  void SetConversionMs(int32_t ms) { setup_.conversionMs = ms; }
  void SetAbsent(bool absent);
  void SetCrcDamaged(bool damaged) { setup_.crcDamaged = damaged; }
  void SetThermocoupleFault(SimThermocoupleFault fault) { setup_.thermocoupleFault = fault; }
  // The state after power is (re)applied: the power-on scratchpad until the next
  // conversion (a running one is lost), silent until the next reset.
  void PowerUp();

  // The reset pulse: returns whether the device answers with a presence pulse.
  bool Reset();
  // Whether the device holds the line low in the coming time slot.
  bool PullsLow(LazyNow& now);
  // The slot's level as every device samples it (master and devices wired-AND).
  void FinishSlot(bool level, LazyNow& now);

  bool conversionPending() const { return converting_; }
  VirtualBus::Memory memory() const;
  // Latches the conversion's result once its time is up.
  void UpdateConversion(LazyNow& now);

 private:
  enum class Phase {
    Quiet,  // not addressed, or confused: silent until the next reset
    RomCommand,
    SearchRom,
    MatchRom,
    ReadRom,
    FunctionCommand,
    ConversionStatus,  // read slots: 0 while converting on external power, then 1
    SendData,          // scratchpad bytes, then ones
    PowerStatus,       // read slots: 0 parasite, 1 external
    WriteScratchpad,
    Done,  // command finished: read slots give 1
  };

  // What the family code and the setup make of the chip.
  enum class Chip { None, DS18S20, DS18B20, DS1822, DS1825, MAX31850, DS28EA00 };
  Chip chip() const;
  bool thermometer() const;
  bool settableResolution() const;  // the configuration byte's bits 5-6 count
  uint8_t ConfigurationByte() const;
  uint8_t Byte6() const;
  void LatchThermocouple();
  bool RomBit(int index) const;
  bool ShiftIn(bool level);  // true once a whole byte is in commandByte_
  void StartRomCommand(uint8_t command);
  void StartFunctionCommand(uint8_t command);
  void StartConversion(LazyNow& now);
  void StoreWrittenByte(uint8_t value);
  void LatchTemperature();
  bool AlarmCondition() const;
  int32_t conversionMs() const;
  std::vector<uint8_t> Scratchpad() const;
  void FinishSearchBit(bool level);

  DeviceSetup setup_;
  Phase phase_ = Phase::Quiet;
  uint8_t commandByte_ = 0;
  int bitCount_ = 0;    // bits shifted into commandByte_
  int romIndex_ = 0;    // ROM bit 0..63 in search, match and read
  int searchStep_ = 0;  // 0: send bit, 1: send complement, 2: read direction
  std::vector<uint8_t> sendBytes_;
  size_t sendBit_ = 0;
  int writtenBytes_ = 0;

  // Thermometer memory. Temperature register: 1/16 °C (DS18B20), 1/2 °C (DS18S20), 1/4 °C
  // in bits 2-15 above the fault bit (MAX31850, whose bytes 2-3 are the cold-junction
  // register, 1/16 °C in bits 4-15 above the fault kinds).
  int16_t temperatureRegister_ = 0;
  int16_t coldJunctionRegister_ = 0;
  // COUNT_REMAIN on a DS18S20; on a DS18B20 0x0C from power-on to the first conversion,
  // then 0x10 - (register & 0x0F), as a genuine chip leaves it.
  uint8_t byte6_ = 0x0C;
  std::array<uint8_t, 3> userBytes_{};    // TH, TL, configuration
  std::array<uint8_t, 3> eepromBytes_{};  // their copy in EEPROM
  uint32_t eepromCopies_ = 0;             // Copy Scratchpad commands taken
  bool converting_ = false;
  uint32_t conversionStart_ = 0;
};

}  // namespace sim
