// The readings history: minute buckets and the last hour's readings, its bounds, gaps, and
// seeding from the tail of a log file.
#include "monitor/history.h"
#include "monitor/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/history_seed.h"
#include "tests/support/child_process.h"
#include "tests/support/log_line.h"
#include "tests/support/work_dir.h"

namespace {

using testsupport::LogLine;
using testsupport::WorkDir;
using testsupport::WriteFile;

constexpr int64_t Second = 1000;
constexpr int64_t Minute = 60 * Second;
constexpr int64_t Hour = 60 * Minute;
// A whole minute, so that the minute buckets start at the test's own minutes.
constexpr int64_t T0 = 1'790'000'000'000 / Minute * Minute;

const RomCode Kitchen{0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};
const RomCode Street{0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
const RomCode Switch{0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};        // no thermometer
const RomCode Thermocouple{0x3B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};  // DS1825/MAX31850
const RomCode Cellar{0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};        // DS28EA00

size_t GapCount(const std::vector<HistoryPoint>& points) {
  size_t gaps = 0;
  for (const HistoryPoint& point : points) gaps += std::isnan(point.mean) ? 1 : 0;
  return gaps;
}

TEST(SensorHistory, OlderThanAnHourItKeepsOneBucketPerMinuteWithMinMaxAndMean) {
  SensorHistory history;
  // Three minutes, a reading every 20 s: 10, 11, 12 | 20, 26, 29 | -5, -5, -5.
  const float values[] = {10, 11, 12, 20, 26, 29, -5, -5, -5};
  for (int i = 0; i < 9; ++i) history.AddReading(Kitchen, T0 + i * 20 * Second, values[i]);
  history.AddReading(Kitchen, T0 + 2 * Hour, 0);  // the first readings leave the last hour
  const std::vector<HistoryPoint> points =
      history.Series(Kitchen, T0, T0 + 10 * Minute, 0, 10 * Minute);
  const struct { float mean, min, max; } expected[] = {{11, 10, 12}, {25, 20, 29}, {-5, -5, -5}};
  ASSERT_EQ(points.size(), std::size(expected));
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].timeMs, T0 + static_cast<int64_t>(i) * Minute + 30 * Second);
    EXPECT_FLOAT_EQ(points[i].mean, expected[i].mean) << "minute " << i;
    EXPECT_EQ(points[i].min, expected[i].min) << "minute " << i;
    EXPECT_EQ(points[i].max, expected[i].max) << "minute " << i;
  }
}

TEST(SensorHistory, WithinTheLastHourEveryReadingOrOnePointPerBin) {
  SensorHistory history;
  for (int s = 0; s < 600; ++s) history.AddReading(Kitchen, T0 + s * Second, s % 60);
  EXPECT_EQ(history.Series(Kitchen, T0, T0 + Hour, 0, 12 * Second).size(), 600u);
  const std::vector<HistoryPoint> binned =
      history.Series(Kitchen, T0, T0 + Hour, Minute, 12 * Second);
  ASSERT_EQ(binned.size(), 10u);
  for (const HistoryPoint& point : binned) {
    EXPECT_FLOAT_EQ(point.mean, 29.5f);
    EXPECT_EQ(point.min, 0);
    EXPECT_EQ(point.max, 59);
  }
  EXPECT_EQ(history.Latest(Kitchen)->celsius, 599 % 60);
  EXPECT_FALSE(history.Latest(Street).has_value());
}

TEST(SensorHistory, TheReadingsOfAMinuteUnderWayAreShownOnce) {
  SensorHistory history;
  for (int s = 0; s < 3; ++s) history.AddReading(Kitchen, T0 + 20 * Second + s * Second, 20.0f + s);
  const auto points = history.Series(Kitchen, T0 - Hour, T0 + Minute, 0, 12 * Second);
  ASSERT_EQ(points.size(), 3u) << "the readings, not also their minute";
  EXPECT_EQ(points[2].timeMs, T0 + 22 * Second);
  EXPECT_EQ(points[2].mean, 22.0f);
}

