#include "monitor/history.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log/log_tail.h"
#include "monitor/reading_rule.h"

namespace {

constexpr float NoReading = std::numeric_limits<float>::quiet_NaN();

int64_t MinuteMiddle(int64_t index) {
  return index * SensorHistory::BucketMs + SensorHistory::BucketMs / 2;
}

// Gathers readings (or whole minutes) into bins of time and marks the gaps between them.
class SeriesBuilder {
 public:
  SeriesBuilder(int64_t fromMs, int64_t binMs, int64_t maxStepMs, std::vector<HistoryPoint>& out)
      : fromMs_(fromMs), binMs_(binMs), maxStepMs_(maxStepMs), out_(out) {}

  // weight readings of the given mean, min and max around timeMs; resolutionMs is the width
  // of time they stand for (a minute for a bucket, 0 for a reading).
  void Add(int64_t timeMs, float mean, float min, float max, uint32_t weight,
           int64_t resolutionMs) {
    // Silence is checked before the bin changes: Gap closes the open bin first, so the NaN point
    // lands after it, stamped with the last entry's time.
    if (lastTimeMs_ >= 0 && timeMs - lastTimeMs_ > GapLimit(resolutionMs)) Gap(lastTimeMs_);
    // With binMs 0 the running counter gives every entry its own bin; otherwise, with fromMs 0 and
    // bins of 10,000 ms, a reading at 25,000 goes to bin 2.
    const int64_t bin = binMs_ > 0 ? (timeMs - fromMs_) / binMs_ : next_++;
    if (count_ > 0 && bin != bin_) Flush();
    bin_ = bin;
    count_ += weight;
    timeSum_ += static_cast<double>(timeMs) * weight;
    sum_ += static_cast<double>(mean) * weight;
    // The count equals the weight just added only for the first entry of a bin, which then
    // replaces the previous bin's extremes; this needs a weight above zero.
    min_ = count_ == weight ? min : std::min(min_, min);
    max_ = count_ == weight ? max : std::max(max_, max);
    lastTimeMs_ = timeMs;
    lastResolutionMs_ = resolutionMs;
  }

  // No reading at timeMs: the line breaks (once, however many gaps follow each other).
  void Gap(int64_t timeMs) {
    Flush();
    if (!out_.empty() && std::isnan(out_.back().mean)) return;
    out_.push_back({timeMs, NoReading, NoReading, NoReading});
  }

  void Flush() {
    if (count_ == 0) return;
    out_.push_back({static_cast<int64_t>(timeSum_ / count_), static_cast<float>(sum_ / count_),
                    min_, max_, count_});
    count_ = 0;
    timeSum_ = 0;
    sum_ = 0;
  }

 private:
  // Neighbours within one bin-and-a-half of each other are a line, whatever the data's own
  // step; the readings' step (the interval and the pass) is the caller's.
  int64_t GapLimit(int64_t resolutionMs) const {
    const int64_t width = std::max({binMs_, resolutionMs, lastResolutionMs_});
    // Minute buckets in narrower bins stay joined up to 150,000 ms apart, or up to maxStepMs if
    // that is larger.
    return std::max(maxStepMs_, width * 5 / 2);
  }

  const int64_t fromMs_;
  const int64_t binMs_;
  const int64_t maxStepMs_;
  std::vector<HistoryPoint>& out_;
  int64_t next_ = 0;
  int64_t bin_ = 0;
  uint32_t count_ = 0;
  double timeSum_ = 0;
  double sum_ = 0;
  float min_ = 0;
  float max_ = 0;
  int64_t lastTimeMs_ = -1;
  int64_t lastResolutionMs_ = 0;
};

}  // namespace

uint64_t SensorHistory::Key(const RomCode& rom) {
  return RomKey(rom);
}

// Readings come in the order they were taken, with the wall clock's time. A clock set back
// (an NTP correction, a board without a real-time clock) would give times before the latest
// ones: what the history holds from that time on is given up, and a gap marks the step, so
// that the newest reading is drawn and the series stays in time order. A step back of a
// moment is no step: the reading takes the latest time.
int64_t SensorHistory::InOrder(Track& track, int64_t timeMs) {
  const int64_t latest = track.recent.empty() ? INT64_MIN : track.recent.back().timeMs;
  if (timeMs >= latest) return timeMs;
  if (latest - timeMs <= ClockJitterMs) return latest;
  const bool hadReadings = !track.recent.empty();
  while (!track.recent.empty() && track.recent.back().timeMs >= timeMs) track.recent.pop_back();
  while (!track.minutes.empty() && track.minutes.back().index >= timeMs / BucketMs)
    track.minutes.pop_back();
  if (hadReadings && (track.recent.empty() || !std::isnan(track.recent.back().celsius)))
    track.recent.push_back({timeMs - 1, NoReading});
  return timeMs;
}

