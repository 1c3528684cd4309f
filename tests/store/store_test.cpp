#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "store/history_store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace storetest;

namespace {

void RemoveStoreFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove_all(path + suffix);
}

constexpr int64_t Minute = HistoryStore::MinuteMs;
constexpr int64_t Hour = HistoryStore::HourMs;
constexpr int64_t Day = HistoryStore::DayMs;
// A whole number of days since the epoch, so Midnight + k * Minute is already the start of a
// minute and needs no rounding.
constexpr int64_t Midnight = 1'798'675'200'000;  // 2027-01-01 00:00 UTC
constexpr int IdleMs = 10000;

// A store on a file of a temporary folder, on a clock of the test's.
class StoreTest : public ::testing::Test {
 protected:
  // Options are built from path_ at the time of the call, so a test may change path_ between
  // stores. The callbacks refer to the fixture, which therefore has to outlive the store.
  std::unique_ptr<HistoryStore> Open(int busyTimeoutMs = 2000) {
    HistoryStoreOptions options{path_,
                                [this](const std::string& line) { notices_.push_back(line); },
                                [this] { return now_.load(); }};
    options.busyTimeoutMs = busyTimeoutMs;
    auto store = std::make_unique<HistoryStore>(std::move(options));
    // Work the store does at its start, such as deleting old rows, is finished when Open returns;
    // the retention test relies on it.
    EXPECT_TRUE(store->WaitIdle(IdleMs));
    return store;
  }

  // The stored tallies of one sensor, by start, over [fromMs, toMs] in the tier that span picks.
  static std::map<int64_t, ReadingTally> Stored(HistoryStore& store, const RomCode& rom,
                                                int64_t fromMs, int64_t toMs) {
    std::map<int64_t, ReadingTally> tallies;
    for (const StoredSeries& series : Query(store, fromMs, toMs, 0)) {
      if (series.rom != rom) continue;
      for (const StoredPoint& point : series.points) tallies[point.startMs] = point.tally;
    }
    return tallies;
  }

  // Declared before path_, whose initializer uses it.
  testsupport::TempDir dir_;
  std::string path_ = dir_.path() + "/" + HistoryFileName;
  // Atomic because the store's clock callback may read it on another thread than the test that
  // sets it.
  std::atomic<int64_t> now_{Midnight + Day};
  std::vector<std::string> notices_;  // written on the store's thread, read after WaitIdle
};

TEST_F(StoreTest, DayOfReadingsComesBackExactlyByMinuteAndHourAfterReopening) {
  // Two sensors a day long, one reading every 7 s, over the whole range -55..125 °C in
  // steps of 1/16; the second sensor is silent from 10:00 to 11:00.
  const RomCode a = SensorRom(1), b = SensorRom(2);
  std::map<int64_t, ReadingTally> minutes[2], hours[2];  // reference, by start
  {
    auto store = Open();
    MinuteCollector collector;
    // 7 s does not divide a minute, so minutes hold 8 or 9 readings and a miscounted edge shows in
    // the tallies.
    for (int64_t t = Midnight; t < Midnight + Day; t += 7000) {
      for (int s = 0; s < 2; ++s) {
        if (s == 1 && t >= Midnight + 10 * Hour && t < Midnight + 11 * Hour) continue;
        // The remainder is 0..2880, giving -880..2000 sixteenths. Successive readings move by 37,
        // which shares no factor with 2881, so the first sensor passes through every value in the
        // day's 12343 readings.
        const int32_t sixteenths = static_cast<int32_t>((t / 7000 * 37 + s * 500) % 2881) - 880;
        // Sixteenths in this range are exact in a float, so the tallies can be compared for
        // equality, without a tolerance.
        collector.Add(s == 0 ? a : b, t, static_cast<float>(sixteenths) / 16.0f);
        minutes[s][t / Minute * Minute].Add(sixteenths);
        hours[s][t / Hour * Hour].Add(sixteenths);
      }
      // The time given is that of the next reading, so no later reading can belong to a minute
      // that ended before it.
      std::vector<StoredRow> finished = collector.TakeFinished(t + 7000);
      if (finished.empty()) continue;
      store->SubmitMinute(std::move(finished));
      ASSERT_TRUE(store->WaitIdle(IdleMs));  // as fast as the disk, not as the clock
    }
    store->SubmitMinute(collector.TakeAll());
    ASSERT_TRUE(store->WaitIdle(IdleMs));
  }
  auto store = Open();
  EXPECT_EQ(Stored(*store, a, Midnight, Midnight + Day - 1), minutes[0]);
  EXPECT_EQ(Stored(*store, b, Midnight, Midnight + Day - 1), minutes[1]);
  // This looks at the reference; together with the equality above it shows that a silent minute
  // has no point at all, instead of one with a zero count.
  EXPECT_EQ(minutes[1].count(Midnight + 10 * Hour + 30 * Minute), 0u);
  // A span beyond the minutes' limit is made of hours.
  EXPECT_EQ(Stored(*store, a, Midnight + Day - 40 * Day, Midnight + Day - 1), hours[0]);
  // The span starts 40 days back only to pick the hour tier; there is no data before Midnight. The
  // silent hour is absent here too.
  EXPECT_EQ(Stored(*store, b, Midnight + Day - 40 * Day, Midnight + Day - 1), hours[1]);
  EXPECT_EQ(hours[0].size(), 24u);
  EXPECT_EQ(store->WriteFailures(), 0u);
  EXPECT_TRUE(notices_.empty());
}