TEST(SensorHistory, BinsOfMinutesOrMoreAreMadeOfTheMinutesAlsoForTheLastHour) {
  SensorHistory history;
  for (int64_t t = T0; t < T0 + 2 * Hour; t += Second)
    history.AddReading(Kitchen, t, t < T0 + Hour ? 10 : 20);
  history.AddGap(Kitchen, T0 + 2 * Hour);  // one pass missed: below what a minute shows
  const auto points = history.Series(Kitchen, T0, T0 + 2 * Hour, 2 * Minute, 12 * Second);
  ASSERT_EQ(points.size(), 60u);
  EXPECT_EQ(GapCount(points), 0u);
  EXPECT_EQ(points.front().mean, 10);
  EXPECT_EQ(points.back().mean, 20);
  EXPECT_EQ(points.back().timeMs, T0 + 2 * Hour - Minute) << "the mean time of its two minutes";
}

TEST(SensorHistory, StaysWithinItsBoundsOverMoreThanADay) {
  SensorHistory history;
  // 25 hours at a reading a second, then one hour at two a second.
  int64_t t = T0;
  for (; t < T0 + 25 * Hour; t += Second) history.AddReading(Kitchen, t, 20);
  SensorHistory::Extent extent = history.ExtentOf(Kitchen);
  EXPECT_LE(extent.samples, 3601u);
  EXPECT_GE(extent.samples, 3600u);
  EXPECT_LE(extent.minutes, 24u * 60 + 1);
  EXPECT_GE(extent.oldestMs, t - 24 * Hour - Minute);
  for (const int64_t end = t + Hour; t < end; t += Second / 2) history.AddReading(Kitchen, t, 20);
  extent = history.ExtentOf(Kitchen);
  EXPECT_EQ(extent.samples, SensorHistory::RecentCapacity);
  EXPECT_LE(extent.minutes, 24u * 60 + 1);
  // The day before now, whole, from both parts, without a gap where they meet.
  const std::vector<HistoryPoint> day = history.Series(Kitchen, t - 24 * Hour, t, 0, 12 * Second);
  EXPECT_EQ(GapCount(day), 0u);
  EXPECT_GE(day.front().timeMs, t - 24 * Hour);
  // A sensor that is read no more is forgotten a day after its last reading.
  history.AddReading(Street, t, 5);
  history.Trim(t + 24 * Hour + Minute);
  EXPECT_EQ(history.SensorCount(), 0u);
}

TEST(SensorHistory, LinesBreakWhereNoReadingWas) {
  const struct {
    const char* what;
    std::vector<int64_t> readingSeconds;  // a reading at each of these seconds after T0
    std::vector<int64_t> gapSeconds;      // passes without a true reading
    int64_t binMs;
    size_t gaps;
  } cases[] = {
      {"steady", {0, 1, 2, 3, 4, 5}, {}, 0, 0},
      {"a pass without a reading", {0, 1, 3, 4}, {2}, 0, 1},
      {"two such passes in a row", {0, 1, 4, 5}, {2, 3}, 0, 1},
      {"a gap mark before the first reading", {5, 6}, {}, 0, 0},
      {"a hole longer than the step", {0, 1, 40, 41}, {}, 0, 1},
      {"a hole within the step", {0, 1, 11, 12}, {}, 0, 0},
      {"a hole within two and a half bins", {0, 1, 40, 41}, {}, 20 * Second, 0},
      {"a hole of more", {0, 1, 90, 91}, {}, 20 * Second, 1},
  };
  for (const auto& c : cases) {
    SensorHistory history;
    history.AddGap(Kitchen, T0);  // no history yet: nothing to break
    size_t g = 0;
    for (int64_t s : c.readingSeconds) {
      while (g < c.gapSeconds.size() && c.gapSeconds[g] < s)
        history.AddGap(Kitchen, T0 + c.gapSeconds[g++] * Second);
      history.AddReading(Kitchen, T0 + s * Second, 21);
    }
    const auto points = history.Series(Kitchen, T0, T0 + Hour, c.binMs, 12 * Second);
    EXPECT_EQ(GapCount(points), c.gaps) << c.what;
    EXPECT_FALSE(std::isnan(points.front().mean)) << c.what;
  }
}