void SensorHistory::AddReading(const RomCode& rom, int64_t timeMs, float celsius) {
  if (!IsRecordedReading(rom[0], celsius)) return;
  Track& track = tracks_[Key(rom)];
  timeMs = InOrder(track, timeMs);
  if (!track.minutes.empty() && timeMs / BucketMs < track.minutes.back().index) return;
  track.recent.push_back({timeMs, celsius});
  while (track.recent.size() > RecentCapacity || track.recent.front().timeMs < timeMs - RecentMs)
    track.recent.pop_front();
  const int64_t index = timeMs / BucketMs;
  if (track.minutes.empty() || track.minutes.back().index != index) {
    track.minutes.push_back({index, celsius, celsius, 0.0f, 0});
  }
  Minute& minute = track.minutes.back();
  minute.min = std::min(minute.min, celsius);
  minute.max = std::max(minute.max, celsius);
  minute.sum += celsius;
  ++minute.count;
  while (MinuteMiddle(track.minutes.front().index) < timeMs - SpanMs) track.minutes.pop_front();
}

// Takes only a minute earlier than the first one kept, so a run of them must be given newest
// first; a minute already held is not combined.
void SensorHistory::AddOlderMinute(const RomCode& rom, int64_t timeMs, float min, float max,
                                   float sum, uint32_t count) {
  if (count == 0 || !std::isfinite(min) || !std::isfinite(max) || !std::isfinite(sum)) return;
  Track& track = tracks_[Key(rom)];
  const int64_t index = timeMs / BucketMs;
  if (!track.minutes.empty() && track.minutes.front().index <= index) return;
  track.minutes.push_front({index, min, max, sum, count});
}

void SensorHistory::AddGap(const RomCode& rom, int64_t timeMs) {
  const auto found = tracks_.find(Key(rom));
  if (found == tracks_.end()) return;
  std::deque<HistorySample>& recent = found->second.recent;
  if (recent.empty()) return;
  timeMs = InOrder(found->second, timeMs);
  if (recent.empty() || std::isnan(recent.back().celsius)) return;
  recent.push_back({timeMs, NoReading});
  if (recent.size() > RecentCapacity) recent.pop_front();
}

void SensorHistory::AddOlder(SensorHistory&& older) {
  for (auto& [key, seeded] : older.tracks_) {
    // try_emplace leaves seeded untouched when the key exists, so its deques can still be merged
    // below.
    const auto [found, fresh] = tracks_.try_emplace(key, std::move(seeded));
    if (fresh) continue;
    Track& track = found->second;
    // Without readings of the last hour, the first minute's start bounds the first reading.
    const int64_t firstMs =
        track.recent.empty() ? track.minutes.front().index * BucketMs : track.recent.front().timeMs;
    while (!seeded.recent.empty() && seeded.recent.back().timeMs >= firstMs)
      seeded.recent.pop_back();
    track.recent.insert(track.recent.begin(), seeded.recent.begin(), seeded.recent.end());
    while (track.recent.size() > RecentCapacity) track.recent.pop_front();
    // If this track begins at minute 100 and the older one holds 98 to 101, then 101 is dropped,
    // 100 is combined, and 98 and 99 go in front.
    while (!seeded.minutes.empty() && seeded.minutes.back().index > track.minutes.front().index)
      seeded.minutes.pop_back();
    if (!seeded.minutes.empty() && seeded.minutes.back().index == track.minutes.front().index) {
      const Minute& shared = seeded.minutes.back();  // a minute begun in the log, ended here
      Minute& minute = track.minutes.front();
      minute.min = std::min(minute.min, shared.min);
      minute.max = std::max(minute.max, shared.max);
      minute.sum += shared.sum;
      minute.count += shared.count;
      seeded.minutes.pop_back();
    }
    track.minutes.insert(track.minutes.begin(), seeded.minutes.begin(), seeded.minutes.end());
  }
}

