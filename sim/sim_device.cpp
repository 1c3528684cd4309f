#include "sim/sim_device.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr uint8_t CmdSearchRom = 0xF0;
constexpr uint8_t CmdAlarmSearch = 0xEC;
constexpr uint8_t CmdMatchRom = 0x55;
constexpr uint8_t CmdSkipRom = 0xCC;
constexpr uint8_t CmdReadRom = 0x33;
constexpr uint8_t CmdConvertT = 0x44;
constexpr uint8_t CmdReadScratchpad = 0xBE;
constexpr uint8_t CmdWriteScratchpad = 0x4E;
constexpr uint8_t CmdCopyScratchpad = 0x48;
constexpr uint8_t CmdRecallE2 = 0xB8;
constexpr uint8_t CmdReadPowerSupply = 0xB4;

constexpr double PowerOnCelsius = 85.0;
// The datasheets' power-on scratchpad: 85.0 °C and 0x0C in byte 6.
constexpr int16_t PowerOnRegisterDS18B20 = 0x0550;
constexpr int16_t PowerOnRegisterDS18S20 = 0x00AA;
constexpr uint8_t PowerOnByte6 = 0x0C;
// The clone that fails on parasite power starts at 25.0 °C, with its own reserved bytes.
constexpr int16_t PowerOnRegisterNoParasite = 0x0190;
constexpr std::array<uint8_t, 3> NoParasiteReserved = {0x7E, 0x81, 0x66};
// Factory EEPROM: TH 75 °C, TL 70 °C, 12-bit resolution.
constexpr std::array<uint8_t, 3> FactoryEeprom = {0x4B, 0x46, 0x7F};

// Clamps before rounding, so that the callers' casts to narrower types cannot overflow. A NaN
// would slip through the clamp, so temperatures have to be finite before they get here.
long RoundWithin(double value, double low, double high) {
  return std::lround(std::clamp(value, low, high));
}

// Rounds towards minus infinity where C++ division rounds towards zero: FloorDiv(-8, 16) is -1,
// not 0. Temperatures below zero depend on it.
int FloorDiv(int value, int divisor) {
  const int q = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? q - 1 : q;
}

}  // namespace

SimDevice::SimDevice(const DeviceSetup& setup) : setup_(setup) {
  if (!std::isfinite(setup_.temperature)) setup_.temperature = PowerOnCelsius;
  // Must come before PowerUp(), which copies the EEPROM into the user bytes.
  eepromBytes_ = FactoryEeprom;
  PowerUp();
}

void SimDevice::PowerUp() {
  phase_ = Phase::Quiet;
  converting_ = false;
  if (setup_.clone == SimClone::NoEeprom) eepromBytes_ = FactoryEeprom;  // nothing was kept
  userBytes_ = eepromBytes_;  // the recall that power-up makes
  coldJunctionRegister_ = 0;
  byte6_ = PowerOnByte6;
  switch (chip()) {
    case Chip::DS18S20:
      temperatureRegister_ = PowerOnRegisterDS18S20;
      break;
    case Chip::MAX31850:
      temperatureRegister_ = 0;
      break;
    default:
      temperatureRegister_ =
          setup_.clone == SimClone::NoParasite ? PowerOnRegisterNoParasite : PowerOnRegisterDS18B20;
  }
}

SimDevice::Chip SimDevice::chip() const {
  switch (setup_.rom[0]) {
    case SimFamilyDS18S20:
      return Chip::DS18S20;
    case SimFamilyDS18B20:
      return Chip::DS18B20;
    case SimFamilyDS1822:
      return Chip::DS1822;
    case SimFamilyDS1825:
      return setup_.thermocouple ? Chip::MAX31850 : Chip::DS1825;
    case SimFamilyDS28EA00:
      return Chip::DS28EA00;
    default:
      return Chip::None;
  }
}

bool SimDevice::thermometer() const {
  return chip() != Chip::None;
}

bool SimDevice::settableResolution() const {
  const Chip c = chip();
  return c != Chip::None && c != Chip::DS18S20 && c != Chip::MAX31850;
}

bool SimDevice::RomBit(int index) const {
  return (setup_.rom[index / 8] >> (index % 8)) & 1;
}

