#pragma once
// "Найти датчик…": which sensor is the one in the user's hand. From the start each sensor's
// rise over its lowest reading since is followed; a hand warms a probe by degrees within a
// minute, while the others stay within their noise. The search ends as soon as one has
// clearly risen most, or after a minute with the best there is, or with none.
#include <cstdint>
#include <map>
#include <optional>

#include "monitor/registry.h"

class WarmedSensorFinder {
 public:
  static constexpr int64_t WindowMs = 60 * 1000;
  // A rise that ends the search at once when no other sensor has a third of it...
  static constexpr float ClearRiseCelsius = 1.0f;
  // ... and the least that counts at the end of the minute, when no other has half of it.
  static constexpr float LeastRiseCelsius = 0.5f;

  enum class Outcome { Watching, Found, NoneWarmed };

  // The search begins at nowMs (any millisecond count; only differences are used).
  explicit WarmedSensorFinder(int64_t nowMs) : startMs_(nowMs) {}

  // The true readings of a merged pass; what the search says now. Once decided it stays so.
  Outcome Take(const SensorList& sensors, int64_t nowMs);
  // The sensor found, and how far it rose.
  const RomCode& found() const { return found_; }
  float rise() const { return foundRise_; }
  int SecondsLeft(int64_t nowMs) const;

 private:
  struct Track {
    float lowest = 0;
    float latest = 0;
  };
  Outcome Decide(bool minuteOver);

  int64_t startMs_;
  std::map<RomCode, Track> tracks_;
  Outcome outcome_ = Outcome::Watching;
  RomCode found_{};
  float foundRise_ = 0;
};