// A replaced sensor: its rows become the new one's, one series, the minutes and hours both
// hold added together; a query asked straight after the move sees it done, and so does the
// file reopened. Another sensor's rows stay as they were.
TEST_F(StoreTest, AMovedSeriesIsOneSeriesOfTheNewRomInBothTiers) {
  const RomCode old = SensorRom(1), fresh = SensorRom(2), other = SensorRom(3);
  std::map<int64_t, ReadingTally> minutes, hours, others;  // what the new ROM must hold
  std::vector<StoredRow> rows;
  const auto add = [&](const RomCode& rom, int64_t minuteMs, ReadingTally tally) {
    rows.push_back({rom, minuteMs, tally});
    if (rom == other) {
      others[minuteMs].Add(tally);
      return;
    }
    minutes[minuteMs].Add(tally);
    hours[minuteMs / Hour * Hour].Add(tally);
  };
  for (int m = 0; m < 36 * 60; m += 7) add(old, Midnight + m * Minute, Tally(m, 1, 3));
  add(fresh, Midnight + 35 * Hour + 56 * Minute, Tally(400, -2, 5));  // the old one's minute
  add(fresh, Midnight + 35 * Hour + 58 * Minute, Tally(-880, 0, 1));  // its hour
  add(fresh, Midnight + 36 * Hour + 1 * Minute, Tally(7, 0, 2));      // after it
  add(other, Midnight + 35 * Hour + 56 * Minute, Tally(1, 0, 1));
  now_ = Midnight + 40 * Hour;
  auto store = Open();
  store->SubmitMinute(rows);
  store->MoveSeries(old, fresh);
  for (int reopened = 0; reopened < 2; ++reopened) {
    const int64_t from = Midnight, to = Midnight + 40 * Hour;
    EXPECT_TRUE(Stored(*store, old, from, to).empty());
    EXPECT_EQ(Stored(*store, fresh, from, to), minutes);
    EXPECT_EQ(Stored(*store, other, from, to), others);
    EXPECT_EQ(Stored(*store, fresh, to - 40 * Day, to), hours);  // the hours' span
    EXPECT_TRUE(Stored(*store, old, to - 40 * Day, to).empty());
    ASSERT_TRUE(store->WaitIdle(IdleMs));
    store.reset();
    store = Open();
  }
  store->MoveSeries(old, fresh);  // again, as a reread settings file asks: nothing changes
  EXPECT_EQ(Stored(*store, fresh, Midnight, Midnight + 40 * Hour), minutes);
  EXPECT_EQ(store->WriteFailures(), 0u);
}