void SimDevice::SetAbsent(bool absent) {
  setup_.absent = absent;
  // Coming back does not restore the phase, so a returning device stays silent until the next
  // reset.
  if (absent) phase_ = Phase::Quiet;
}

bool SimDevice::Reset() {
  phase_ = setup_.absent ? Phase::Quiet : Phase::RomCommand;
  // Bits of a command that the reset cut short must not run into the next command.
  bitCount_ = 0;
  commandByte_ = 0;
  return !setup_.absent;
}

bool SimDevice::PullsLow(LazyNow& now) {
  switch (phase_) {
    case Phase::SearchRom:
      // A device with ROM bit 0 pulls in the first slot, one with bit 1 in the second. Where
      // devices differ the master therefore reads 0 twice, and its third slot picks the branch.
      if (searchStep_ == 0) return !RomBit(romIndex_);
      if (searchStep_ == 1) return RomBit(romIndex_);
      return false;
    case Phase::ReadRom:
      return !RomBit(romIndex_);
    case Phase::ConversionStatus:
      // A parasite-powered chip draws its power from the line while it converts: it cannot
      // also hold the line low to say that it is busy.
      UpdateConversion(now);
      return converting_ && setup_.power == PowerMode::External;
    case Phase::SendData:
      if (sendBit_ >= sendBytes_.size() * 8) return false;
      return !((sendBytes_[sendBit_ / 8] >> (sendBit_ % 8)) & 1);
    case Phase::PowerStatus:
      return setup_.power == PowerMode::Parasite;
    default:
      return false;
  }
}

bool SimDevice::ShiftIn(bool level) {
  // Bits arrive lowest first. Each enters at the top and moves down, so after eight shifts the
  // first is bit 0 and nothing of the previous byte remains.
  commandByte_ = static_cast<uint8_t>((commandByte_ >> 1) | (level ? 0x80 : 0));
  if (++bitCount_ < 8) return false;
  bitCount_ = 0;
  return true;
}

void SimDevice::FinishSlot(bool level, LazyNow& now) {
  switch (phase_) {
    case Phase::RomCommand:
      if (ShiftIn(level)) StartRomCommand(commandByte_);
      break;
    case Phase::SearchRom:
      FinishSearchBit(level);
      break;
    case Phase::MatchRom:
      if (level != RomBit(romIndex_)) {
        phase_ = Phase::Quiet;
      } else if (++romIndex_ == 64) {
        phase_ = Phase::FunctionCommand;
      }
      break;
    case Phase::ReadRom:
      // The level is not compared here: with several devices on the line all keep sending, and the
      // master reads the AND of their ROMs.
      if (++romIndex_ == 64) phase_ = Phase::FunctionCommand;
      break;
    case Phase::FunctionCommand:
      if (!ShiftIn(level)) break;
      // Handled apart from the other commands because it needs the clock. A device that is no
      // thermometer goes to StartFunctionCommand() and falls silent there.
      if (commandByte_ == CmdConvertT && thermometer()) {
        StartConversion(now);
      } else {
        StartFunctionCommand(commandByte_);
      }
      break;
    case Phase::SendData:
      ++sendBit_;
      break;
    case Phase::WriteScratchpad:
      if (ShiftIn(level)) StoreWrittenByte(commandByte_);
      break;
    default:
      break;
  }
}

void SimDevice::FinishSearchBit(bool level) {
  if (searchStep_ < 2) {
    ++searchStep_;
    return;
  }
  searchStep_ = 0;
  if (level != RomBit(romIndex_)) {
    phase_ = Phase::Quiet;  // the master took the other branch
  } else if (++romIndex_ == 64) {
    phase_ = Phase::FunctionCommand;
  }
}

void SimDevice::StartRomCommand(uint8_t command) {
  romIndex_ = 0;
  searchStep_ = 0;
  switch (command) {
    case CmdSearchRom:
      phase_ = Phase::SearchRom;
      break;
    case CmdAlarmSearch:
      phase_ = AlarmCondition() ? Phase::SearchRom : Phase::Quiet;
      break;
    case CmdMatchRom:
      phase_ = Phase::MatchRom;
      break;
    case CmdSkipRom:
      phase_ = Phase::FunctionCommand;
      break;
    case CmdReadRom:
      phase_ = Phase::ReadRom;
      break;
    default:
      phase_ = Phase::Quiet;
  }
}

