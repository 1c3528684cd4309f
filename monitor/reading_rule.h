#pragma once
// Which temperatures a thermometer can give at all: what the history keeps and the log holds.
#include <cmath>
#include <cstdint>

#include "monitor/registry.h"

inline constexpr float ThermometerMin = -55.0f;
inline constexpr float ThermometerMax = 125.0f;

// Within the sensors' measuring range and on a step of the family's temperature register
// (1/16 °C; 1/2 °C on a DS18S20), to within half of the log's last decimal, since a reading
// read back from the log has been rounded to one. NaN, infinities and numbers past the
// range (a damaged scratchpad, a crafted log line) are none.
inline bool IsThermometerReading(uint8_t family, float celsius) {
  if (!(celsius >= ThermometerMin && celsius <= ThermometerMax)) return false;
  const float steps = family == FamilyDS18S20 ? 2.0f : 16.0f;
  const float scaled = celsius * steps;
  constexpr float LogRounding = 0.05f + 0.001f;  // a tenth's half, with room for float error
  return std::fabs(scaled - std::nearbyint(scaled)) <= LogRounding * steps;
}