TEST_F(StoreTest, SeriesAreBinnedToTheAskedWidth) {
  auto store = Open();
  std::vector<StoredRow> rows;
  for (int m = 0; m < 10; ++m)
    rows.push_back({SensorRom(0), Midnight + m * Minute, Tally(m, 0, 2)});
  store->SubmitMinute(rows);
  ASSERT_TRUE(store->WaitIdle(IdleMs));
  const std::vector<StoredSeries> series = Query(*store, Midnight, Midnight + Hour, 5 * Minute);
  ASSERT_EQ(series.size(), 1u);
  // The query covers an hour, twelve bins of five minutes, but the bins without readings yield no
  // points.
  ASSERT_EQ(series[0].points.size(), 2u);
  ReadingTally first;  // minutes 0..4, two readings each of the minute's number
  for (int m = 0; m < 5; ++m) first.Add(Tally(m, 0, 2));
  // Ten readings, 0 0 1 1 2 2 3 3 4 4: count 10, min 0, max 4, sum 20.
  EXPECT_EQ(series[0].points[0].tally, first);
  EXPECT_EQ(series[0].points[0].endMs, Midnight + 5 * Minute);
  EXPECT_EQ(series[0].points[1].startMs, Midnight + 5 * Minute);
  // A point ends where the next bin would begin, so the end lies just outside the bin.
  EXPECT_EQ(series[0].points[1].endMs, Midnight + 10 * Minute);
}

TEST_F(StoreTest, RetentionOnceADayDeletesExactlyWhatIsOlder) {
  const int64_t now = Midnight + 3000 * Day + 17 * Minute;  // limits fall inside a block
  struct Case {
    int64_t age;
    bool minuteKept;
    bool hourKept;
  };
  const Case cases[] = {
      {HistoryStore::MinutesKeptMs - Minute, true, true},
      {HistoryStore::MinutesKeptMs, true, true},  // the limit itself is kept
      {HistoryStore::MinutesKeptMs + Minute, false, true},
      {HistoryStore::MinutesKeptMs + 3 * Day, false, true},
      {HistoryStore::HoursKeptMs - Hour, false, true},
      {HistoryStore::HoursKeptMs + Hour, false, false},
      {HistoryStore::HoursKeptMs + 400 * Day, false, false},
  };
  const RomCode rom = SensorRom(3);
  now_ = now - 2 * Day;
  {
    auto store = Open();
    for (const Case& c : cases) store->SubmitMinute({{rom, now - c.age, Tally(100, 0, 1)}});
    ASSERT_TRUE(store->WaitIdle(IdleMs));
  }
  now_ = now - Minute;  // the last write of a run that ends a minute before the next
  Open()->SubmitMinute({{SensorRom(4), now - Minute, Tally(100, 0, 1)}});
  now_ = now;
  auto store = Open();
  for (const Case& c : cases) {
    const int64_t at = now - c.age;
    SCOPED_TRACE(c.age / Minute);
    EXPECT_EQ(Stored(*store, rom, at, at).count(at), c.minuteKept ? 1u : 0u);
    const int64_t hour = at / Hour * Hour;
    // An hour whose start is past the limit holds a minute that is not: it stays.
    const bool hourKept = c.hourKept || hour + Hour > now - HistoryStore::HoursKeptMs;
    EXPECT_EQ(Stored(*store, rom, hour - 40 * Day, hour).count(hour), hourKept ? 1u : 0u);
  }
  // The next deletion waits for the next day.
  const int64_t old = now - HistoryStore::MinutesKeptMs - Hour;
  store->SubmitMinute({{rom, old, Tally(5, 0, 1)}});
  ASSERT_TRUE(store->WaitIdle(IdleMs));
  store.reset();
  now_ = now + Day - Minute;
  store = Open();
  EXPECT_EQ(Stored(*store, rom, old, old).count(old), 1u);
  store.reset();
  now_ = now + Day;
  store = Open();
  EXPECT_EQ(Stored(*store, rom, old, old).count(old), 0u);
}

