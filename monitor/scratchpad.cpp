// Which scratchpads are measurements. Only bytes whose value the datasheets fix for every
// device of the family, and that the common clone families keep as well, are looked at:
// a rule on anything else would turn true readings of some sensors into gaps.
#include <algorithm>

#include "monitor/monitor.h"

namespace {

constexpr int ScratchpadBytes = 9;
// A DS18B20's temperature register and byte 6 from power-up until its first conversion;
// a conversion leaves 0x10 - (byte 0 & 0x0F) in byte 6, so a true 85.0 °C has 0x10 there.
constexpr uint8_t PowerOnLsb = 0x50;
constexpr uint8_t PowerOnMsb = 0x05;
constexpr uint8_t PowerOnByte6 = 0x0C;

bool AllAre(const uint8_t* scratchpad, uint8_t value) {
  return std::all_of(scratchpad, scratchpad + ScratchpadBytes,
                     [value](uint8_t b) { return b == value; });
}

}  // namespace

ScratchpadKind ClassifyScratchpad(uint8_t family, const uint8_t* scratchpad) {
  // The line's idle level in every slot: no chip answered the select (their CRC-8 fails).
  if (AllAre(scratchpad, 0xFF)) return ScratchpadKind::NoAnswer;
  if (OwCrc8(scratchpad, 8) != scratchpad[8]) return ScratchpadKind::CrcError;
  // The CRC-8 of zeros is 0, so a line held low passes it; yet every family's scratchpad
  // has a bit that reads 1: byte 7 (0x10) of the Maxim thermometers, bit 4 of the
  // configuration byte of the DS1825 and the MAX31850.
  if (AllAre(scratchpad, 0)) return ScratchpadKind::LineLow;
  if (FamilyOf(family).powerOnTell == PowerOnTell::Byte6 && scratchpad[0] == PowerOnLsb &&
      scratchpad[1] == PowerOnMsb && scratchpad[6] == PowerOnByte6)
    return ScratchpadKind::PowerOn;
  const FamilyFacts& chip = FamilyOf(family, ModelOf(family, scratchpad));
  if (chip.decoding == Decoding::Thermocouple &&
      DecodeScratchpad(chip, scratchpad).fault != ThermocoupleFault::None)
    return ScratchpadKind::SensorFault;
  return ScratchpadKind::Reading;
}