void SensorHistory::MoveSeries(const RomCode& from, const RomCode& to) {
  const auto found = tracks_.find(Key(from));
  if (found == tracks_.end() || from == to) return;
  SensorHistory moved;
  moved.tracks_.emplace(Key(to), std::move(found->second));
  tracks_.erase(found);
  AddOlder(std::move(moved));
}

void SensorHistory::Trim(int64_t nowMs) {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    Track& track = it->second;
    while (!track.recent.empty() && track.recent.front().timeMs < nowMs - RecentMs)
      track.recent.pop_front();
    while (!track.minutes.empty() && MinuteMiddle(track.minutes.front().index) < nowMs - SpanMs)
      track.minutes.pop_front();
    it = track.minutes.empty() ? tracks_.erase(it) : std::next(it);
  }
}

std::vector<HistoryPoint> SensorHistory::Series(const RomCode& rom, int64_t fromMs, int64_t toMs,
                                                int64_t binMs, int64_t maxStepMs) const {
  std::vector<HistoryPoint> points;
  const auto found = tracks_.find(Key(rom));
  if (found == tracks_.end()) return points;
  const Track& track = found->second;
  // Minutes before the one in which the last hour's readings begin, then those readings;
  // bins of a minute or more take the minutes throughout, which cover the last hour too.
  int64_t cutMs = std::numeric_limits<int64_t>::max();
  if (!track.recent.empty() && binMs < BucketMs) cutMs = ReadingsFromMs(track);
  if (binMs > 0) points.reserve(static_cast<size_t>((toMs - fromMs) / binMs + 2));
  SeriesBuilder builder(fromMs, binMs, maxStepMs, points);
  for (const Minute& minute : track.minutes) {
    const int64_t middle = MinuteMiddle(minute.index);
    if (minute.index * BucketMs >= cutMs || middle > toMs) break;
    if (middle < fromMs) continue;
    builder.Add(middle, minute.sum / minute.count, minute.min, minute.max, minute.count, BucketMs);
  }
  for (const HistorySample& sample : track.recent) {
    if (cutMs == std::numeric_limits<int64_t>::max()) break;
    if (sample.timeMs < std::max(fromMs, cutMs)) continue;
    if (sample.timeMs > toMs) break;
    if (std::isnan(sample.celsius)) {
      builder.Gap(sample.timeMs);
    } else {
      builder.Add(sample.timeMs, sample.celsius, sample.celsius, sample.celsius, 1, 0);
    }
  }
  builder.Flush();
  return points;
}

std::optional<HistorySample> SensorHistory::Latest(const RomCode& rom) const {
  const auto found = tracks_.find(Key(rom));
  if (found == tracks_.end()) return std::nullopt;
  const Track& track = found->second;
  // Gap marks never follow each other: the reading is at most one mark back.
  for (auto it = track.recent.rbegin(); it != track.recent.rend(); ++it) {
    if (!std::isnan(it->celsius)) return *it;
  }
  // Reached when no single reading is left: the newest minute's mean stands in, stamped with that
  // minute's middle.
  const Minute& minute = track.minutes.back();
  return HistorySample{MinuteMiddle(minute.index), minute.sum / minute.count};
}

SensorHistory::Extent SensorHistory::ExtentOf(const RomCode& rom) const {
  const auto found = tracks_.find(Key(rom));
  if (found == tracks_.end()) return {};
  const Track& track = found->second;
  Extent extent{track.recent.size(), track.minutes.size(), track.minutes.front().index * BucketMs};
  if (!track.recent.empty()) extent.readingsFromMs = ReadingsFromMs(track);
  return extent;
}

size_t SeedHistoryFromLog(SensorHistory& history, const std::string& path, int64_t nowMs,
                          size_t maxBytes, const std::function<bool()>& goOn) {
  size_t taken = 0;
  ReadLogTail(
      path, maxBytes,
      [&](const LoggedReading& reading) {
        // A line stamped after now (the clock was set back) would hide every later reading.
        if (reading.timeMs < nowMs - SensorHistory::SpanMs || reading.timeMs > nowMs) return;
        if (!IsRecordedReading(reading.rom[0], reading.celsius)) return;
        history.AddReading(reading.rom, reading.timeMs, reading.celsius);
        ++taken;
      },
      goOn);
  history.Trim(nowMs);
  return taken;
}
