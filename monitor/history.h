#pragma once
// The last 24 hours of every sensor's true readings, by ROM code, in memory: every reading of
// the last hour, and per-minute minimum, maximum and mean for the whole day. Times are
// milliseconds since the epoch (UTC); the caller gives them, so the model needs no clock.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "onewire/onewire.h"

// One point of a series: the readings of one bin of time. A NaN mean marks a gap: no
// reading between the points on either side of it.
struct HistoryPoint {
  int64_t timeMs = 0;  // the mean time of the readings in the bin
  float mean = 0.0f;
  float min = 0.0f;
  float max = 0.0f;
  uint32_t count = 0;  // the readings it stands for; 0 for a gap
};

struct HistorySample {
  int64_t timeMs = 0;
  float celsius = 0.0f;
};

// Readings of a sensor further apart than two intervals of the passes and the time of a
// pass (10 s is a pass of hundreds of sensors) have a gap between them.
inline int64_t ReadingGapMs(int64_t intervalMs) {
  return 2 * intervalMs + 10 * 1000;
}

class SensorHistory {
 public:
  static constexpr int64_t SpanMs = 24 * 3600 * 1000;
  static constexpr int64_t RecentMs = 3600 * 1000;
  static constexpr int64_t BucketMs = 60 * 1000;
  // One reading a second for an hour, with room to spare; beyond it the oldest of the hour go
  // first (their minutes stay).
  static constexpr size_t RecentCapacity = 4096;

  // A true reading, in the order they are taken. One before the sensor's latest (a clock set
  // back) gives up what the history holds from its time on and marks a gap there, so that
  // every series stays in time order and the newest reading is drawn; one no thermometer can
  // give, calibrated or not (IsRecordedReading), is dropped: a chart's scale follows what it is
  // given.
  void AddReading(const RomCode& rom, int64_t timeMs, float celsius);
  // A whole minute from the store (timeMs within it): count readings of that sum, minimum
  // and maximum. Taken only in front of the sensor's first minute, so that time order holds:
  // give them newest first.
  void AddOlderMinute(const RomCode& rom, int64_t timeMs, float min, float max, float sum,
                      uint32_t count);
  // A pass without a true reading of a sensor that has a history: its line breaks here.
  void AddGap(const RomCode& rom, int64_t timeMs);
  // Puts the readings of older (a seed from the log) in front of this history's own: those
  // from before each sensor's first reading here; the later ones are dropped.
  void AddOlder(SensorHistory&& older);
  // A sensor replaced by another: from's readings go in front of to's own, as a seed's do.
  void MoveSeries(const RomCode& from, const RomCode& to);
  // Forgets what is older than SpanMs before nowMs, and sensors left with nothing.
  void Trim(int64_t nowMs);

  // The readings from fromMs to toMs, at most one point per binMs of time (binMs 0: every
  // reading of the last hour, one point a minute before it; bins of a minute or more are
  // made of minutes alone). A gap is marked where a pass of the last hour had no reading (in
  // bins under a minute), and between points further apart than maxStepMs or two and a half
  // bins (a bin being at least a minute where it is made of minutes).
  std::vector<HistoryPoint> Series(const RomCode& rom, int64_t fromMs, int64_t toMs, int64_t binMs,
                                   int64_t maxStepMs) const;
  // The latest true reading, gap marks after it notwithstanding.
  std::optional<HistorySample> Latest(const RomCode& rom) const;

  // What one sensor keeps, for its bounds.
  struct Extent {
    size_t samples = 0;  // readings and gap marks of the last hour
    size_t minutes = 0;  // minute buckets
    int64_t oldestMs = 0;
    // Every reading is kept from here on (the start of the minute of the first), and Series
    // in bins under a minute gives them; before it, minutes. None: minutes throughout.
    std::optional<int64_t> readingsFromMs;
  };
  Extent ExtentOf(const RomCode& rom) const;
  size_t SensorCount() const { return tracks_.size(); }

 private:
  struct Minute {
    int64_t index = 0;  // timeMs / BucketMs
    float min = 0.0f;
    float max = 0.0f;
    float sum = 0.0f;
    uint32_t count = 0;
  };
  struct Track {
    std::deque<HistorySample> recent;  // NaN celsius: a gap mark
    std::deque<Minute> minutes;
  };

  // Within this, a time before the latest is the clock's jitter, not a step.
  static constexpr int64_t ClockJitterMs = 2000;

  static uint64_t Key(const RomCode& rom);
  // The start of the minute of the track's first kept reading; recent must hold one.
  static int64_t ReadingsFromMs(const Track& track) {
    return track.recent.front().timeMs / BucketMs * BucketMs;
  }
  static int64_t InOrder(Track& track, int64_t timeMs);
  // By the eight bytes as one number: a lookup for every reading costs no byte comparisons.
  std::unordered_map<uint64_t, Track> tracks_;
};

// Seeds the history from the tail of the readings log at path: at most maxBytes from its
// end and nothing older than SpanMs before nowMs. Lines of another form are skipped, and so
// are an unfinished last line and readings no thermometer can give; a path that leads to no
// regular file seeds nothing. Returns the number of reading lines of the last day.
// goOn, asked every few thousand lines, may stop the reading part-way.
size_t SeedHistoryFromLog(SensorHistory& history, const std::string& path, int64_t nowMs,
                          size_t maxBytes, const std::function<bool()>& goOn = {});
