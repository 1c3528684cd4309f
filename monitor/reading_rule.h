#pragma once
// Which temperatures the history keeps and the log holds: what a thermometer can give, as a
// calibration may have moved it.
#include <cstdint>

#include "monitor/calibration.h"
#include "monitor/families.h"

// What the history takes, from the bus, the log and the store's import: a reading within
// the family's measuring range widened by the largest correction a calibration may make. A
// calibrated reading lies on no register's step, so only the range tells it from a damaged
// number: NaN, infinities and numbers past the range (a damaged scratchpad, a crafted log
// line) are none, and so is any number of a family that is no thermometer.
inline bool IsRecordedReading(uint8_t code, float celsius) {
  const FamilyFacts& family = FamilyOf(code);
  if (!family.thermometer()) return false;
  constexpr float Slack = MaxCorrectionTenths / 10.0f;
  return celsius >= family.minCelsius - Slack && celsius <= family.maxCelsius + Slack;
}