// A wall clock that leaps ahead (a wrong year typed in, a clock without its battery) and
// comes back deletes nothing, whether it leapt while the program ran or before it started.
TEST_F(StoreTest, AClockThatLeapsAheadDeletesNothing) {
  const int64_t now = Midnight + 3000 * Day + 17 * Minute;
  const RomCode rom = SensorRom(3);
  const int64_t ages[] = {Hour, 10 * Day, 30 * Day, 365 * Day, 4 * 365 * Day};
  struct Case {
    const char* label;
    int64_t leap;
    int minutesAhead;  // written while the clock is ahead
    bool atStart;      // the program starts with the clock ahead
  };
  const Case cases[] = {
      {"40 days, a minute", 40 * Day, 1, false},
      {"six years, a minute", 6 * 365 * Day, 1, false},
      {"40 days, two hours", 40 * Day, 120, false},
      {"six years at the start", 6 * 365 * Day, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveStoreFiles(path_);
    now_ = now - Minute;
    {
      auto store = Open();
      for (int64_t age : ages) store->SubmitMinute({{rom, now - age, Tally(100, 0, 1)}});
      store->SubmitMinute({{rom, now - Minute, Tally(100, 0, 1)}});
      ASSERT_TRUE(store->WaitIdle(IdleMs));
    }
    now_ = now + 2 * Day;  // retention is due at the next write
    auto store = Open();   // (a start a little later: it runs then)
    if (c.atStart) store.reset();
    now_ = now + 2 * Day + c.leap;
    if (c.atStart) store = Open();
    for (int m = 0; m < c.minutesAhead; ++m) {
      now_ = now + 2 * Day + c.leap + m * Minute;
      store->SubmitMinute({{rom, now_.load(), Tally(100, 0, 1)}});
      ASSERT_TRUE(store->WaitIdle(IdleMs));
    }
    now_ = now + 2 * Day + Hour;  // set right again
    store->SubmitMinute({{rom, now_.load(), Tally(100, 0, 1)}});
    ASSERT_TRUE(store->WaitIdle(IdleMs));
    for (int64_t age : ages) {
      SCOPED_TRACE(age / Day);
      const int64_t at = now - age;
      const bool minuteKept = age + 2 * Day + Hour <= HistoryStore::MinutesKeptMs + Day;
      if (minuteKept) EXPECT_EQ(Stored(*store, rom, at, at).count(at), 1u);
      const int64_t hour = at / Hour * Hour;
      EXPECT_EQ(Stored(*store, rom, hour - 40 * Day, hour).count(hour), 1u);
    }
  }
}

TEST_F(StoreTest, AFileRemovedOrReplacedWhileRunningIsNoticedAndANewOneTakesTheMinutes) {
  std::string other = dir_.path() + "/other.db";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    RemoveStoreFiles(path_);
    if (replaced) {  // another sound store, with a minute of its own
      path_.swap(other);
      Open()->SubmitMinute(MinuteOfAll(Midnight - Hour));
      path_.swap(other);
    }
    notices_.clear();
    auto store = Open();
    store->SubmitMinute(MinuteOfAll(Midnight));
    ASSERT_TRUE(store->WaitIdle(IdleMs));
    if (replaced) {
      ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
    } else {
      fs::remove(path_);
    }
    for (int64_t m = 1; m < 3; ++m) {
      store->SubmitMinute(MinuteOfAll(Midnight + m * Minute));
      ASSERT_TRUE(store->WaitIdle(IdleMs));
    }
    EXPECT_EQ(notices_, std::vector<std::string>{"Файл истории " + std::string(HistoryFileName) +
                                                 " удалён или заменён, история пишется в новый"});
    const std::map<int64_t, ReadingTally> stored =
        Stored(*store, SensorRom(7), Midnight - Day, Midnight + Day);
    std::vector<int64_t> minutes;
    for (const auto& [start, tally] : stored) minutes.push_back((start - Midnight) / Minute);
    const std::vector<int64_t> expected =
        replaced ? std::vector<int64_t>{-60, 1, 2} : std::vector<int64_t>{1, 2};
    EXPECT_EQ(minutes, expected);
    EXPECT_EQ(store->WriteFailures(), 0u);
    store.reset();
    store = Open();  // and it is the file the next start finds
    EXPECT_EQ(Stored(*store, SensorRom(7), Midnight - Day, Midnight + Day).size(), minutes.size());
  }
}

// The file as another program sees it: its check and its minute rows.
std::string IntegrityOf(const std::string& path, int64_t& hours) {
  sqlite3* db = nullptr;
  std::string result = "unopened";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    // SQLite answers with the single row "ok" when it finds no damage. The text belongs to the
    // statement, so it is copied into result before sqlite3_finalize.
    result = sqlite3_step(check) == SQLITE_ROW
                 ? reinterpret_cast<const char*>(sqlite3_column_text(check, 0))
                 : "no answer";
    sqlite3_finalize(check);
    sqlite3_prepare_v2(db, "SELECT count(DISTINCT hour) FROM minutes", -1, &check, nullptr);
    hours = sqlite3_step(check) == SQLITE_ROW ? sqlite3_column_int64(check, 0) : -1;
    sqlite3_finalize(check);
  }
  // SQLite hands out a connection even when opening fails, so it is closed on both paths.
  sqlite3_close(db);
  return result;
}

