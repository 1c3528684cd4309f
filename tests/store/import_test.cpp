#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "monitor/registry.h"
#include "monitor/stored_history.h"
#include "store/history_store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/log_line.h"
#include "tests/support/temp_dir.h"

using namespace storetest;

namespace {

constexpr int64_t Minute = HistoryStore::MinuteMs;
constexpr int64_t Hour = HistoryStore::HourMs;
constexpr int64_t Day = HistoryStore::DayMs;
// A whole minute but not a whole hour, 12:07, so the dense readings from Now - 3 * Hour begin at
// 09:07 and their first hour is a partial one.
constexpr int64_t Now = 1'798'675'200'000 + 100 * Day + 12 * Hour + 7 * Minute;
constexpr size_t Stretch = 700;  // bytes the import reads at a time: lines cross its edges

using Tallies = std::map<int64_t, ReadingTally>;  // by start

// A log such as years of runs leave: readings of two sensors, and what is no reading.
struct FixtureLog {
  std::string text = "\xEF\xBB\xBF";
  Tallies minutes[2], hours[2];  // what the store should hold of each sensor

  // With kept false the line goes into the text alone, so a reading the store should refuse shows
  // up as a difference if it is imported.
  void Reading(int sensor, int64_t timeMs, int32_t sixteenths, bool kept) {
    char value[32];
    // One decimal is exact only for multiples of 8 sixteenths: 8 prints as 0.5, while 1 (0.0625)
    // would print as 0.1 and come back as another value. Callers keep to such multiples.
    std::snprintf(value, sizeof value, "%.1f", sixteenths / 16.0);
    text += testsupport::LogLine(timeMs, RomText(SensorRom(sensor)), value) + "\n";
    if (!kept) return;
    // The log has no kept readings aged between about 40 days and 3 hours, so the exact place of
    // this limit does not matter here.
    if (timeMs >= Now - 31 * Day + Hour) minutes[sensor][timeMs / Minute * Minute].Add(sixteenths);
    hours[sensor][timeMs / Hour * Hour].Add(sixteenths);
  }
  void Foreign(const std::string& line) { text += line + "\n"; }
};

FixtureLog MakeLog() {
  FixtureLog log;
  const std::string sample = testsupport::LogLine(Now - Hour, RomText(SensorRom(0)), "21.5");
  log.Reading(0, Now - 6 * 365 * Day, 200, false);  // older than the hours are kept
  // 120 readings from 12:07 to 14:06, old enough to survive only as hours: three tallies of 53, 60
  // and 7 readings.
  for (int64_t t = Now - 40 * Day; t < Now - 40 * Day + 2 * Hour; t += Minute)
    log.Reading(0, t, static_cast<int32_t>(t / Minute % 40) * 8 - 80, true);
  log.Foreign("Журнал начат заново");
  log.Foreign(std::string(3000, '#'));  // longer than a stretch
  int i = 0;
  for (int64_t t = Now - 3 * Hour; t < Now - 2 * Minute; t += 10'000, ++i) {
    log.Reading(0, t, (i * 8) % 1440 - 160, true);
    // Skipping every seventh pass gives the sensors different counts, 5 or 6 a minute here against
    // 6. The minus applies before the remainder: i = 17 gives -408 % 400 = -8, or -0.5 °C.
    if (i % 7 != 0) log.Reading(1, t, -(i * 24) % 400, true);
    if (i == 100) {
      log.Foreign(sample.substr(0, 30));                                    // cut short
      log.Foreign("");                                                      // empty
      log.Foreign(sample.substr(0, 23) + "28-ZZZZZZZZZZZZ-2F  —  1.0 °C");  // no ROM
      log.Foreign(sample.substr(0, 41) + "  —  warm °C");                   // no number
      log.Reading(1, Now + 5 * Hour, 320, false);  // from a clock set ahead
    }
  }
  log.Reading(1, Now + Minute, 16, false);  // after the store began: the feed's
  log.text += sample.substr(0, 40);         // still being written
  return log;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = MakeLog();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test reads it. Binary mode keeps its length equal to text.size(), which the tests pass as
    // the log's size.
    std::ofstream(logPath_, std::ios::binary) << log_.text;
  }

  std::unique_ptr<HistoryStore> Open() {
    auto store = std::make_unique<HistoryStore>(
        HistoryStoreOptions{dir_.path() + "/" + HistoryFileName, {}, [] { return Now; }});
    EXPECT_TRUE(store->WaitIdle(10000));
    return store;
  }

  static Tallies Stored(HistoryStore& store, int sensor, int64_t fromMs, int64_t toMs) {
    Tallies tallies;
    for (const StoredSeries& series : Query(store, fromMs, toMs, 0)) {
      if (series.rom != SensorRom(sensor)) continue;
      for (const StoredPoint& point : series.points) tallies[point.startMs] = point.tally;
    }
    return tallies;
  }