void SimDevice::StartFunctionCommand(uint8_t command) {
  phase_ = Phase::Quiet;
  if (!thermometer()) return;  // ROM-only devices have no function commands
  switch (command) {
    case CmdReadScratchpad:
      sendBytes_ = Scratchpad();
      sendBit_ = 0;
      phase_ = Phase::SendData;
      break;
    case CmdReadPowerSupply:
      phase_ = Phase::PowerStatus;
      break;
    case CmdWriteScratchpad:
      writtenBytes_ = 0;
      phase_ = Phase::WriteScratchpad;
      break;
    case CmdCopyScratchpad:
      eepromBytes_ = userBytes_;
      ++eepromCopies_;
      phase_ = Phase::Done;
      break;
    case CmdRecallE2:
      userBytes_ = eepromBytes_;
      phase_ = Phase::Done;
      break;
    default:
      break;
  }
}

VirtualBus::Memory SimDevice::memory() const {
  const auto bits = [this](uint8_t configuration) {
    return settableResolution() ? 9 + ((configuration >> 5) & 3) : 0;
  };
  return {bits(userBytes_[2]), bits(eepromBytes_[2]), eepromCopies_};
}

void SimDevice::StartConversion(LazyNow& now) {
  converting_ = true;
  conversionStart_ = now();
  phase_ = Phase::ConversionStatus;
}

void SimDevice::UpdateConversion(LazyNow& now) {
  if (!converting_) return;
  // The signed difference stays right when the 32-bit millisecond clock wraps: start 0xFFFFFFF0
  // and now 0x10 give 32 ms.
  if (static_cast<int32_t>(now() - conversionStart_) < conversionMs()) return;
  converting_ = false;
  LatchTemperature();
}

int32_t SimDevice::conversionMs() const {
  const int32_t fullMs = std::max<int32_t>(setup_.conversionMs, 0);
  if (!settableResolution()) return fullMs;
  // 9 to 12 bits: an eighth, a quarter, a half, all of the 12-bit time (rounded up).
  const int extraBits = 3 - ((userBytes_[2] >> 5) & 3);
  return (fullMs + (1 << extraBits) - 1) >> extraBits;
}

void SimDevice::StoreWrittenByte(uint8_t value) {
  // A MAX31850 has nothing to write; a DS18S20 has no configuration byte.
  const int userByteCount = chip() == Chip::MAX31850 ? 0 : settableResolution() ? 3 : 2;
  if (writtenBytes_ >= userByteCount) {
    phase_ = Phase::Done;
    return;
  }
  // Only the resolution bits of the configuration register are writable.
  userBytes_[writtenBytes_] =
      writtenBytes_ == 2 ? static_cast<uint8_t>((value & 0x60) | 0x1F) : value;
  if (++writtenBytes_ == userByteCount) phase_ = Phase::Done;
}

void SimDevice::LatchTemperature() {
  const double celsius = setup_.temperature;
  // The clone that cannot convert on parasite power keeps what it had.
  if (setup_.clone == SimClone::NoParasite && setup_.power == PowerMode::Parasite) return;
  if (chip() == Chip::MAX31850) {
    LatchThermocouple();
    return;
  }
  if (settableResolution()) {
    // Sixteenths of a degree; lower resolutions leave their undefined low bits at 0.
    const int step = 1 << (3 - ((userBytes_[2] >> 5) & 3));
    const long steps = RoundWithin(celsius * 16.0 / step, -32768.0 / step, 32768.0 / step - 1);
    temperatureRegister_ = static_cast<int16_t>(steps * step);
    byte6_ = static_cast<uint8_t>(0x10 - (temperatureRegister_ & 0x0F));
    return;
  }
  // DS18S20: half degrees in the register, and COUNT_REMAIN chosen so that
  // TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C gives the value to 1/16 °C,
  // TEMP_READ being the register with its 0.5 °C bit truncated.
  const int t16 = static_cast<int>(RoundWithin(celsius * 16.0, -262144.0, 262128.0));
  const int whole = FloorDiv(t16 + 4, 16);  // so that t16 - 16 * whole lies in [-4, 12)
  const int rest = t16 - 16 * whole;
  temperatureRegister_ = static_cast<int16_t>(2 * whole + (rest >= 4 ? 1 : 0));
  byte6_ = static_cast<uint8_t>(12 - rest);  // COUNT_REMAIN
}

