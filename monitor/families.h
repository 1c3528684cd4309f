#pragma once
// Every 1-Wire family the program knows and what their datasheets say of them: the one
// table of family facts (families.cpp). A family not in it is a device that is listed and
// never sent a function command.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint8_t FamilyDS18S20 = 0x10;
inline constexpr uint8_t FamilyDS1822 = 0x22;
inline constexpr uint8_t FamilyDS18B20 = 0x28;
inline constexpr uint8_t FamilyDS1825 = 0x3B;  // the MAX31850 and MAX31851 share it
inline constexpr uint8_t FamilyDS28EA00 = 0x42;

// The chip behind a family code. Family 0x3B is two chips, told apart by their scratchpad:
// Shared3B until one has been read.
enum class SensorModel : uint8_t {
  Device,  // no thermometer the program knows
  DS18S20,
  DS1822,
  DS18B20,
  Shared3B,
  DS1825,
  MAX31850,  // or MAX31851: the bus cannot tell them apart
  DS28EA00,
};

// Where a scratchpad holds the temperature.
enum class Decoding : uint8_t {
  None,          // a device: no scratchpad is read
  HalfDegrees,   // bytes 0-1 in 1/2 °C; COUNT_REMAIN in byte 6, COUNT_PER_C in byte 7
  Sixteenths,    // bytes 0-1 in 1/16 °C; the resolution in bits 5-6 of byte 4
  Thermocouple,  // bytes 0-1 in 1/4 °C above a fault bit; the cold junction and the
                 // fault kinds in bytes 2-3
};

// What tells a power-on scratchpad (the 85.0 °C a chip holds until its first conversion)
// from a measurement.
enum class PowerOnTell : uint8_t {
  None,      // no power-on value to mistake
  Byte6,     // byte 6 is 0x0C only until the first conversion
  ValueOnly  // nothing: 85.0 °C may be either
};

struct FamilyFacts {
  SensorModel model;
  uint8_t code;
  const char* typeText;  // the type column and /sensors.json; a device's is made from its code
  Decoding decoding;
  float minCelsius;  // the measuring range by the datasheet
  float maxCelsius;
  uint8_t minBits;  // the resolutions it can be set to; equal where it has one
  uint8_t maxBits;
  uint32_t conversionUs;  // the datasheet's longest conversion at maxBits
  bool parasitePower;     // works on parasite power by its datasheet
  PowerOnTell powerOnTell;
  bool thermometer() const { return decoding != Decoding::None; }
  bool resolutionSettable() const { return minBits < maxBits; }
  // The datasheet's longest conversion at a resolution it has (each bit less halves it).
  uint32_t ConversionUs(uint8_t bits) const;
};

// The facts of a family code; for 0x3B those of the chip a scratchpad told (Shared3B's
// until then, which has the longer of the two chips' conversions).
const FamilyFacts& FamilyOf(uint8_t code, SensorModel told = SensorModel::Shared3B);
inline bool IsThermometer(uint8_t code) {
  return FamilyOf(code).thermometer();
}
// Which chip of the family wrote this scratchpad (its CRC already checked): on 0x3B bit 7 of
// the configuration byte reads 1 on a MAX31850 (bits 4 to 7 are reserved, read as 1) and 0 on
// a DS1825.
SensorModel ModelOf(uint8_t code, const uint8_t* scratchpad);
// The type text: the table's, or "Устройство, семейство 01" for a device.
std::string TypeTextOf(uint8_t code, SensorModel told = SensorModel::Shared3B);

// The thermocouple's faults (MAX31850): the fault bit of byte 0 and its cause in byte 2.
enum class ThermocoupleFault : uint8_t { None, Open, ShortToGround, ShortToSupply };

// A scratchpad's temperature (CRC checked, a measurement) in the family's terms.
struct DecodedScratchpad {
  int16_t raw = 0;                                // the temperature register as read
  int32_t sixteenths = 0;                         // the temperature in 1/16 °C
  uint8_t bits = 0;                               // the resolution it was converted at
  std::optional<int32_t> coldJunctionSixteenths;  // a thermocouple converter's own
  ThermocoupleFault fault = ThermocoupleFault::None;
};

struct DecodeOptions {
  // A DS18S20's reading to 1/16 °C from COUNT_REMAIN and COUNT_PER_C, not its half degrees.
  bool extendedDs18s20 = false;
};

DecodedScratchpad DecodeScratchpad(const FamilyFacts& family, const uint8_t* scratchpad,
                                   DecodeOptions options = {});

// The scratchpad (its CRC made) a chip of the family holds when it measured a temperature
// that came without its bytes, as the kernel's millidegrees do: DecodeScratchpad gives the
// temperature back, a DS18S20's to 1/16 °C with the extended reading and its half degrees
// without. On 0x3B a temperature the DS1825 cannot measure is a MAX31850's; any other is
// taken as the DS1825's. False for a device and for a temperature the register cannot hold.
bool ScratchpadOfMillidegrees(uint8_t code, int32_t millidegrees, std::array<uint8_t, 9>& pad);