  void ExpectAllImported(HistoryStore& store) {
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s);
      // The range runs past Now to take in the readings at Now + Minute and Now + 5 * Hour, which
      // must not have been stored.
      EXPECT_EQ(Stored(store, s, Now - 3 * Hour - Hour, Now + 6 * Hour), log_.minutes[s]);
      // Spans longer than a month are hours.
      EXPECT_EQ(Stored(store, s, Now - 7 * 365 * Day, Now + 6 * Hour), log_.hours[s]);
    }
    // A span of four hours is answered in minutes, and those of 40 days ago are past keeping,
    // though their hours were found above.
    EXPECT_TRUE(Stored(store, 0, Now - 40 * Day - Hour, Now - 40 * Day + 3 * Hour).empty());
  }

  testsupport::TempDir dir_;
  std::string logPath_ = dir_.path() + "/DS18B20_Gradovik.log";
  FixtureLog log_;
};

TEST_F(ImportTest, WholeLogOnceNewestFirstWithProgress) {
  auto store = Open();
  const int64_t size = static_cast<int64_t>(log_.text.size());
  std::vector<int64_t> ends;
  std::vector<int> percents;
  const ImportReader read = LogImportReader(logPath_, nullptr, Stretch);
  store->StartImport(
      [&](int64_t end, std::vector<ImportedReading>& out) {
        ends.push_back(end);
        percents.push_back(store->ImportPercent());
        return read(end, out);
      },
      [size] { return size; });
  ASSERT_TRUE(store->WaitIdle(20000));
  ExpectAllImported(*store);
  EXPECT_EQ(store->ImportPercent(), 100);
  EXPECT_FALSE(store->ImportPending());
  ASSERT_GT(ends.size(), 10u);
  EXPECT_EQ(ends.front(), size);
  EXPECT_EQ(ends.back() > 0, true);
  EXPECT_TRUE(std::is_sorted(ends.rbegin(), ends.rend()));
  EXPECT_EQ(std::adjacent_find(ends.begin(), ends.end()), ends.end());  // always a step back
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GE(percents.back(), 90);
  EXPECT_LE(percents.back(), 100);
  // Once only: a second start adds nothing.
  store->StartImport(read, [size] { return size; });
  ASSERT_TRUE(store->WaitIdle(20000));
  ExpectAllImported(*store);
}

TEST_F(ImportTest, ImportCutShortGoesOnWhereItStopped) {
  const int64_t size = static_cast<int64_t>(log_.text.size());
  const ImportReader read = LogImportReader(logPath_, nullptr, Stretch);
  {
    auto store = Open();
    int calls = 0;
    store->StartImport(
        [&](int64_t end, std::vector<ImportedReading>& out) {
          return ++calls > 5 ? -1 : read(end, out);  // the program ends here
        },
        [size] { return size; });
    ASSERT_TRUE(store->WaitIdle(20000));
    EXPECT_NE(Stored(*store, 0, Now - 4 * Hour, Now), log_.minutes[0]);
  }
  auto store = Open();
  store->StartImport(read, [size] { return size; });
  ASSERT_TRUE(store->WaitIdle(20000));
  ExpectAllImported(*store);
}

// What no thermometer gives is not taken, however the line that holds it was written.
TEST_F(ImportTest, OnlyWhatAThermometerGivesIsTakenAndTheRestCounted) {
  FixtureLog crafted;
  const char* values[] = {"5e15", "3e38", "-1e30", "nan",   "inf",
                          "-inf", "-999", "136",   "135.1", "-65.1"};
  for (const char* value : values) {
    crafted.text += testsupport::LogLine(Now - 2 * Hour, RomText(SensorRom(0)), value) + "\n";
  }
  crafted.Reading(0, Now - Hour, 125 * 16, true);  // the range's ends are readings
  crafted.Reading(0, Now - Hour + Minute, -55 * 16, true);
  std::ofstream(logPath_, std::ios::binary | std::ios::trunc) << crafted.text;
  auto store = Open();
  std::atomic<uint64_t> skipped{0};
  const int64_t size = static_cast<int64_t>(crafted.text.size());
  store->StartImport(LogImportReader(logPath_, &skipped, Stretch), [size] { return size; });
  ASSERT_TRUE(store->WaitIdle(20000));
  EXPECT_EQ(Stored(*store, 0, Now - 4 * Hour, Now), crafted.minutes[0]);
  EXPECT_EQ(skipped.load(), std::size(values));
}