TEST(SensorHistory, MinutesWithoutReadingsBreakTheLineOlderThanAnHour) {
  const struct {
    int missingMinutes;
    size_t gaps;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {30, 1}};
  for (const auto& c : cases) {
    SensorHistory history;
    for (int m = 0; m < 10; ++m) history.AddReading(Kitchen, T0 + m * Minute, 1);
    for (int m = 10 + c.missingMinutes; m < 50; ++m)
      history.AddReading(Kitchen, T0 + m * Minute, 1);
    history.AddReading(Kitchen, T0 + 3 * Hour, 1);
    const auto points = history.Series(Kitchen, T0, T0 + 2 * Hour, 0, 65 * Second);
    EXPECT_EQ(GapCount(points), c.gaps) << c.missingMinutes << " minutes missing";
  }
}

// The wall clock set back half an hour (an NTP correction, a board without a real-time
// clock), later ahead: the readings after each step are drawn, the history gives up what it
// held of the time the step back overlaps and marks the step with a gap among the last
// hour's readings, the step ahead leaves a gap, and the latest reading is the newest taken.
TEST(SensorHistory, ClockStepsBackAndAheadKeepTheNewestReadingsDrawn) {
  SensorHistory history;
  int64_t t = T0 - 2 * Hour;
  for (; t < T0; t += 10 * Second) history.AddReading(Kitchen, t, 20);
  for (t -= 30 * Minute; t < T0 - 20 * Minute; t += 10 * Second) history.AddReading(Kitchen, t, 25);
  history.AddReading(Kitchen, t - 10 * Second - Second, 25.25f);  // a moment back: no step
  for (t += 30 * Minute; t < T0 + 15 * Minute; t += 10 * Second) history.AddReading(Kitchen, t, 30);

  ASSERT_TRUE(history.Latest(Kitchen));
  EXPECT_EQ(history.Latest(Kitchen)->celsius, 30);
  struct Case {
    int64_t bin;
    std::vector<float> runs;  // the values drawn one after the other; NaN: a gap
  };
  const Case cases[] = {
      {0, {20, NAN, 25, NAN, 30}},
      {Minute, {20, 25, NAN, 30}},  // minutes join at the step: nothing is drawn twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    const auto points = history.Series(Kitchen, T0 - 3 * Hour, T0 + Hour, c.bin, 30 * Second);
    std::vector<float> runs;
    int64_t last = INT64_MIN;
    for (const HistoryPoint& point : points) {
      EXPECT_GE(point.timeMs, last) << "out of time order";
      last = point.timeMs;
      if (point.timeMs >= T0 - 30 * Minute && point.timeMs < T0 - 20 * Minute && point.count > 0)
        EXPECT_NE(point.mean, 20) << "drawn twice";
      const float value = point.count == 0 ? NAN : std::round(point.mean);
      const bool same =
          !runs.empty() && (runs.back() == value || (std::isnan(value) && std::isnan(runs.back())));
      if (!same) runs.push_back(value);
    }
    ASSERT_EQ(runs.size(), c.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      if (std::isnan(c.runs[i])) {
        EXPECT_TRUE(std::isnan(runs[i])) << i;
      } else {
        EXPECT_EQ(runs[i], c.runs[i]) << i;
      }
    }
  }
}

