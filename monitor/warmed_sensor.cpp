/*
 * Picks out the one sensor whose temperature rose clearly more than the others' within a time
 * window. Take updates a track per ROM code from each list and then asks Decide, whose verdict is
 * final: after Found or NoneWarmed further lists change nothing.
 */
#include "monitor/warmed_sensor.h"

#include <algorithm>

WarmedSensorFinder::Outcome WarmedSensorFinder::Take(const SensorList& sensors, int64_t nowMs) {
  if (outcome_ != Outcome::Watching) return outcome_;
  for (const SensorRecord& record : sensors) {
    if (record.present == 0 || !record.reading.valid || record.reading.failed) continue;
    const float celsius = record.reading.celsius;
    const auto [track, fresh] = tracks_.try_emplace(record.rom, Track{celsius, celsius});
    track->second.lowest = std::min(track->second.lowest, celsius);
    track->second.latest = celsius;
  }
  return Decide(nowMs - startMs_ >= WindowMs);
}

// The best rise against the next best: clear at once, or good enough once the minute is over.
WarmedSensorFinder::Outcome WarmedSensorFinder::Decide(bool minuteOver) {
  float best = 0, second = 0;
  RomCode bestRom{};
  for (const auto& [rom, track] : tracks_) {
    // Measured up to the latest reading and not the peak, so a sensor that cools again loses its
    // lead.
    const float rise = track.latest - track.lowest;
    if (rise > best) {
      second = best;
      best = rise;
      bestRom = rom;
    } else {
      second = std::max(second, rise);
    }
  }
  const bool clear = best >= ClearRiseCelsius && second * 3 <= best;
  // Rises of 4 and 2 fail the ratio above (6 > 4) but pass this one (4 <= 4), so they have to wait
  // for the window's end.
  const bool enough = best >= LeastRiseCelsius && second * 2 <= best;
  if (clear || (minuteOver && enough)) {
    outcome_ = Outcome::Found;
    found_ = bestRom;
    foundRise_ = best;
  } else if (minuteOver) {
    outcome_ = Outcome::NoneWarmed;
  }
  return outcome_;
}

int WarmedSensorFinder::SecondsLeft(int64_t nowMs) const {
  // Adding 999 rounds up: 1 ms left still shows 1 second, and only 0 ms shows 0.
  return static_cast<int>(std::max<int64_t>(0, (startMs_ + WindowMs - nowMs + 999) / 1000));
}
