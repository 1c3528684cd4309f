/*
 * Runs HistoryStore against real SQLite files and checks what comes back, mostly after the store
 * has been closed and opened again. Tests submit minute rows, wait for the store to go idle, and
 * query tallies to compare with a reference built alongside or recomputed by MinuteOfAll. The
 * clock is now_, which a test sets before opening a store to make rows old enough for deletion.
 * Other tests kill a writing process, spoil the file between two openings, or hold up writes
 * through a Blocker. WaitIdle has to come before reading results or notices_, because the store
 * works on its own thread.
 */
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
#include <string>
#include <thread>

#include "store/history_store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace storetest;

namespace {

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
  // The rows are written two days before the moment their ages are counted from, so a deletion is
  // due again when the store is reopened at now.
  now_ = now - 2 * Day;
  {
    auto store = Open();
    for (const Case& c : cases) store->SubmitMinute({{rom, now - c.age, Tally(100, 0, 1)}});
    ASSERT_TRUE(store->WaitIdle(IdleMs));
  }
  now_ = now;
  auto store = Open();
  for (const Case& c : cases) {
    const int64_t at = now - c.age;
    SCOPED_TRACE(c.age / Minute);
    // A range of a single instant picks the minute tier and matches only a row that starts exactly
    // there.
    EXPECT_EQ(Stored(*store, rom, at, at).count(at), c.minuteKept ? 1u : 0u);
    // Hours are stored by their start, which can lie up to 59 minutes before the row's own minute.
    const int64_t hour = at / Hour * Hour;
    // An hour whose start is past the limit holds a minute that is not: it stays.
    const bool hourKept = c.hourKept || hour + Hour > now - HistoryStore::HoursKeptMs;
    // Reaching 40 days back makes the span long enough to be answered in hours; only the entry for
    // this hour is looked at.
    EXPECT_EQ(Stored(*store, rom, hour - 40 * Day, hour).count(hour), hourKept ? 1u : 0u);
  }
  // The next deletion waits for the next day.
  const int64_t old = now - HistoryStore::MinutesKeptMs - Hour;
  // Already an hour past the limit when submitted, but this store did its deletion on opening, so
  // the row stays for now.
  store->SubmitMinute({{rom, old, Tally(5, 0, 1)}});
  ASSERT_TRUE(store->WaitIdle(IdleMs));
  store.reset();
  // now is 00:17 UTC, so this is 00:16 on the following date. The row must survive it: the day
  // between deletions is a full 24 hours, not a change of date.
  now_ = now + Day - Minute;
  store = Open();
  EXPECT_EQ(Stored(*store, rom, old, old).count(old), 1u);
  store.reset();
  // Exactly 24 hours after the last deletion, the next one is due.
  now_ = now + Day;
  store = Open();
  EXPECT_EQ(Stored(*store, rom, old, old).count(old), 0u);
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

TEST_F(StoreTest, BadFileIsSetAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    // Called while no store has the file open.
    std::function<void(const std::string& path)> spoil;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& path) {
         std::mt19937 random(7);
         std::string bytes(64 * 1024, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         Replace(path, bytes);
       }},
      {"cut in half",
       [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); }},
      {"a later schema",
       [](const std::string& path) {
         sqlite3* db = nullptr;
         sqlite3_open(path.c_str(), &db);
         // The database stays sound in every other way, so the version number alone has to make
         // the store refuse it.
         sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
         // Closing the last connection moves anything left in a write-ahead log into the main
         // file, the one compared later.
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files set aside in the case before would otherwise be counted in this one.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    notices_.clear();
    {
      auto store = Open();
      for (int64_t m = 0; m < 120; ++m) {
        store->SubmitMinute(MinuteOfAll(Midnight + m * Minute));
        ASSERT_TRUE(store->WaitIdle(IdleMs));
      }
    }
    c.spoil(path_);
    // Taken before the store reopens, to show that the spoilt file is moved aside byte for byte
    // and not repaired or emptied.
    const std::string spoilt = Contents(path_);
    auto store = Open();
    ASSERT_EQ(notices_.size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      // A write-ahead log may be set aside along with its database; only the database itself is
      // counted.
      if (name.starts_with(std::string(HistoryFileName) + ".bad-") && !name.ends_with("-wal"))
        aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(notices_[0].find(aside[0].filename().string()), std::string::npos) << notices_[0];
    EXPECT_EQ(Contents(aside[0]), spoilt);
    // The new file is empty and takes minutes.
    EXPECT_TRUE(Stored(*store, SensorRom(0), Midnight, Midnight + Day).empty());
    store->SubmitMinute(MinuteOfAll(Midnight + Day));
    ASSERT_TRUE(store->WaitIdle(IdleMs));
    // One point over both days: the new minute is there and nothing of the 120 earlier ones came
    // along.
    EXPECT_EQ(Stored(*store, SensorRom(5), Midnight, Midnight + 2 * Day).size(), 1u);
    EXPECT_EQ(store->WriteFailures(), 0u);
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

TEST_F(StoreTest, MinuteThatCannotBeWrittenIsSkippedCountedAndTheNextWritten) {
  const std::string folder = dir_.path() + "/disk";
  for (const char* blocker : {"busy", "full disk"}) {
    SCOPED_TRACE(blocker);
    fs::remove_all(folder);
    fs::create_directory(folder);
    const bool busy = std::string(blocker) == "busy";
    // Declared before the store, so on an early exit the store closes its files before the blocker
    // goes away.
    std::unique_ptr<Blocker> block;
    if (!busy) block = std::make_unique<FullDisk>(folder);  // mounted before the store opens
    path_ = folder + "/" + HistoryFileName;
    notices_.clear();
    // A short busy timeout lets the blocked write give up long before WaitIdle runs out.
    auto store = Open(200);
    if (busy) block = std::make_unique<OtherWriter>(path_);
    for (int64_t m = 0; m < 3; ++m) {
      if (m == 1) block->Block();
      store->SubmitMinute(MinuteOfAll(Midnight + m * Minute));
      ASSERT_TRUE(store->WaitIdle(IdleMs));
      // The count stays at 1 after the third minute: the lost one is not tried again, and its
      // failure does not spoil the next.
      EXPECT_EQ(store->WriteFailures(), m == 0 ? 0u : 1u);
      if (m == 1) block->Release();
    }
    const std::map<int64_t, ReadingTally> stored =
        Stored(*store, SensorRom(9), Midnight, Midnight + Hour);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.begin()->first, Midnight);
    EXPECT_EQ(stored.rbegin()->first, Midnight + 2 * Minute);
    EXPECT_EQ(stored.rbegin()->second, MinuteOfAll(Midnight + 2 * Minute)[9].tally);
    // Lost minutes are counted but not reported as notices. The message is built only on failure,
    // so notices_[0] is not touched while the list is empty.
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