// 14 bits of 1/4 °C in bits 2-15 with the fault bit 0; 12 bits of 1/16 °C in bits 4-15 of
// the cold-junction register with the fault's kind in bits 0-2.
void SimDevice::LatchThermocouple() {
  const long quarters = RoundWithin(setup_.temperature * 4.0, -8192.0, 8191.0);
  const long cold = RoundWithin(setup_.coldJunction * 16.0, -2048.0, 2047.0);
  int kind = 0;
  switch (setup_.thermocoupleFault) {
    case SimThermocoupleFault::None:
      break;
    case SimThermocoupleFault::Open:
      kind = 1;
      break;
    case SimThermocoupleFault::ShortToGround:
      kind = 2;
      break;
    case SimThermocoupleFault::ShortToSupply:
      kind = 4;
      break;
  }
  temperatureRegister_ = static_cast<int16_t>(quarters * 4 + (kind != 0 ? 1 : 0));
  coldJunctionRegister_ = static_cast<int16_t>(cold * 16 + kind);
}

bool SimDevice::AlarmCondition() const {
  if (!thermometer() || chip() == Chip::MAX31850) return false;
  const int whole = chip() == Chip::DS18S20 ? FloorDiv(temperatureRegister_, 2)
                                            : FloorDiv(temperatureRegister_, 16);
  const auto high = static_cast<int8_t>(userBytes_[0]);
  const auto low = static_cast<int8_t>(userBytes_[1]);
  return whole >= high || whole <= low;
}

// DS18B20, DS1822, DS28EA00: 0 R1 R0 1 1 1 1 1; DS1825: 0 R1 R0 1 and the address pins;
// MAX31850: 1 1 1 1 and the pins; DS18S20: a reserved 0xFF.
uint8_t SimDevice::ConfigurationByte() const {
  const uint8_t pins = setup_.addressPins & 0x0F;
  switch (chip()) {
    case Chip::DS1825:
      return static_cast<uint8_t>((userBytes_[2] & 0x60) | 0x10 | pins);
    case Chip::MAX31850:
      return static_cast<uint8_t>(0xF0 | pins);
    case Chip::DS18S20:
      return 0xFF;
    default:
      return userBytes_[2];
  }
}

// COUNT_REMAIN on a DS18S20; a constant 0x0C on a DS28EA00 and on the clones that keep it.
uint8_t SimDevice::Byte6() const {
  if (setup_.clone == SimClone::NoEeprom) return 0xFF;
  if (chip() == Chip::DS28EA00 || setup_.clone == SimClone::FixedByte6) return PowerOnByte6;
  if (setup_.clone == SimClone::NoParasite) return NoParasiteReserved[1];
  return byte6_;
}

std::vector<uint8_t> SimDevice::Scratchpad() const {
  const auto reg = static_cast<uint16_t>(temperatureRegister_);
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8)};
  if (chip() == Chip::MAX31850) {
    const auto cold = static_cast<uint16_t>(coldJunctionRegister_);
    bytes.insert(bytes.end(), {static_cast<uint8_t>(cold & 0xFF), static_cast<uint8_t>(cold >> 8),
                               ConfigurationByte(), 0xFF, 0xFF, 0xFF});
  } else if (setup_.clone == SimClone::NoParasite) {
    bytes.insert(bytes.end(),
                 {userBytes_[0], userBytes_[1], ConfigurationByte(), NoParasiteReserved[0],
                  NoParasiteReserved[1], NoParasiteReserved[2]});
  } else {
    const uint8_t byte7 = setup_.clone == SimClone::NoEeprom ? 0xFF : 0x10;
    bytes.insert(bytes.end(),
                 {userBytes_[0], userBytes_[1], ConfigurationByte(), 0xFF, Byte6(), byte7});
  }
  uint8_t crc = SimCrc8(bytes.data(), bytes.size());
  if (setup_.crcDamaged) crc ^= 0x5A;
  bytes.push_back(crc);
  return bytes;
}

}  // namespace sim
