#pragma once
// Which temperatures the history keeps and the log holds: what a thermometer can give, as a
// calibration may have moved it.
#include "monitor/calibration.h"

inline constexpr float ThermometerMin = -55.0f;
inline constexpr float ThermometerMax = 125.0f;

// What the history takes, from the bus, the log and the store's import: a reading within the
// sensors' range widened by the largest correction a calibration may make. A calibrated
// reading lies on no register's step, so only the range tells it from a damaged number (NaN,
// infinities and numbers past the range, from a damaged scratchpad or a crafted log line).
inline bool IsRecordedReading(float celsius) {
  constexpr float Slack = MaxCorrectionTenths / 10.0f;
  return celsius >= ThermometerMin - Slack && celsius <= ThermometerMax + Slack;
}