TEST_F(StoreTest, KilledWriterLosesAtMostTheMinuteInProgress) {
  // A fixed seed repeats the same counts and delays, though where the kill lands still depends on
  // the machine.
  std::mt19937 random(24);
  int64_t next = Midnight;  // the minute the next child starts with
  std::vector<int64_t> committed;
  for (int round = 0; round < 20; ++round) {
    int output = -1;
    const pid_t child =
        testsupport::Spawn({STORE_WRITER_CHILD, path_, std::to_string(next)}, "", output);
    ASSERT_GT(child, 0);
    // Killed after a few committed minutes, at a moment of the next one's write.
    const int wanted = 1 + static_cast<int>(random() % 3);
    std::string expected;  // "0\n1\n..."
    for (int i = 0; i < wanted; ++i) expected += std::to_string(i) + "\n";
    std::string printed;
    testsupport::ReadUntil(output, expected, testsupport::Deadline(10000), printed);
    // Up to 3 ms, to spread the kills over different points of the child's next write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    testsupport::Reap(child, testsupport::Deadline(10000));
    testsupport::ReadUntil(output, "", testsupport::Deadline(10000), printed);  // all it said
    ::close(output);
    // The child may have finished more minutes than were waited for before the signal reached it,
    // so the lines are counted again after its end.
    const int lines = static_cast<int>(std::count(printed.begin(), printed.end(), '\n'));
    ASSERT_GE(lines, wanted) << printed;
    for (int i = 0; i < lines; ++i) committed.push_back(next + i * Minute);
    // With 3 lines from minute n, minutes n to n + 2 are committed, n + 3 is uncertain and the
    // next child starts at n + 4. The uncertain minute is neither checked nor written again.
    next += (lines + 1) * Minute;  // the minute in progress may or may not be there
    int64_t hours = 0;
    ASSERT_EQ(IntegrityOf(path_, hours), "ok") << "round " << round;
  }
  now_ = next;
  auto store = Open();
  // First, middle and last sensor of the hundred: a minute stored only in part would lack one end
  // or differ there.
  for (int i : {0, 42, 99}) {
    const std::map<int64_t, ReadingTally> stored = Stored(*store, SensorRom(i), Midnight, next);
    for (int64_t minute : committed) {
      const auto found = stored.find(minute);
      ASSERT_NE(found, stored.end()) << "minute " << (minute - Midnight) / Minute;
      EXPECT_EQ(found->second, MinuteOfAll(minute)[i].tally);
    }
  }
  EXPECT_TRUE(notices_.empty());
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so the bytes are flushed and the file closed on return.
void Replace(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// sqlite3, the command, holding a lock on the file in a transaction until released.
class SqliteShell {
 public:
  explicit SqliteShell(const std::string& path) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execlp("sqlite3", "sqlite3", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~SqliteShell() {
    Send(".quit\n");
    ::close(input_);
    ::close(output_);
    if (pid_ > 0) testsupport::Reap(pid_, testsupport::Deadline(10000));
  }
  // Runs sql and waits for the mark it then prints.
  bool Run(const std::string& sql) {
    Send(sql + "\nSELECT 'done';\n");
    std::string said;
    return testsupport::ReadUntil(output_, "done\n", testsupport::Deadline(10000), said);
  }

 private:
  void Send(const std::string& text) { (void)!::write(input_, text.data(), text.size()); }
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

void SetUserVersion(const std::string& path, int version) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
}

// The names in the folder but those of SQLite's own index and journal, which any connection
// may create, check or empty.
std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (!name.ends_with("-shm") && !name.ends_with("-wal")) names.insert(name);
  }
  return names;
}

TEST_F(StoreTest, OnlyDamageIsSetAsideAndAnythingElseIsToldOnceWhileTheMinutesWait) {
  const std::string name = HistoryFileName;
  std::unique_ptr<SqliteShell> shell;  // holds its lock from spoil to mend
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> spoil;
    std::string told;  // empty: damage, set aside
    std::function<void(const std::string& path)> mend;
    bool historyKept;  // the file's earlier minutes are there again once it is usable
  };
  const auto none = [](const std::string&) {};
  const Case cases[] = {
      {"random bytes, with a journal beside",
       [](const std::string& path) {
         std::mt19937 random(7);
         std::string bytes(64 * 1024, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         Replace(path, bytes);
         Replace(path + "-wal", bytes.substr(0, 4096));
       },
       "", none, false},
      {"truncated", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); },
       "", none, false},
      {"random pages",
       [](const std::string& path) {
         std::mt19937 random(11);
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         std::string page(4096, '\0');
         for (int at : {2, 3, 5, 8}) {
           for (char& c : page) c = static_cast<char>(random());
           file.seekp(at * 4096);
           file.write(page.data(), static_cast<std::streamsize>(page.size()));
         }
       },
       "", none, false},
      {"a newer schema", [](const std::string& path) { SetUserVersion(path, 99); },
       name + " записан более новой версией Gradovik",
       [](const std::string& path) { SetUserVersion(path, 1); }, true},
      {"locked by sqlite3",
       [&](const std::string& path) {
         shell = std::make_unique<SqliteShell>(path);
         ASSERT_TRUE(shell->Run("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;"));
       },
       name + " — занят другой программой",
       [&](const std::string&) {
         ASSERT_TRUE(shell->Run("COMMIT;"));
         shell.reset();
       },
       true},
      {"a directory",
       [](const std::string& path) {
         RemoveStoreFiles(path);
         fs::create_directory(path);
       },
       name + " — не файл", [](const std::string& path) { fs::remove(path); }, false},
      {"a FIFO",
       [](const std::string& path) {
         RemoveStoreFiles(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       name + " — не файл", [](const std::string& path) { fs::remove(path); }, false},
      {"missing, a journal of another file beside",
       [](const std::string& path) {
         RemoveStoreFiles(path);
         Replace(path + "-wal", std::string(4096, 'w'));
       },
       "рядом с " + name + " остался журнал другого файла",
       [](const std::string& path) { fs::remove(path + "-wal"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    notices_.clear();
    {
      auto store = Open();
      for (int64_t m = 0; m < 120; ++m) {
        store->SubmitMinute(MinuteOfAll(Midnight + m * Minute));
        ASSERT_TRUE(store->WaitIdle(IdleMs));
      }
    }
    c.spoil(path_);
    const std::set<std::string> spoiltNames = FolderNames(dir_.path());
    const std::string spoilt = fs::is_regular_file(path_) ? Contents(path_) : "";
    const bool withJournal = fs::exists(path_ + "-wal");
    auto store = Open(200);
    for (int64_t m = 0; m < 3; ++m) {
      store->SubmitMinute(MinuteOfAll(Midnight + Day + m * Minute));
      ASSERT_TRUE(store->WaitIdle(IdleMs));
    }
    if (c.told.empty()) {
      // The damaged file and its journal, renamed together and as they were.
      ASSERT_EQ(notices_.size(), 1u);
      std::string aside;
      for (const std::string& file : FolderNames(dir_.path())) {
        if (file.starts_with(name + ".bad-")) aside = file;
      }
      ASSERT_FALSE(aside.empty());
      EXPECT_TRUE(Contents(dir_.path() + "/" + aside) == spoilt);
      EXPECT_EQ(notices_[0], "Файл истории испорчен, он сохранён как " + aside + " и начат новый");
      if (withJournal) EXPECT_TRUE(fs::exists(dir_.path() + "/" + aside + "-wal"));
      EXPECT_EQ(store->WriteFailures(), 0u);
    } else {
      // Left as it was, told once, the minutes waiting.
      EXPECT_EQ(notices_, std::vector<std::string>{"История не сохраняется: " + c.told});
      EXPECT_EQ(FolderNames(dir_.path()), spoiltNames);
      EXPECT_EQ(store->WriteFailures(), 3u);
      EXPECT_TRUE(Stored(*store, SensorRom(5), Midnight, Midnight + 2 * Day).empty());
      c.mend(path_);
      store->SubmitMinute(MinuteOfAll(Midnight + Day + 3 * Minute));
      ASSERT_TRUE(store->WaitIdle(IdleMs));
      ASSERT_EQ(notices_.size(), 2u);
      EXPECT_EQ(notices_[1], "История снова сохраняется в " + name);
    }
    const std::map<int64_t, ReadingTally> stored =
        Stored(*store, SensorRom(5), Midnight, Midnight + 2 * Day);
    const size_t waited = c.told.empty() ? 3 : 4;
    EXPECT_EQ(stored.size(), (c.historyKept ? 120 : 0) + waited);
    EXPECT_EQ(stored.rbegin()->second,
              MinuteOfAll(Midnight + Day + (waited - 1) * Minute)[5].tally);
  }
}

// Waits up to 10 s for the file a process at the other side makes.
bool WaitForFile(const std::string& path) {
  const auto deadline = testsupport::Deadline(10000);
  while (!fs::exists(path)) {
    if (testsupport::TestClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the superuser is exempt from, met by the service's own user: a sound file it may not
// open is no damage; it stays where it is, the minutes wait in memory and go in once the
// file can be used.
TEST_F(StoreTest, AFileTheUserMayNotUseIsLeftAloneAndTakesTheMinutesOnceItCan) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to make a file another user may not use";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  struct Case {
    const char* label;
    std::function<void(const std::string&folder)> spoil, mend;
    const char* cause;
  };
  const auto handAll = [](const std::string& folder) {
    testsupport::HandToOrdinaryUser(folder);
    for (const auto& entry : fs::directory_iterator(folder))
      testsupport::HandToOrdinaryUser(entry.path());
  };
  const Case cases[] = {
      {"the superuser's, 0600",
       [&](const std::string& folder) {
         testsupport::HandToOrdinaryUser(folder);
         ASSERT_EQ(::chmod((folder + "/" + HistoryFileName).c_str(), 0600), 0);
       },
       handAll, "нет прав доступа"},
      {"in a folder the user may not write",
       [&](const std::string& folder) {
         for (const auto& entry : fs::directory_iterator(folder))
           testsupport::HandToOrdinaryUser(entry.path());
         fs::remove(folder + "/" + HistoryFileName + "-wal");
         fs::remove(folder + "/" + HistoryFileName + "-shm");
       },
       handAll, "только для чтения"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = dir_.path() + "/store";
    fs::remove_all(folder);
    fs::create_directory(folder);
    path_ = folder + "/" + HistoryFileName;
    {
      auto store = Open();
      for (int64_t m = 0; m < 5; ++m) {
        store->SubmitMinute(MinuteOfAll(Midnight + m * Minute));
        ASSERT_TRUE(store->WaitIdle(IdleMs));
      }
    }
    c.spoil(folder);
    const std::string signals = dir_.path() + "/signals";  // where the child may write
    fs::remove_all(signals);
    fs::create_directory(signals);
    testsupport::HandToOrdinaryUser(signals);
    const std::string told = signals + "/told", mended = signals + "/mended";
    // Forked while the test has no thread of its own, so that the child may start the
    // store's.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      _exit(!testsupport::BecomeOrdinaryUser() ? 125 : [&] {
        notices_.clear();
        auto store = Open(200);
        for (int64_t m = 0; m < 2; ++m) {
          store->SubmitMinute(MinuteOfAll(Midnight + Day + m * Minute));
          if (!store->WaitIdle(IdleMs)) return 2;
        }
        const std::string expected =
            "История не сохраняется: " + std::string(HistoryFileName) + " — " + c.cause;
        if (notices_ != std::vector<std::string>{expected}) {
          for (const std::string& line : notices_) std::fprintf(stderr, "told: %s\n", line.c_str());
          return 3;
        }
        if (store->WriteFailures() != 2 || !fs::exists(path_)) return 4;
        Replace(told, "");
        if (!WaitForFile(mended)) return 5;
        store->SubmitMinute(MinuteOfAll(Midnight + Day + 2 * Minute));
        if (!store->WaitIdle(IdleMs)) return 6;
        if (notices_.size() != 2) return 7;
        const auto stored = Stored(*store, SensorRom(5), Midnight, Midnight + 2 * Day);
        return stored.size() == 5 + 3 ? 0 : 8;
      }());
    }
    const bool wasTold = WaitForFile(told);
    if (wasTold) c.mend(folder);
    Replace(mended, "");
    const int status = testsupport::Reap(child, testsupport::Deadline(20000));
    EXPECT_TRUE(wasTold);
    EXPECT_EQ(status, 0);
  }
}

// Something that keeps the next write from the disk, and its end.
struct Blocker {
  virtual ~Blocker() = default;
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, and
  // the test itself runs on.
  virtual void Block() = 0;
  virtual void Release() = 0;
};

// Another connection holding the write lock.
struct OtherWriter : Blocker {
  explicit OtherWriter(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~OtherWriter() override { sqlite3_close(db); }
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and block
  // nobody.
  void Block() override { ASSERT_EQ(Run("BEGIN IMMEDIATE"), SQLITE_OK); }
  void Release() override { ASSERT_EQ(Run("COMMIT"), SQLITE_OK); }
  int Run(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

// A full disk: a small tmpfs filled up where one can be mounted, the process's file size
// limit elsewhere.
struct FullDisk : Blocker {
  explicit FullDisk(const std::string& folder) : filler(folder + "/filler") {
    // Mounting needs privileges, and failure simply selects the file size limit. A mount hides
    // what the folder held, so it has to come before any store file is made there. SIGXFSZ is
    // ignored because it would otherwise end the process where a write should just fail.
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") == 0;
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &normal);
  }
  ~FullDisk() override {
    // A test that stops early may leave the disk blocked, and the size limit would then stay on
    // for the whole process. Release can be repeated without harm.
    Release();
    // MNT_DETACH unmounts even if some file in the folder is still open.
    if (mounted) ::umount2(filler.parent_path().c_str(), MNT_DETACH);
  }
  void Block() override {
    if (!mounted) {
      rlimit limit = normal;
      // Only the soft limit is lowered, so Release can raise it again without privileges.
      limit.rlim_cur = 4096;  // no write past the first page of any file
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
      return;
    }
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    // A write that finds no room for the whole block may store part of it; the loop ends when
    // nothing more goes in.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Smaller pieces take up the rest, so that not even a small write of the store finds room.
    const std::string page(512, 'x');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  void Release() override {
    if (mounted) {
      fs::remove(filler);
    } else {
      ::setrlimit(RLIMIT_FSIZE, &normal);
    }
  }
  fs::path filler;
  bool mounted = false;
  rlimit normal{};
};

TEST_F(StoreTest, MinuteThatCannotBeWrittenIsCountedAndWrittenWithTheNext) {
  const std::string folder = dir_.path() + "/disk";
  for (const char* blocker : {"busy", "full disk"}) {
    SCOPED_TRACE(blocker);
    fs::remove_all(folder);
    fs::create_directory(folder);
    const bool busy = std::string(blocker) == "busy";
    std::unique_ptr<Blocker> block;
    if (!busy) block = std::make_unique<FullDisk>(folder);  // mounted before the store opens
    path_ = folder + "/" + HistoryFileName;
    notices_.clear();
    auto store = Open(200);
    if (busy) block = std::make_unique<OtherWriter>(path_);
    for (int64_t m = 0; m < 3; ++m) {
      if (m == 1) block->Block();
      store->SubmitMinute(MinuteOfAll(Midnight + m * Minute));
      ASSERT_TRUE(store->WaitIdle(IdleMs));
      EXPECT_EQ(store->WriteFailures(), m == 0 ? 0u : 1u);
      if (m == 1) block->Release();
    }
    // The minute that could not be written went in with the next.
    const std::map<int64_t, ReadingTally> stored =
        Stored(*store, SensorRom(9), Midnight, Midnight + Hour);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored.begin()->first, Midnight);
    for (int64_t m = 0; m < 3; ++m) {
      EXPECT_EQ(stored.at(Midnight + m * Minute), MinuteOfAll(Midnight + m * Minute)[9].tally);
    }
    EXPECT_TRUE(notices_.empty()) << notices_[0];
    store.reset();
  }
}

TEST_F(StoreTest, FullQueueDropsTheMinuteAndCountsIt) {
  HistoryStoreOptions options{path_, {}, [this] { return now_.load(); }};
  options.queueLimit = 2;
  options.busyTimeoutMs = 300;
  OtherWriter other(path_);  // made before the store: the store waits for it at its start
  // The journal mode is kept in the file, so the store finds it already in WAL mode, where a held
  // write lock does not keep readers out.
  ASSERT_EQ(other.Run("PRAGMA journal_mode=WAL"), SQLITE_OK);
  other.Block();
  // Built directly because Open would wait for idle, which the held lock prevents.
  HistoryStore store(options);
  for (int64_t m = 0; m < 6; ++m) store.SubmitMinute(MinuteOfAll(Midnight + m * Minute));
  // The writer holds at most one minute beside the queue's two.
  EXPECT_GE(store.WriteFailures(), 3u);
  // The lock has to go first, or the store could not finish the minutes it still holds.
  other.Release();
  EXPECT_TRUE(store.WaitIdle(IdleMs));
}

}  // namespace