// A run killed at a minute's end (kill -9, a power cut) left minutes only in the log: the next
// start takes every reading of the log newer than the store's last minute, once.
TEST_F(ImportTest, MinutesAKilledRunLeftInTheLogAreTakenAtTheNextStart) {
  const int64_t start = Now - 2 * Hour;  // of the killed run, whose store file was new then
  const int64_t killed = start + 30 * Minute;
  FixtureLog log;
  MinuteCollector written;  // what that run wrote: its minutes up to the 20th
  std::vector<StoredRow> minutes;
  for (int64_t t = start; t < killed; t += 7000) {
    for (int sensor = 0; sensor < 2; ++sensor) {
      // Half degrees: the log's one decimal holds them exactly.
      const int32_t sixteenths = (static_cast<int32_t>(t / 7000 % 300) - 100 + sensor * 7) * 8;
      log.Reading(sensor, t, sixteenths, true);
      if (t < start + 20 * Minute) written.Add(SensorRom(sensor), t, sixteenths / 16.0f);
    }
  }
  std::ofstream(logPath_, std::ios::binary | std::ios::trunc) << log.text;
  const ImportReader read = LogImportReader(logPath_, nullptr, Stretch);
  const std::string path = dir_.path() + "/" + HistoryFileName;
  {
    HistoryStore store(HistoryStoreOptions{path, {}, [&] { return start; }});
    store.SubmitMinute(written.TakeAll());
    ASSERT_TRUE(store.WaitIdle(10000));
  }
  HistoryStore store(HistoryStoreOptions{path, {}, [] { return Now; }});
  const int64_t size = static_cast<int64_t>(log.text.size());
  store.StartImport(read, [size] { return size; });
  ASSERT_TRUE(store.WaitIdle(20000));
  for (int sensor = 0; sensor < 2; ++sensor) {
    SCOPED_TRACE(sensor);
    EXPECT_EQ(Stored(store, sensor, start - Hour, Now), log.minutes[sensor]);
  }
  // Once: a later start adds nothing.
  HistoryStore again(HistoryStoreOptions{path, {}, [] { return Now + Hour; }});
  again.StartImport(read, [size] { return size; });
  ASSERT_TRUE(again.WaitIdle(20000));
  EXPECT_EQ(Stored(again, 0, start - Hour, Now), log.minutes[0]);
}

// The log stamps whole seconds, the store's start does not: the first reading of a run, taken
// in the second the store began, is stamped before that start. It is the live feed's, whether
// the store's file is new (the import) or a killed run's (the catch-up), and each reading is
// in its minute once.
TEST_F(ImportTest, TheRunsFirstReadingStampedBeforeTheStoresStartIsCountedOnce) {
  const int64_t start = Now + 30'700;        // the store's start, within a second
  const int64_t firstReading = start + 200;  // logged as Now + 30 s
  const int32_t first = 21 * 16 + 8;
  const std::string path = dir_.path() + "/" + HistoryFileName;
  struct Case {
    const char* name;
    bool earlierRun;  // a run killed 30 minutes ago made the file: a catch-up, not an import
  };
  for (const Case& c : {Case{"new file", false}, Case{"killed run's file", true}}) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"", "-wal", "-shm"}) std::remove((path + file).c_str());
    FixtureLog log;
    const int64_t earlier = Now - 30 * Minute;  // only in the log: the import's or the catch-up's
    if (c.earlierRun) {
      HistoryStore killed(HistoryStoreOptions{path, {}, [&] { return Now - Hour; }});
      MinuteCollector minute;
      minute.Add(SensorRom(0), Now - Hour + 5000, 20.0f);
      log.Reading(0, Now - Hour + 5000, 20 * 16, true);
      killed.SubmitMinute(minute.TakeAll());
      ASSERT_TRUE(killed.WaitIdle(10000));
    }
    log.Reading(0, earlier, 19 * 16, true);
    log.Reading(0, firstReading, first, true);
    std::ofstream(logPath_, std::ios::binary | std::ios::trunc) << log.text;

    HistoryStore store(HistoryStoreOptions{path, {}, [&] { return start; }});
    const int64_t size = static_cast<int64_t>(log.text.size());
    store.StartImport(LogImportReader(logPath_, nullptr, Stretch), [size] { return size; });
    ASSERT_TRUE(store.WaitIdle(20000));
    MinuteCollector feed;
    feed.Add(SensorRom(0), firstReading, first / 16.0f);
    store.SubmitMinute(feed.TakeAll());
    ASSERT_TRUE(store.WaitIdle(20000));

    const Tallies stored = Stored(store, 0, Now - 2 * Hour, Now + Hour);
    EXPECT_EQ(stored, log.minutes[0]);
    ASSERT_TRUE(stored.count(Now));
    EXPECT_EQ(stored.at(Now).count, 1u);
    EXPECT_TRUE(stored.count(earlier));
  }
}

}  // namespace
