#pragma once
// Which temperatures a thermometer can give at all: what the history keeps and the log holds.
#include <cmath>
#include <cstdint>

#include "monitor/families.h"

// Within the family's measuring range and on a step of its register (1/16 °C; 1/4 °C on a
// thermocouple converter; a DS18S20 read to 1/16 °C from its counts), to within half of the
// log's last decimal, since a reading read back from the log has been rounded to one. NaN,
// infinities and numbers past the range (a damaged scratchpad, a crafted log line) are none,
// and so is any number of a family that is no thermometer.
inline bool IsThermometerReading(uint8_t code, float celsius) {
  const FamilyFacts& family = FamilyOf(code);
  if (!family.thermometer()) return false;
  if (!(celsius >= family.minCelsius && celsius <= family.maxCelsius)) return false;
  const float steps = family.decoding == Decoding::Thermocouple ? 4.0f : 16.0f;
  const float scaled = celsius * steps;
  constexpr float LogRounding = 0.05f + 0.001f;  // a tenth's half, with room for float error
  return std::fabs(scaled - std::nearbyint(scaled)) <= LogRounding * steps;
}
