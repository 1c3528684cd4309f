// The family table: each row as the chip's datasheet gives it.
#include "monitor/families.h"

#include <cstdio>

#include "onewire/onewire.h"

namespace {

constexpr uint32_t Ms750 = 750000;  // a 12-bit conversion of the Maxim thermometers

// model, code, type text, decoding, range, resolutions, longest conversion, parasite power,
// what tells a power-on value.
constexpr FamilyFacts Families[] = {
    {SensorModel::DS18S20, FamilyDS18S20, "DS1820 / DS18S20", Decoding::HalfDegrees, -55.0f, 125.0f,
     9, 9, Ms750, true, PowerOnTell::ValueOnly},
    {SensorModel::DS1822, FamilyDS1822, "DS1822", Decoding::Sixteenths, -55.0f, 125.0f, 9, 12,
     Ms750, true, PowerOnTell::ValueOnly},
    {SensorModel::DS18B20, FamilyDS18B20, "DS18B20", Decoding::Sixteenths, -55.0f, 125.0f, 9, 12,
     Ms750, true, PowerOnTell::Byte6},
    // Until a scratchpad tells: either chip's range, the longer conversion.
    {SensorModel::Shared3B, FamilyDS1825, "DS1825 / MAX31850", Decoding::Sixteenths, -270.0f,
     1768.0f, 9, 12, Ms750, true, PowerOnTell::None},
    {SensorModel::DS1825, FamilyDS1825, "DS1825", Decoding::Sixteenths, -55.0f, 125.0f, 9, 12,
     Ms750, true, PowerOnTell::ValueOnly},
    // 14 bits of 1/4 °C; the range is the thermocouple's, at most.
    {SensorModel::MAX31850, FamilyDS1825, "MAX31850", Decoding::Thermocouple, -270.0f, 1768.0f, 14,
     14, 100000, true, PowerOnTell::None},
    {SensorModel::DS28EA00, FamilyDS28EA00, "DS28EA00", Decoding::Sixteenths, -40.0f, 85.0f, 9, 12,
     Ms750, true, PowerOnTell::ValueOnly},
};

constexpr FamilyFacts DeviceFacts = {
    SensorModel::Device, 0, nullptr, Decoding::None, 0.0f, 0.0f, 0, 0, 0, false, PowerOnTell::None};

// The configuration byte of a MAX31850 reads 1 in its reserved bits 4 to 7; a DS1825's bit 7
// reads 0.
constexpr uint8_t Max31850ConfigBit7 = 0x80;

int16_t RegisterOf(const uint8_t* scratchpad, int first) {
  return static_cast<int16_t>(scratchpad[first] | (scratchpad[first + 1] << 8));
}

// TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C, TEMP_READ being the register
// without its 0.5 °C bit; in 1/16 °C, rounded down. A COUNT_PER_C of 0 has no such reading.
std::optional<int32_t> ExtendedSixteenths(int16_t raw, uint8_t countRemain, uint8_t countPerC) {
  if (countPerC == 0) return std::nullopt;
  const int32_t whole = raw >> 1;  // arithmetic: the half-degree bit dropped, rounding down
  const int32_t counted = 16 * (static_cast<int32_t>(countPerC) - countRemain);
  const int32_t fraction =
      counted >= 0 ? counted / countPerC : -((-counted + countPerC - 1) / countPerC);
  return 16 * whole - 4 + fraction;
}

ThermocoupleFault FaultOf(const uint8_t* scratchpad) {
  if ((scratchpad[0] & 0x01) == 0) return ThermocoupleFault::None;
  if (scratchpad[2] & 0x01) return ThermocoupleFault::Open;
  if (scratchpad[2] & 0x02) return ThermocoupleFault::ShortToGround;
  if (scratchpad[2] & 0x04) return ThermocoupleFault::ShortToSupply;
  return ThermocoupleFault::Open;  // the fault bit alone: no cause given, no reading either
}

}  // namespace

uint32_t FamilyFacts::ConversionUs(uint8_t bits) const {
  if (bits >= maxBits) return conversionUs;
  if (bits < minBits) bits = minBits;
  return conversionUs >> (maxBits - bits);
}

const FamilyFacts& FamilyOf(uint8_t code, SensorModel told) {
  const FamilyFacts* first = nullptr;
  for (const FamilyFacts& row : Families) {
    if (row.code != code) continue;
    if (row.model == told) return row;
    if (first == nullptr) first = &row;
  }
  if (first == nullptr) return DeviceFacts;
  // A chip told of another family, or none told: the family's first row, which for 0x3B is
  // the shared one.
  return *first;
}

SensorModel ModelOf(uint8_t code, const uint8_t* scratchpad) {
  if (code != FamilyDS1825) return FamilyOf(code).model;
  return (scratchpad[4] & Max31850ConfigBit7) != 0 ? SensorModel::MAX31850 : SensorModel::DS1825;
}