TEST(SeedHistoryFromLog, TakesTheReadingLinesOfTheLastDayAndSkipsTheRest) {
  WorkDir dir;
  const int64_t now = T0 + 30 * Hour;
  const std::string kitchen = "28-000005C4B3A2-2F", street = "10-060504030201-07";
  const std::string log = std::string("\xEF\xBB\xBF") + LogLine(now - 25 * Hour, kitchen, "99.0") +
                          "\n" +                                                    // too old
                          LogLine(now - 2 * Hour, kitchen, "21.5") + "\n" + "\n" +  // empty
                          "not a reading at all\n" + LogLine(now - 2 * Hour, street, "-3.5") +
                          "\n" + LogLine(now - 90 * Minute, kitchen, "22.0").substr(1) + "\n" +
                          LogLine(now - 80 * Minute, kitchen, "22,5") + "\n" +  // decimal comma
                          LogLine(now - 70 * Minute, kitchen, "22.5 K") + "\n" +
                          LogLine(now - 60 * Minute, "28-000005C4B3A2", "1.0") + "\n" +
                          LogLine(now - 10 * Minute, kitchen, "23.0") + "\r\n" +  // a CR
                          LogLine(now - 5 * Minute, kitchen, "23.5") + "\n" +
                          LogLine(now + Hour, street, "50.0") + "\n" +  // after now
                          LogLine(now - Minute, street, "-4.0") + "\n" +
                          LogLine(now, kitchen, "24.0").substr(0, 30);  // being written
  WriteFile(dir.path() / "test.log", log);
  SensorHistory history;
  EXPECT_EQ(SeedHistoryFromLog(history, (dir.path() / "test.log").string(), now, 1 << 20), 4u);
  EXPECT_EQ(history.SensorCount(), 2u);
  const auto kitchenPoints = history.Series(Kitchen, now - 24 * Hour, now, 0, 3 * Hour);
  ASSERT_EQ(kitchenPoints.size(), 2u);
  EXPECT_EQ(kitchenPoints[0].mean, 21.5f);
  EXPECT_EQ(kitchenPoints[0].timeMs, now - 2 * Hour + 30 * Second) << "a minute's middle";
  EXPECT_EQ(kitchenPoints[1].mean, 23.5f);
  EXPECT_EQ(kitchenPoints[1].timeMs, now - 5 * Minute);
  EXPECT_EQ(history.Latest(Street)->celsius, -4.0f);
  EXPECT_EQ(history.Latest(Street)->timeMs, now - Minute);

  // Only the end of the file is read: the line cut by the window is skipped.
  SensorHistory tail;
  const size_t lastTwoLines = LogLine(0, street, "-4.0").size() + 1 + 30 + 5;
  EXPECT_EQ(SeedHistoryFromLog(tail, (dir.path() / "test.log").string(), now, lastTwoLines), 1u);
  EXPECT_EQ(tail.SensorCount(), 1u);
  EXPECT_EQ(tail.Latest(Street)->celsius, -4.0f);

  SensorHistory none;
  EXPECT_EQ(SeedHistoryFromLog(none, (dir.path() / "missing.log").string(), now, 1 << 20), 0u);
}

// Only what a thermometer can give is kept, from the log as from the bus: its family's range,
// widened by the 10 °C a calibration may move a reading either way, on no step (a calibrated
// reading lies on none); a crafted or damaged number, and any number of a device that is no
// thermometer, is skipped, however the log writes it.
TEST(SeedHistoryFromLog, ReadingsNoThermometerGivesAreSkipped) {
  const struct {
    const RomCode& rom;
    const char* value;
    bool kept;
  } cases[] = {
      {Kitchen, "5e15", false},        {Kitchen, "5000000000000000.0", false},
      {Kitchen, "3e38", false},        {Kitchen, "-1e30", false},
      {Kitchen, "nan", false},         {Kitchen, "inf", false},
      {Kitchen, "-inf", false},        {Kitchen, "135.1", false},
      {Kitchen, "-65.1", false},       {Kitchen, "135.0", true},
      {Kitchen, "-65.0", true},        {Kitchen, "23.1", true},
      {Street, "21.3", true},          {Street, "21.5", true},
      {Street, "-55.0", true},         {Street, "135.1", false},
      {Switch, "21.5", false},         {Thermocouple, "1250.2", true},
      {Thermocouple, "1778.1", false}, {Cellar, "-50.1", false},
      {Cellar, "-50.0", true},         {Cellar, "85.0", true},
  };
  WorkDir dir;
  const int64_t now = T0 + Hour;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string rom = RomText(c.rom);
    WriteFile(dir.path() / "test.log", LogLine(now - Minute, rom, c.value) + "\n");
    SensorHistory seeded;
    EXPECT_EQ(SeedHistoryFromLog(seeded, (dir.path() / "test.log").string(), now, 1 << 20),
              c.kept ? 1u : 0u);
    EXPECT_EQ(seeded.SensorCount(), c.kept ? 1u : 0u);
    SensorHistory live;
    live.AddReading(c.rom, now, std::strtof(c.value, nullptr));
    EXPECT_EQ(live.SensorCount(), c.kept ? 1u : 0u);
  }
}

// A seed read while the worker already runs goes in front of what the worker added: readings
// from before a sensor's first one here, a minute begun in the log and ended here as one.
TEST(SensorHistory, OlderReadingsGoInFrontOfTheOwnOnes) {
  SensorHistory live;
  live.AddReading(Kitchen, T0 + 30 * Minute + 10 * Second, 25);
  SensorHistory seeded;
  seeded.AddReading(Kitchen, T0 + 10 * Minute, 20);
  seeded.AddReading(Kitchen, T0 + 30 * Minute + 5 * Second, 21);
  seeded.AddReading(Kitchen, T0 + 31 * Minute, 99);  // after the first own one
  seeded.AddReading(Street, T0 + 5 * Minute, -3.5);
  live.AddOlder(std::move(seeded));

  const auto readings = live.Series(Kitchen, T0, T0 + Hour, 0, Hour);
  const float expected[] = {20, 21, 25};
  ASSERT_EQ(readings.size(), std::size(expected));
  for (size_t i = 0; i < readings.size(); ++i) EXPECT_EQ(readings[i].mean, expected[i]) << i;
  const auto minutes = live.Series(Kitchen, T0, T0 + Hour, Minute, Hour);
  ASSERT_EQ(minutes.size(), 2u);
  EXPECT_EQ(minutes[1].mean, 23);
  EXPECT_EQ(minutes[1].min, 21);
  EXPECT_EQ(minutes[1].max, 25);
  EXPECT_EQ(live.Latest(Kitchen)->celsius, 25);
  EXPECT_EQ(live.Latest(Street)->celsius, -3.5f);
}

// The seed reads on a thread of its own and hands its history over once: what the log holds;
// an empty history at once where the log is no regular file (a FIFO without a writer would
// hold a blocking open for good) or missing; nothing when it ran past its time.
TEST(HistorySeed, HandsOverWhatTheLogHoldsFromAThreadOfItsOwn) {
  WorkDir dir;
  const int64_t now = T0 + Hour;
  WriteFile(dir.path() / "test.log", LogLine(now - Minute, "28-000005C4B3A2-2F", "21.5") + "\n");
  ASSERT_EQ(mkfifo((dir.path() / "fifo.log").c_str(), 0644), 0);
  const struct {
    const char* file;
    std::chrono::milliseconds limit;
    std::optional<size_t> sensors;  // handed over, with this many sensors
  } cases[] = {
      {"test.log", std::chrono::seconds(10), 1},
      {"fifo.log", std::chrono::seconds(10), 0},
      {"missing.log", std::chrono::seconds(10), 0},
      {"test.log", std::chrono::milliseconds(0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::promise<std::thread::id> ready;
    std::future<std::thread::id> result = ready.get_future();
    std::optional<SensorHistory> found;
    {
      HistorySeed seed;
      seed.Start((dir.path() / c.file).string(), now, 1 << 20, c.limit,
                 [&] { ready.set_value(std::this_thread::get_id()); });
      if (c.sensors) {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10) * testsupport::Slowdown()),
                  std::future_status::ready);
      }
      found = seed.Take();
      EXPECT_FALSE(seed.Take()) << "handed over once";
    }  // never ready from here on
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
              c.sensors.has_value());
    if (!c.sensors) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->SensorCount(), *c.sensors);
    EXPECT_NE(result.get(), std::this_thread::get_id());
  }
}

}  // namespace