std::string TypeTextOf(uint8_t code, SensorModel told) {
  const FamilyFacts& family = FamilyOf(code, told);
  if (family.typeText != nullptr) return family.typeText;
  char text[48];
  std::snprintf(text, sizeof text, "Устройство, семейство %02X", code);
  return text;
}

DecodedScratchpad DecodeScratchpad(const FamilyFacts& family, const uint8_t* scratchpad,
                                   DecodeOptions options) {
  DecodedScratchpad decoded;
  decoded.raw = RegisterOf(scratchpad, 0);
  decoded.bits = family.maxBits;
  switch (family.decoding) {
    case Decoding::None:
      break;
    case Decoding::HalfDegrees: {
      decoded.sixteenths = decoded.raw * 8;
      if (options.extendedDs18s20) {
        if (auto extended = ExtendedSixteenths(decoded.raw, scratchpad[6], scratchpad[7]))
          decoded.sixteenths = *extended;
      }
      break;
    }
    case Decoding::Sixteenths:
      decoded.sixteenths = decoded.raw;
      if (family.resolutionSettable())
        decoded.bits = static_cast<uint8_t>(9 + ((scratchpad[4] >> 5) & 0x03));
      break;
    case Decoding::Thermocouple:
      decoded.sixteenths = (decoded.raw >> 2) * 4;  // 1/4 °C above the reserved and fault bits
      decoded.coldJunctionSixteenths = RegisterOf(scratchpad, 2) >> 4;
      decoded.fault = FaultOf(scratchpad);
      break;
  }
  return decoded;
}

namespace {

// Millidegrees to 1/16 °C, to the nearest.
int32_t SixteenthsOfMillidegrees(int32_t millidegrees) {
  const int64_t scaled = static_cast<int64_t>(millidegrees) * 16 + 500;
  return static_cast<int32_t>(scaled >= 0 ? scaled / 1000 : -((-scaled + 999) / 1000));
}

// COUNT_REMAIN with COUNT_PER_C 10h such that the extended reading is the temperature, and
// the half-degree register whose whole degrees it counts from.
void FillHalfDegrees(int32_t sixteenths, std::array<uint8_t, 9>& pad) {
  const int32_t shifted = sixteenths + 4;  // the extended reading's -0.25 °C
  const int32_t whole = (shifted - 1) >= 0 ? (shifted - 1) / 16 : -((16 - shifted) / 16);
  const int32_t counted = shifted - 16 * whole;  // 1 to 16
  const int32_t raw = 2 * whole + (sixteenths - 16 * whole >= 8 ? 1 : 0);
  pad[0] = static_cast<uint8_t>(raw & 0xFF);
  pad[1] = static_cast<uint8_t>((raw >> 8) & 0xFF);
  pad[6] = static_cast<uint8_t>(16 - counted);
  pad[7] = 0x10;
}

}  // namespace

bool ScratchpadOfMillidegrees(uint8_t code, int32_t millidegrees, std::array<uint8_t, 9>& pad) {
  pad = {0, 0, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0};
  const int32_t sixteenths = SixteenthsOfMillidegrees(millidegrees);
  // The half-degree register holds an eighth of the sixteenths.
  const int32_t registerUnits =
      FamilyOf(code).decoding == Decoding::HalfDegrees ? sixteenths / 8 : sixteenths;
  if (registerUnits < INT16_MIN || registerUnits > INT16_MAX) return false;
  const FamilyFacts* family = &FamilyOf(code);
  if (code == FamilyDS1825) {
    const FamilyFacts& ds1825 = FamilyOf(code, SensorModel::DS1825);
    const bool measurable =
        sixteenths >= ds1825.minCelsius * 16 && sixteenths <= ds1825.maxCelsius * 16;
    family = &FamilyOf(code, measurable ? SensorModel::DS1825 : SensorModel::MAX31850);
  }
  int32_t reg = sixteenths;
  switch (family->decoding) {
    case Decoding::None:
      return false;
    case Decoding::HalfDegrees:
      FillHalfDegrees(sixteenths, pad);
      break;
    case Decoding::Sixteenths:
      pad[4] = static_cast<uint8_t>(0x1F | (family->maxBits - 9) << 5);
      // Byte 6 follows the register only on a chip whose byte 6 tells a conversion.
      if (family->powerOnTell == PowerOnTell::Byte6)
        pad[6] = static_cast<uint8_t>(0x10 - (reg & 0x0F));
      break;
    case Decoding::Thermocouple:
      reg = sixteenths & ~3;  // 1/4 °C; no fault, the cold junction unknown (0)
      pad[2] = pad[3] = 0;
      pad[4] = 0xF0 | Max31850ConfigBit7;
      pad[6] = pad[7] = 0xFF;
      break;
  }
  if (family->decoding != Decoding::HalfDegrees) {
    pad[0] = static_cast<uint8_t>(reg & 0xFF);
    pad[1] = static_cast<uint8_t>((reg >> 8) & 0xFF);
  }
  pad[8] = OwCrc8(pad.data(), 8);
  return true;
}
