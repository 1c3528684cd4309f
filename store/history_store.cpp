#include "store/history_store.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "onewire/clock.h"
#include "store/sqlite_handle.h"
#include "store/stats_block.h"

namespace {

// The file's form. A row holds one block: the tallies of one sensor over an hour (of its
// minutes) or over a day (of its hours), so that a chart of 100 sensors over a month reads
// 72 000 rows rather than 4.3 million. `hour` and `day` count from the epoch (UTC), `rom` is
// the ROM code as a little-endian signed 64-bit number.
constexpr const char* Schema =
    "CREATE TABLE IF NOT EXISTS minutes(hour INTEGER NOT NULL, rom INTEGER NOT NULL,"
    " tallies BLOB NOT NULL, PRIMARY KEY(hour, rom)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS hours(day INTEGER NOT NULL, rom INTEGER NOT NULL,"
    " tallies BLOB NOT NULL, PRIMARY KEY(day, rom)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS facts(name TEXT PRIMARY KEY, value INTEGER NOT NULL)"
    " WITHOUT ROWID;";

// facts: the import takes the readings before `import_before` (where the readings of the run
// that made the file began); `import_cursor` is how far back it has come (0: done);
// `retained_at` is the last deletion of old rows, `written_at` the wall clock's time at the
// last write.
constexpr const char* ImportBefore = "import_before";
constexpr const char* ImportCursor = "import_cursor";
constexpr const char* RetainedAt = "retained_at";
constexpr const char* WrittenAt = "written_at";

constexpr int64_t LogStampMs = 1000;  // the log's time stamps are whole seconds

constexpr int CacheKiB = 1024;  // per connection: the page cache does not grow with the file

struct Tier {
  int64_t slotMs;
  int slots;
  int64_t keptMs;
  const char* load;
  const char* save;
  const char* range;
  const char* dropBefore;
  const char* blockAt;
  const char* drop;
  const char* newest;
  const char* ofRom;
  const char* dropRom;
  // For minutes this is 60 slots of a minute, one hour; for hours it is 24 slots, one day.
  int64_t BlockMs() const { return slotMs * slots; }
};

constexpr Tier MinuteTier{
    HistoryStore::MinuteMs,
    60,
    HistoryStore::MinutesKeptMs,
    "SELECT tallies FROM minutes WHERE hour = ?1 AND rom = ?2",
    "INSERT OR REPLACE INTO minutes(hour, rom, tallies) VALUES(?1, ?2, ?3)",
    "SELECT hour, rom, tallies FROM minutes WHERE hour BETWEEN ?1 AND ?2",
    "DELETE FROM minutes WHERE hour < ?1",
    "SELECT hour, rom, tallies FROM minutes WHERE hour = ?1",
    "DELETE FROM minutes WHERE hour = ?1 AND rom = ?2",
    "SELECT max(hour) FROM minutes WHERE hour <= ?1",
    "SELECT hour, rom, tallies FROM minutes WHERE rom = ?1",
    "DELETE FROM minutes WHERE rom = ?1",
};
constexpr Tier HourTier{
    HistoryStore::HourMs,
    24,
    HistoryStore::HoursKeptMs,
    "SELECT tallies FROM hours WHERE day = ?1 AND rom = ?2",
    "INSERT OR REPLACE INTO hours(day, rom, tallies) VALUES(?1, ?2, ?3)",
    "SELECT day, rom, tallies FROM hours WHERE day BETWEEN ?1 AND ?2",
    "DELETE FROM hours WHERE day < ?1",
    "SELECT day, rom, tallies FROM hours WHERE day = ?1",
    "DELETE FROM hours WHERE day = ?1 AND rom = ?2",
    "SELECT max(day) FROM hours WHERE day <= ?1",
    "SELECT day, rom, tallies FROM hours WHERE rom = ?1",
    "DELETE FROM hours WHERE rom = ?1",
};

// Rounds towards minus infinity where C++ division rounds towards zero: -1 by 1000 gives quotient
// 0, and as 0 > -1 the result is -1. Times before the epoch thus fall in the right block. unit
// must be positive.
int64_t FloorDiv(int64_t value, int64_t unit) {
  const int64_t quotient = value / unit;
  return quotient * unit > value ? quotient - 1 : quotient;
}

// The time since boot, a suspension included, which no one sets.
int64_t BootClockMs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// SQLite's extended codes carry the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xFF
// is 11, SQLITE_CORRUPT.
bool IsDamage(int result) {
  const int primary = result & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// lstat does not follow links, so a dangling link also counts as a name already taken.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// stat follows links, so a link to a regular file passes. A failing stat counts as missing and
// leaves the verdict to the opening itself.
bool IsRegularOrMissing(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// "<path>.bad-<yyyy-mm-dd>", with "-2", "-3"... when that day has one already.
std::string AsideName(const std::string& path, int64_t nowMs) {
  // The date in the name is the local one, whereas the blocks in the file count in UTC.
  const std::time_t seconds = nowMs / 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  const std::string base = path + ".bad-" + date;
  std::string name = base;
  // The first copy of a day has no number, the second gets \"-2\". The bound on n keeps the search
  // finite.
  for (int n = 2; Exists(name) && n < 1000; ++n) name = base + "-" + std::to_string(n);
  return name;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Statements of one tier on one connection, prepared once.
struct TierStatements {
  SqliteStatement load, save, range, dropBefore, blockAt, drop, newest, ofRom, dropRom;

  int Prepare(const SqliteConnection& db, const Tier& tier) {
    for (auto [statement, sql] : {std::pair{&load, tier.load},
                                  {&save, tier.save},
                                  {&range, tier.range},
                                  {&dropBefore, tier.dropBefore},
                                  {&blockAt, tier.blockAt},
                                  {&drop, tier.drop},
                                  {&newest, tier.newest},
                                  {&ofRom, tier.ofRom},
                                  {&dropRom, tier.dropRom}}) {
      const int result = statement->Prepare(db, sql);
      if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
  }
};

// A connection that closes leaves the journal where it is: the name may by then lead to
// another file, whose journal it would delete, and a damaged file's journal is set aside
// with it.
void KeepJournalAtClose(SqliteConnection& db) {
  int persist = 1;
  sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

}  // namespace

// What the store's threads use: shared by them and the store, so that threads let go at
// the end of the program hold it until they have ended.
struct HistoryStore::Core {
  explicit Core(HistoryStoreOptions options) : options_(std::move(options)) {}

  void SubmitMinute(std::vector<StoredRow> rows);
  void MoveSeries(const RomCode& from, const RomCode& to);
  bool QuerySeries(int64_t fromMs, int64_t toMs, int64_t binMs, SeriesDone done);
  void StartImport(ImportReader reader, std::function<int64_t()> sourceSize);
  bool ImportPending();
  bool WaitIdle(int timeoutMs);
  bool FinishWithin(int timeoutMs);
  void LetGo();
  void RunWriter();
  void RunReader();
  // A notice or a query's answer, unless the store has been let go.
  void Tell(const std::function<void()>& tell);
  // The settings of every connection: the cache bound, and the wait for a busy file, which
  // ends at once, as every statement under way does, once the store is let go; the reader's
  // statements end already when the store is asked to finish.
  int Configure(SqliteConnection& db, bool reader);
  static int BusyWait(void* core, int tries);
  static int GivenUp(void* core);
  static int Stopped(void* core);

  struct Query {
    int64_t fromMs, toMs, binMs;
    SeriesDone done;
  };

  HistoryStoreOptions options_;
  std::atomic<uint64_t> writeFailures_{0};
  std::atomic<int> importPercent_{-1};
  std::atomic<uint64_t> generation_{0};  // raised when the file was replaced by a new one
  std::atomic<bool> givenUp_{false};     // let go: waits and statements end at once
  std::atomic<bool> stopped_{false};     // asked to finish: a query's answer is of no use
  int64_t startMs_ = 0;                  // the readings handed over come from here on

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::vector<StoredRow>> minutes_;
  ImportReader importReader_;
  std::function<int64_t()> importSize_;
  bool importPending_ = false;
  bool writerBusy_ = true;  // opening counts as busy
  bool ready_ = false;      // the file has been opened (or found unusable) once
  bool stopping_ = false;
  bool writerEnded_ = false;
  bool readerEnded_ = false;
  bool suspect_ = false;  // a query met damage: the writer checks the file
  bool queryRunning_ = false;
  std::deque<std::pair<RomCode, RomCode>> movesAsked_;
  bool moveRunning_ = false;
  std::deque<Query> queries_;

  std::mutex tellMutex_;  // held while a notice or an answer is told
  bool letGo_ = false;
};

// The writer thread's connection and all that changes the file.
class HistoryStore::Writer {
 public:
  // The log stamps whole seconds: a reading of this run taken in the second the store began
  // is stamped before its start. The log's readings end with the second before, and that
  // second's readings are the feed's.
  explicit Writer(Core& store)
      : store_(store),
        options_(store.options_),
        submittedUntil_(FloorDiv(store.startMs_, LogStampMs) * LogStampMs) {}
  ~Writer() { CloseEmptyingJournal(); }

  bool IsOpen() const { return db_.IsOpen(); }

  // Opens the file. Only damage sets it aside (and starts a new one); a file that cannot be
  // opened for any other cause stays as it is, told once, and is tried again later.
  void Open() {
    const std::string name = FileNameOf(options_.path);
    if (!IsRegularOrMissing(options_.path)) return Unusable(name + " — не файл");
    if (!Exists(options_.path) && JournalLeft()) {
      return Unusable("рядом с " + name + " остался журнал другого файла");
    }
    const int result = OpenChecked();
    if (result == SQLITE_OK) return Usable();
    const std::string cause = CauseOf(result);
    db_.Close();
    if (result == NewerSchema) return Unusable(name + " записан более новой версией Gradovik");
    if (!IsDamage(result)) return Unusable(name + " — " + cause);
    if (SetAside() && OpenChecked() == SQLITE_OK) return Usable();
    db_.Close();
  }

  // A failed call: a damaged file is set aside and a new one started.
  void AfterFailure(int result) {
    if (!IsDamage(result)) return;
    db_.Close();
    if (SetAside() && OpenChecked() == SQLITE_OK) return Usable();
    db_.Close();
  }

  // The reader met damage: the writer looks for itself.
  void Recheck() {
    // A check that passes, or that finds the file busy, changes nothing, because AfterFailure acts
    // on damage codes alone.
    if (IsOpen()) AfterFailure(QuickCheck());
  }

  // Writes this minute and those that could not be written before, oldest first; false
  // when this one could not be written now (it is kept for the next try).
  bool WriteMinute(std::vector<StoredRow> rows) {
    for (const StoredRow& row : rows)
      submittedUntil_ = std::max(submittedUntil_, row.minuteMs + MinuteMs);
    backlog_.push_back(std::move(rows));
    if (backlog_.size() > BacklogMinutes) backlog_.pop_front();  // counted when it was due
    if (IsOpen() && !StillTheOpenedFile()) FileGone();
    if (!IsOpen()) Open();
    while (IsOpen() && !backlog_.empty() && WriteRows(backlog_.front())) backlog_.pop_front();
    WriteMoves();
    return backlog_.empty();
  }

  // The rows of from become to's; minutes not written yet go to to as well. A move the file
  // cannot take now is tried again with the next minute.
  void Move(const RomCode& from, const RomCode& to) {
    for (auto& minute : backlog_) {
      for (StoredRow& row : minute) {
        if (row.rom == from) row.rom = to;
      }
    }
    moves_.emplace_back(from, to);
    WriteMoves();
  }

  void WriteMoves() {
    if (moves_.empty()) return;
    if (IsOpen() && !StillTheOpenedFile()) FileGone();
    if (!IsOpen()) Open();
    while (IsOpen() && !moves_.empty() && InTransaction([&] {
             return MoveRows(RomNumber(moves_.front().first), RomNumber(moves_.front().second));
           }))
      moves_.pop_front();
  }

  // A new file was started since the last call: the import is to be made into it.
  bool TakeNewFile() { return std::exchange(newFile_, false); }

  // The log's readings of the time between the file's newest minute and this run's first,
  // lost when the last run ended without writing them (a kill, a power cut), still to be
  // taken.
  bool CatchingUp() const { return catchUp_.active && IsOpen(); }

  // One stretch of that; false when it could not be written (tried again later).
  bool CatchUpSlice(const ImportReader& reader, int64_t size) {
    if (catchUp_.cursor < 0) catchUp_.cursor = size;
    readings_.clear();
    const int64_t next = reader(std::min(catchUp_.cursor, size), readings_);
    if (next < 0 || next >= catchUp_.cursor) {
      catchUp_.active = false;
      return true;
    }
    const bool written =
        InTransaction([&] { return WriteImported(catchUp_.fromMs, catchUp_.beforeMs); });
    if (!written) return false;
    const bool reachedOlder = std::none_of(readings_.begin(), readings_.end(),
                                           [&](auto& r) { return r.timeMs >= catchUp_.fromMs; });
    catchUp_.cursor = next;
    if (next == 0 || reachedOlder) catchUp_.active = false;
    return true;
  }

  // One stretch of the import; false when it could not be written (tried again later).
  bool ImportSlice(const ImportReader& reader, int64_t size, bool& done) {
    done = false;
    if (!IsOpen()) return false;
    const int64_t cursor = Fact(ImportCursor).value_or(size);
    const int64_t before = Fact(ImportBefore).value_or(0);
    if (cursor <= 0) {
      done = true;
      return true;
    }
    if (store_.importPercent_.load(std::memory_order_relaxed) < 0)
      store_.importPercent_.store(
          static_cast<int>((size - std::min(cursor, size)) * 100 / std::max<int64_t>(size, 1)),
          std::memory_order_relaxed);
    readings_.clear();
    const int64_t next = reader(std::min(cursor, size), readings_);
    if (next < 0 || next >= cursor) {  // unreadable, or no step back: nothing more to take
      done = true;
      return true;
    }
    const bool written = InTransaction([&] {
      const int result = WriteImported(INT64_MIN, before);
      return result != SQLITE_OK ? result : SetFact(ImportCursor, next);
    });
    if (written) {
      done = next == 0;
      store_.importPercent_.store(
          static_cast<int>((size - next) * 100 / std::max<int64_t>(size, 1)),
          std::memory_order_relaxed);
    }
    return written;
  }

  // Deletes what is older than each tier keeps, once a day, by a clock it can trust: not
  // while the wall clock has leapt more than a day past the last write (a wrong year, a
  // clock without its battery), and never past what the file's own newest rows allow.
  void RetainIfDue() {
    if (!IsOpen()) return;
    const int64_t now = options_.nowMs();
    if (ClockLeapt(now)) return;
    const std::optional<int64_t> last = Fact(RetainedAt);
    if (last && now - *last < DayMs && now >= *last) return;
    InTransaction([&] {
      for (const Tier* tier : {&MinuteTier, &HourTier}) {
        const std::optional<int64_t> newest = NewestBlock(*tier, now);
        if (!newest) continue;
        const int64_t newestEnd = (*newest + 1) * tier->BlockMs();
        const int result = DropOlder(*tier, std::min(now, newestEnd) - tier->keptMs);
        if (result != SQLITE_OK) return result;
      }
      return SetFact(RetainedAt, now);
    });
  }

 private:
  static constexpr int NewerSchema = -1;  // beside SQLite's own result codes
  static constexpr size_t BacklogMinutes = 24 * 60;

  struct CatchUp {
    bool active = false;
    int64_t fromMs = 0;
    int64_t beforeMs = 0;
    int64_t cursor = -1;  // the log's position reached; -1 before the first stretch
  };

  void Tell(const std::string& line) {
    if (options_.notice) store_.Tell([&] { options_.notice(line); });
  }

  // One line per cause, not one per try.
  void Unusable(const std::string& cause) {
    const std::string line = "История не сохраняется: " + cause;
    if (line != toldUnusable_) Tell(line);
    toldUnusable_ = line;
  }

  void Usable() {
    if (!toldUnusable_.empty()) Tell("История снова сохраняется в " + FileNameOf(options_.path));
    toldUnusable_.clear();
  }

  // The cause in the user's words: what stops the program is rarely the file itself.
  std::string CauseOf(int result) const {
    const int error = db_.SystemErrno();
    switch (result & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return "занят другой программой";
      case SQLITE_READONLY:
        return "только для чтения";
      case SQLITE_FULL:
        return "диск заполнен";
      default:
        break;
    }
    if (error == EACCES || error == EPERM) return "нет прав доступа";
    if (error == EROFS) return "только для чтения";
    if (error == ENOSPC || error == EDQUOT) return "диск заполнен";
    return error != 0 ? std::strerror(error) : sqlite3_errstr(result);
  }

  // A journal beside a missing file belongs to another: a new file must not meet it. An
  // empty one holds nothing.
  bool JournalLeft() const {
    return FileSize(options_.path + "-wal") > 0 || FileSize(options_.path + "-journal") > 0;
  }

  // The name still leads to the file that was opened (it is not removed or replaced).
  bool StillTheOpenedFile() const {
    struct stat info {};
    return ::stat(options_.path.c_str(), &info) == 0 && info.st_dev == opened_.st_dev &&
           info.st_ino == opened_.st_ino;
  }

  // The file was removed or replaced under the program: the minutes go on into what is at
  // the name now (a new file when nothing is).
  void FileGone() {
    CloseEmptyingJournal();
    store_.generation_.fetch_add(1, std::memory_order_release);  // the reader lets go too
    Tell("Файл истории " + FileNameOf(options_.path) + " удалён или заменён, история пишется в " +
         "новый");
  }

  // The journal is written into the file it belongs to and emptied before the connection
  // goes: whatever is put at the name later never meets its pages.
  void CloseEmptyingJournal() {
    if (IsOpen()) db_.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
    db_.Close();
  }

  // Where a leap is judged from: the wall clock's time at the write before, and within this
  // run how far it has gone ahead of the steady clock since the file was opened.
  bool ClockLeapt(int64_t now) const {
    if (previousWriteMs_ && now - *previousWriteMs_ > DayMs) return true;
    if (!runOffsetMs_) return false;
    return (now - options_.steadyMs()) - *runOffsetMs_ > DayMs;
  }

  void NoteWrite(int64_t now) {
    previousWriteMs_ = lastWriteMs_;
    lastWriteMs_ = now;
  }

  // Number of the block that holds a time: 25 620 000 ms (07:07 on the first day) is in
  // minute-tier block 7.
  static int64_t Block(const Tier& tier, int64_t timeMs) {
    return FloorDiv(timeMs, tier.BlockMs());
  }
  // Position within the block, from 0 to slots - 1: 25 620 000 - 7 * 3 600 000 = 420 000 ms, which
  // is minute slot 7. Block rounds down, so the difference is not negative.
  static int Slot(const Tier& tier, int64_t timeMs) {
    return static_cast<int>((timeMs - Block(tier, timeMs) * tier.BlockMs()) / tier.slotMs);
  }

  bool WriteRows(const std::vector<StoredRow>& rows) {
    const int64_t now = options_.nowMs();
    const bool written = InTransaction([&] {
      for (const StoredRow& row : rows) {
        StatsBlock add{{Slot(MinuteTier, row.minuteMs), row.tally}};
        const int result = AddMinutes(RomNumber(row.rom), Block(MinuteTier, row.minuteMs), add);
        if (result != SQLITE_OK) return result;
      }
      return SetFact(WrittenAt, now);
    });
    if (written) NoteWrite(now);
    return written;
  }

  int OpenChecked() {
    int result = db_.Open(options_.path);
    if (result != SQLITE_OK) return result;
    KeepJournalAtClose(db_);  // a damaged file's journal too stays as it is, to go with it
    result = store_.Configure(db_, false);
    if (result != SQLITE_OK) return result;
    int64_t version = 0;
    result = db_.QueryInteger("PRAGMA user_version", 0, version);
    if (result != SQLITE_OK) return result;
    if (version > SchemaVersion) return NewerSchema;
    if (version < 0) return SQLITE_CORRUPT;  // not a file of ours
    result = QuickCheck();
    if (result != SQLITE_OK) return result;
    result = db_.Execute(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        " PRAGMA journal_size_limit=8388608;");
    if (result != SQLITE_OK) return result;
    result = version == 0 ? InTransactionCode([&] { return CreateSchema(); }) : Prepare();
    if (result != SQLITE_OK) return result;
    ::stat(options_.path.c_str(), &opened_);
    newFile_ = newFile_ || version == 0;
    lastWriteMs_ = Fact(WrittenAt);
    previousWriteMs_ = lastWriteMs_;
    if (!runOffsetMs_) runOffsetMs_ = options_.nowMs() - options_.steadyMs();
    if (version != 0) PlanCatchUp();
    store_.generation_.fetch_add(1, std::memory_order_release);
    return SQLITE_OK;
  }

  // Where this run's own readings begin: the first minute not yet written, or what the run
  // has yet to hand over. The log's older readings are for the import or the catch-up.
  int64_t OwnReadingsFrom() const {
    int64_t from = submittedUntil_;
    for (const auto& minute : backlog_) {
      for (const StoredRow& row : minute) from = std::min(from, row.minuteMs);
    }
    return from;
  }

  void PlanCatchUp() {
    const int64_t now = options_.nowMs();
    const int64_t before = OwnReadingsFrom();
    int64_t from = Fact(ImportBefore).value_or(before);
    if (const std::optional<int64_t> newest = NewestMinute(now)) {
      from = std::max(from, *newest + MinuteMs);
    }
    catchUp_ = {from < before, from, before, -1};
  }

  int CreateSchema() {
    int result = db_.Execute(Schema);
    if (result == SQLITE_OK) result = Prepare();
    if (result == SQLITE_OK) result = SetFact(ImportBefore, OwnReadingsFrom());
    if (result != SQLITE_OK) return result;
    const std::string version = "PRAGMA user_version=" + std::to_string(SchemaVersion);
    return db_.Execute(version.c_str());
  }

  // SQLITE_CORRUPT when the check finds damage; a busy file is no damage.
  int QuickCheck() {
    // Counts the report lines other than \"ok\". The check reads through the database, so it takes
    // longer as the file grows.
    int64_t problems = 0;
    const int result = db_.QueryInteger(
        "SELECT count(*) FROM pragma_quick_check WHERE quick_check <> 'ok'", 0, problems);
    if (result != SQLITE_OK) return result;
    return problems == 0 ? SQLITE_OK : SQLITE_CORRUPT;
  }

  int Prepare() {
    int result = minutes_.Prepare(db_, MinuteTier);
    if (result == SQLITE_OK) result = hours_.Prepare(db_, HourTier);
    if (result == SQLITE_OK)
      result = getFact_.Prepare(db_, "SELECT value FROM facts WHERE name = ?1");
    if (result == SQLITE_OK)
      result = setFact_.Prepare(db_, "INSERT OR REPLACE INTO facts(name, value) VALUES(?1, ?2)");
    return result;
  }

  // The damaged file and the files SQLite keeps beside it are renamed together, each rename
  // checked; nothing is deleted. False when the file stays where it is (no new one then).
  bool SetAside() {
    const std::string name = FileNameOf(options_.path);
    const std::string aside = AsideName(options_.path, options_.nowMs());
    if (std::rename(options_.path.c_str(), aside.c_str()) != 0) {
      Unusable(name + " испорчен и не переименован: " + std::strerror(errno));
      return false;
    }
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
      const std::string from = options_.path + companion;
      if (Exists(from) && std::rename(from.c_str(), (aside + companion).c_str()) != 0) {
        Unusable(name + companion + " не переименован: " + std::strerror(errno));
        return false;
      }
    }
    Tell("Файл истории испорчен, он сохранён как " + FileNameOf(aside) + " и начат новый");
    toldUnusable_.clear();
    return true;
  }

  // Runs body between BEGIN and COMMIT and returns the first error, whether from BEGIN, body or
  // COMMIT. IMMEDIATE takes the write lock at the start, so a busy file shows before body has done
  // any work.
  template <typename Body>
  int InTransactionCode(Body body) {
    int result = db_.Execute("BEGIN IMMEDIATE");
    if (result != SQLITE_OK) return result;
    result = body();
    if (result == SQLITE_OK) result = db_.Execute("COMMIT");
    if (result != SQLITE_OK) db_.Execute("ROLLBACK");
    return result;
  }

  // As InTransactionCode, but damage also replaces the file. False is returned even when a new
  // file was started, because body's changes are not in it.
  template <typename Body>
  bool InTransaction(Body body) {
    const int result = InTransactionCode(body);
    if (result != SQLITE_OK) AfterFailure(result);
    return result == SQLITE_OK;
  }

  // Compares addresses, so a Tier must be passed on by reference; a copy of MinuteTier would
  // select the hours.
  TierStatements& Statements(const Tier& tier) { return &tier == &MinuteTier ? minutes_ : hours_; }

  // Reads one sensor's block into `out`. A missing row is no error: it gives an empty block and
  // SQLITE_OK.
  int Load(const Tier& tier, int64_t block, int64_t rom, StatsBlock& out) {
    SqliteStatement& load = Statements(tier).load;
    load.Reset();
    load.Bind(1, block);
    load.Bind(2, rom);
    const int result = load.Step();
    out.clear();
    // A block that cannot be read counts as empty: the readings go on into a new one.
    if (result == SQLITE_ROW) DecodeBlock(load.Bytes(0), tier.slots, out);
    // SQLite's row data lasts until the reset, so the decoding comes before it. The reset also
    // ends the read that the statement holds open.
    load.Reset();
    return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
  }

  // Replaces the whole row, so callers load the block, change it and save it within one
  // transaction.
  int Save(const Tier& tier, int64_t block, int64_t rom, const StatsBlock& data) {
    SqliteStatement& save = Statements(tier).save;
    save.Reset();
    save.Bind(1, block);
    save.Bind(2, rom);
    save.Bind(3, EncodeBlock(data));
    const int result = save.Step();
    save.Reset();
    return result == SQLITE_DONE ? SQLITE_OK : result;
  }

  // The newest block at or before nowMs (rows stamped later come from a clock that was
  // ahead).
  std::optional<int64_t> NewestBlock(const Tier& tier, int64_t nowMs) {
    SqliteStatement& newest = Statements(tier).newest;
    newest.Reset();
    newest.Bind(1, Block(tier, nowMs));
    std::optional<int64_t> block;
    if (newest.Step() == SQLITE_ROW && !newest.IsNull(0)) block = newest.Integer(0);
    newest.Reset();
    return block;
  }

  // The start of the newest stored minute at or before nowMs, of any sensor.
  std::optional<int64_t> NewestMinute(int64_t nowMs) {
    const std::optional<int64_t> hour = NewestBlock(MinuteTier, nowMs);
    if (!hour) return std::nullopt;
    std::optional<int64_t> newest;
    SqliteStatement& at = minutes_.blockAt;
    at.Reset();
    at.Bind(1, *hour);
    StatsBlock data;
    while (at.Step() == SQLITE_ROW) {
      if (!DecodeBlock(at.Bytes(2), MinuteTier.slots, data)) continue;
      for (const SlotTally& entry : data) {
        const int64_t start = *hour * HourMs + entry.slot * MinuteMs;
        if (start <= nowMs) newest = std::max(newest.value_or(INT64_MIN), start);
      }
    }
    at.Reset();
    return newest;
  }

  // Adds minutes to a sensor's hour and sets that hour's tally from all its minutes.
  int AddMinutes(int64_t rom, int64_t hour, const StatsBlock& add) {
    int result = Load(MinuteTier, hour, rom, block_);
    if (result != SQLITE_OK) return result;
    for (const SlotTally& entry : add) AddToBlock(block_, entry.slot, entry.tally);
    result = Save(MinuteTier, hour, rom, block_);
    if (result != SQLITE_OK) return result;
    const int64_t hourMs = hour * HourMs;
    // Taken before the next Load, which reuses block_ for the day and overwrites the minutes.
    const ReadingTally total = BlockTotal(block_);
    result = Load(HourTier, Block(HourTier, hourMs), rom, block_);
    if (result != SQLITE_OK) return result;
    // Set, not added, because the total already covers the whole hour: 5 readings and then 3 more
    // store 5 and then 8, where adding would give 13. For this the hour's block must still hold
    // all its minutes.
    SetInBlock(block_, Slot(HourTier, hourMs), total);
    return Save(HourTier, Block(HourTier, hourMs), rom, block_);
  }

  // Every block of from in both tiers added to to's of the same hour (day) and removed: a
  // minute or an hour both have holds the readings of both.
  int MoveRows(int64_t from, int64_t to) {
    if (from == to) return SQLITE_OK;
    for (const Tier* tier : {&MinuteTier, &HourTier}) {
      TierStatements& statements = Statements(*tier);
      std::vector<std::pair<int64_t, StatsBlock>> moved;
      SqliteStatement& of = statements.ofRom;
      of.Reset();
      of.Bind(1, from);
      int result;
      while ((result = of.Step()) == SQLITE_ROW) {
        StatsBlock data;
        if (DecodeBlock(of.Bytes(2), tier->slots, data)) moved.emplace_back(of.Integer(0), data);
      }
      of.Reset();
      if (result != SQLITE_DONE) return result;
      for (const auto& [block, data] : moved) {
        result = Load(*tier, block, to, block_);
        if (result != SQLITE_OK) return result;
        for (const SlotTally& entry : data) AddToBlock(block_, entry.slot, entry.tally);
        result = Save(*tier, block, to, block_);
        if (result != SQLITE_OK) return result;
      }
      statements.dropRom.Reset();
      statements.dropRom.Bind(1, from);
      result = statements.dropRom.Step();
      statements.dropRom.Reset();
      if (result != SQLITE_DONE) return result;
    }
    return SQLITE_OK;
  }

  // Adds hours whose minutes are no longer kept.
  int AddHours(int64_t rom, int64_t day, const StatsBlock& add) {
    // Adds to the stored hour, as there are no minutes to total. Running it twice would count the
    // readings twice; the cursor saved in the same transaction prevents that.
    int result = Load(HourTier, day, rom, block_);
    if (result != SQLITE_OK) return result;
    for (const SlotTally& entry : add) AddToBlock(block_, entry.slot, entry.tally);
    return Save(HourTier, day, rom, block_);
  }

  // The readings of a stretch of the log from `from` to before `before`, within what the
  // tiers keep: minutes of the hours wholly within the minutes' time, hours before that.
  int WriteImported(int64_t from, int64_t before) {
    const int64_t now = options_.nowMs();
    const int64_t firstMinuteHour = Block(MinuteTier, now - MinutesKeptMs) + 1;
    const int64_t oldest = std::max(from, now - HoursKeptMs);
    std::map<std::pair<int64_t, int64_t>, StatsBlock> minutes, hours;  // (block, rom)
    for (const ImportedReading& reading : readings_) {
      if (reading.timeMs >= before || reading.timeMs < oldest) continue;  // not this one's
      ReadingTally one;
      one.Add(reading.sixteenths);
      const int64_t rom = RomNumber(reading.rom);
      const int64_t hour = Block(MinuteTier, reading.timeMs);
      const Tier& tier = hour >= firstMinuteHour ? MinuteTier : HourTier;
      auto& blocks = hour >= firstMinuteHour ? minutes : hours;
      AddToBlock(blocks[{Block(tier, reading.timeMs), rom}], Slot(tier, reading.timeMs), one);
    }
    for (const auto& [key, add] : minutes) {
      const int result = AddMinutes(key.second, key.first, add);
      if (result != SQLITE_OK) return result;
    }
    for (const auto& [key, add] : hours) {
      const int result = AddHours(key.second, key.first, add);
      if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
  }

  // Whole blocks before the limit's go at once; in the block that holds the limit, the
  // slots before it.
  int DropOlder(const Tier& tier, int64_t limitMs) {
    // With a limit of 10:30, the minute tier deletes the blocks before hour 10 and then trims
    // slots 0 to 29 from block 10.
    const int64_t limitBlock = Block(tier, limitMs);
    TierStatements& statements = Statements(tier);
    statements.dropBefore.Reset();
    statements.dropBefore.Bind(1, limitBlock);
    int result = statements.dropBefore.Step();
    statements.dropBefore.Reset();
    if (result != SQLITE_DONE) return result;
    // The trimmed blocks are collected first and written after the query has ended, so the table
    // does not change under a running SELECT.
    std::vector<std::pair<int64_t, StatsBlock>> kept;
    SqliteStatement& at = statements.blockAt;
    at.Reset();
    at.Bind(1, limitBlock);
    while ((result = at.Step()) == SQLITE_ROW) {
      StatsBlock data;
      DecodeBlock(at.Bytes(2), tier.slots, data);
      std::erase_if(data, [&](const SlotTally& entry) {
        // Compares the start of the slot: 10:29 goes, while 10:30 equals the limit and stays.
        return limitBlock * tier.BlockMs() + entry.slot * tier.slotMs < limitMs;
      });
      kept.emplace_back(at.Integer(1), std::move(data));
    }
    at.Reset();
    if (result != SQLITE_DONE) return result;
    for (const auto& [rom, data] : kept) {
      if (!data.empty()) {
        result = Save(tier, limitBlock, rom, data);
      } else {
        // A block with no slots left is deleted rather than stored empty.
        statements.drop.Reset();
        statements.drop.Bind(1, limitBlock);
        statements.drop.Bind(2, rom);
        result = statements.drop.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        statements.drop.Reset();
      }
      if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
  }

  // Gives nothing both for a missing fact and for a failed read, so each caller's fallback has to
  // suit either case.
  std::optional<int64_t> Fact(const char* name) {
    getFact_.Reset();
    getFact_.BindText(1, name);
    std::optional<int64_t> value;
    if (getFact_.Step() == SQLITE_ROW) value = getFact_.Integer(0);
    getFact_.Reset();
    return value;
  }

  int SetFact(const char* name, int64_t value) {
    setFact_.Reset();
    setFact_.BindText(1, name);
    setFact_.Bind(2, value);
    const int result = setFact_.Step();
    setFact_.Reset();
    return result == SQLITE_DONE ? SQLITE_OK : result;
  }

  Core& store_;
  const HistoryStoreOptions& options_;
  SqliteConnection db_;
  TierStatements minutes_, hours_;
  SqliteStatement getFact_, setFact_;
  StatsBlock block_;
  std::vector<ImportedReading> readings_;
  std::deque<std::vector<StoredRow>> backlog_;     // minutes not written yet, oldest first
  std::deque<std::pair<RomCode, RomCode>> moves_;  // not written yet, in the order asked
  int64_t submittedUntil_;                         // the end of the newest minute handed over
  std::string toldUnusable_;                       // the line told of the file, until usable
  struct stat opened_ {};
  bool newFile_ = false;
  CatchUp catchUp_;
  std::optional<int64_t> lastWriteMs_;      // the wall clock's time at the last write
  std::optional<int64_t> previousWriteMs_;  // and at the one before
  std::optional<int64_t> runOffsetMs_;      // wall minus steady clock when the run opened it
};

// The reader thread's connection: chart queries beside the writer's transactions (WAL).
class HistoryStore::Reader {
 public:
  explicit Reader(Core& store) : store_(store) {}

  // Every sensor's points, or nothing when the file cannot be read. suspect: the file
  // gave an error that speaks of damage.
  std::vector<StoredSeries> Series(int64_t fromMs, int64_t toMs, int64_t binMs, bool& suspect) {
    suspect = false;
    std::vector<StoredSeries> series;
    if (!Reopened()) return series;
    const Tier& tier = toMs - fromMs <= MinuteChartLimitMs ? MinuteTier : HourTier;
    const int64_t bin = std::max(binMs, tier.slotMs);
    SqliteStatement& range = &tier == &MinuteTier ? minutes_ : hours_;
    range.Reset();
    range.Bind(1, FloorDiv(fromMs, tier.BlockMs()));
    range.Bind(2, FloorDiv(toMs, tier.BlockMs()));
    std::map<int64_t, size_t> index;  // rom -> position in series
    StatsBlock data;
    int result;
    while ((result = range.Step()) == SQLITE_ROW) {
      const int64_t blockMs = range.Integer(0) * tier.BlockMs();
      const int64_t rom = range.Integer(1);
      if (!DecodeBlock(range.Bytes(2), tier.slots, data)) continue;
      auto [at, added] = index.try_emplace(rom, series.size());
      if (added) series.push_back({RomOfNumber(rom), {}});
      std::vector<StoredPoint>& points = series[at->second].points;
      for (const SlotTally& entry : data) {
        const int64_t startMs = blockMs + entry.slot * tier.slotMs;
        if (startMs + tier.slotMs <= fromMs || startMs > toMs) continue;
        const int64_t binStart = fromMs + FloorDiv(startMs - fromMs, bin) * bin;
        if (points.empty() || points.back().startMs < binStart) {
          points.push_back({startMs, startMs + tier.slotMs, entry.tally});
        } else {
          points.back().endMs = startMs + tier.slotMs;
          points.back().tally.Add(entry.tally);
        }
      }
    }
    range.Reset();
    if (result != SQLITE_DONE) {
      suspect = IsDamage(result);
      db_.Close();  // opened afresh for the next query
      series.clear();
    }
    std::erase_if(series, [](const StoredSeries& one) { return one.points.empty(); });
    return series;
  }

 private:
  // Open on the file the writer has opened last.
  bool Reopened() {
    const uint64_t generation = store_.generation_.load(std::memory_order_acquire);
    if (db_.IsOpen() && generation == generation_) return true;
    generation_ = generation;
    if (generation == 0 || db_.Open(store_.options_.path) != SQLITE_OK ||
        store_.Configure(db_, true) != SQLITE_OK || (KeepJournalAtClose(db_), false) ||
        minutes_.Prepare(db_, MinuteTier.range) != SQLITE_OK ||
        hours_.Prepare(db_, HourTier.range) != SQLITE_OK) {
      db_.Close();
      return false;
    }
    return true;
  }

  Core& store_;
  SqliteConnection db_;
  SqliteStatement minutes_, hours_;
  uint64_t generation_ = 0;
};

namespace {

// A store that does not finish in this time at its destruction is let go.
constexpr int DestroyLimitMs = 30000;

constexpr int StepsBetweenChecks = 1000;

}  // namespace

// A busy file is tried again after steps of 1 ms, 2 ms, ... up to 10 ms, until the store's
// bound is spent or the store is let go.
int HistoryStore::Core::BusyWait(void* core, int tries) {
  const auto& store = *static_cast<const Core*>(core);
  int waitedMs = 0;
  for (int n = 0; n < tries; ++n) waitedMs += std::min(n + 1, 10);
  if (store.givenUp_.load(std::memory_order_relaxed) || waitedMs >= store.options_.busyTimeoutMs)
    return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(tries + 1, 10)));
  return 1;
}

// Checked between the steps of a statement: a store let go ends the one under way.
int HistoryStore::Core::GivenUp(void* core) {
  return static_cast<const Core*>(core)->givenUp_.load(std::memory_order_relaxed) ? 1 : 0;
}

// The same for a query, which ends as soon as the store is asked to finish.
int HistoryStore::Core::Stopped(void* core) {
  return static_cast<const Core*>(core)->stopped_.load(std::memory_order_relaxed) ? 1 : 0;
}

int HistoryStore::Core::Configure(SqliteConnection& db, bool reader) {
  sqlite3_busy_handler(db.get(), BusyWait, this);
  sqlite3_progress_handler(db.get(), StepsBetweenChecks, reader ? Stopped : GivenUp, this);
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(CacheKiB) + ";";
  return db.Execute(("PRAGMA mmap_size=0;" + cache).c_str());
}

void HistoryStore::Core::Tell(const std::function<void()>& tell) {
  const std::lock_guard lock(tellMutex_);
  if (!letGo_) tell();
}

HistoryStore::HistoryStore(HistoryStoreOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {
  HistoryStoreOptions& own = core_->options_;
  if (!own.nowMs) own.nowMs = WallClockMs;
  if (!own.steadyMs) own.steadyMs = BootClockMs;
  core_->startMs_ = own.nowMs();
  writer_ = std::thread([core = core_] { core->RunWriter(); });
  reader_ = std::thread([core = core_] { core->RunReader(); });
}

HistoryStore::~HistoryStore() {
  if (!writer_.joinable()) return;  // let go
  if (!FinishWithin(DestroyLimitMs)) {
    LetGo();
    return;
  }
  writer_.join();
  reader_.join();
}

void HistoryStore::SubmitMinute(std::vector<StoredRow> rows) {
  core_->SubmitMinute(std::move(rows));
}

void HistoryStore::MoveSeries(const RomCode& from, const RomCode& to) {
  core_->MoveSeries(from, to);
}

bool HistoryStore::QuerySeries(int64_t fromMs, int64_t toMs, int64_t binMs, SeriesDone done) {
  return core_->QuerySeries(fromMs, toMs, binMs, std::move(done));
}

void HistoryStore::StartImport(ImportReader reader, std::function<int64_t()> sourceSize) {
  core_->StartImport(std::move(reader), std::move(sourceSize));
}

int HistoryStore::ImportPercent() const {
  return core_->importPercent_.load(std::memory_order_relaxed);
}

bool HistoryStore::ImportPending() {
  return core_->ImportPending();
}

uint64_t HistoryStore::WriteFailures() const {
  return core_->writeFailures_.load(std::memory_order_relaxed);
}

bool HistoryStore::WaitIdle(int timeoutMs) {
  return core_->WaitIdle(timeoutMs);
}

bool HistoryStore::FinishWithin(int timeoutMs) {
  return core_->FinishWithin(timeoutMs);
}

void HistoryStore::LetGo() {
  core_->LetGo();
  writer_.detach();
  reader_.detach();
}

std::weak_ptr<const void> HistoryStore::Share() const {
  return core_;
}

void HistoryStore::Core::SubmitMinute(std::vector<StoredRow> rows) {
  if (rows.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (minutes_.size() >= options_.queueLimit) {
      writeFailures_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    minutes_.push_back(std::move(rows));
    writerBusy_ = true;
  }
  wake_.notify_all();
}

void HistoryStore::Core::MoveSeries(const RomCode& from, const RomCode& to) {
  {
    std::lock_guard lock(mutex_);
    movesAsked_.emplace_back(from, to);
    writerBusy_ = true;
  }
  wake_.notify_all();
}

bool HistoryStore::Core::QuerySeries(int64_t fromMs, int64_t toMs, int64_t binMs, SeriesDone done) {
  {
    std::lock_guard lock(mutex_);
    if (queries_.size() >= options_.queueLimit) return false;
    queries_.push_back({fromMs, toMs, binMs, std::move(done)});
  }
  wake_.notify_all();
  return true;
}

void HistoryStore::Core::StartImport(ImportReader reader, std::function<int64_t()> sourceSize) {
  {
    std::lock_guard lock(mutex_);
    importReader_ = std::move(reader);
    importSize_ = std::move(sourceSize);
    importPending_ = true;
    writerBusy_ = true;
  }
  wake_.notify_all();
}

bool HistoryStore::Core::ImportPending() {
  std::lock_guard lock(mutex_);
  return importPending_;
}

bool HistoryStore::Core::FinishWithin(int timeoutMs) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  stopped_.store(true, std::memory_order_relaxed);
  wake_.notify_all();
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return writerEnded_ && readerEnded_; });
}

void HistoryStore::Core::LetGo() {
  givenUp_.store(true, std::memory_order_relaxed);
  stopped_.store(true, std::memory_order_relaxed);
  std::deque<Query> unanswered;  // what their answers hold goes on this thread
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    unanswered.swap(queries_);
  }
  wake_.notify_all();
  const std::lock_guard lock(tellMutex_);  // a notice or an answer under way ends first
  letGo_ = true;
}

bool HistoryStore::Core::WaitIdle(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
    return ready_ && !writerBusy_ && queries_.empty() && !queryRunning_;
  });
}

void HistoryStore::Core::RunWriter() {
  auto owned = std::make_unique<Writer>(*this);
  Writer& writer = *owned;
  writer.Open();
  writer.RetainIfDue();
  std::unique_lock lock(mutex_);
  ready_ = true;
  wake_.notify_all();
  bool importHeld = false;  // a stretch could not be written: again after the next minute
  int64_t importSize = -1;  // the source's, once asked
  // The log's readings go in where this file lacks them: those of the time since its last
  // minute first, then, in a new file, all before it.
  const auto logWork = [&] {
    return importReader_ && !importHeld && !stopping_ && (writer.CatchingUp() || importPending_);
  };
  for (;;) {
    if (writer.TakeNewFile() && importReader_) {
      importPending_ = true;
      importSize = -1;
    }
    if (suspect_) {
      suspect_ = false;
      lock.unlock();
      writer.Recheck();
      lock.lock();
      continue;
    }
    if (!minutes_.empty()) {
      std::vector<StoredRow> rows = std::move(minutes_.front());
      minutes_.pop_front();
      lock.unlock();
      if (!writer.WriteMinute(std::move(rows)))
        writeFailures_.fetch_add(1, std::memory_order_relaxed);
      writer.RetainIfDue();
      importHeld = false;
      lock.lock();
      continue;
    }
    if (!movesAsked_.empty()) {
      const auto [from, to] = movesAsked_.front();
      movesAsked_.pop_front();
      moveRunning_ = true;
      lock.unlock();
      writer.Move(from, to);
      lock.lock();
      moveRunning_ = false;
      wake_.notify_all();  // a query waits for the moves asked before it
      continue;
    }
    if (logWork()) {
      const ImportReader reader = importReader_;
      const std::function<int64_t()> sizeOf = importSize_;
      lock.unlock();
      if (importSize < 0) importSize = std::max<int64_t>(sizeOf(), 0);
      bool done = false;
      if (writer.CatchingUp()) {
        importHeld = !writer.CatchUpSlice(reader, importSize);
      } else {
        done = importSize == 0;
        if (!done) importHeld = !writer.ImportSlice(reader, importSize, done);
      }
      lock.lock();
      if (done) importPending_ = false;
      continue;
    }
    if (stopping_) break;
    writerBusy_ = logWork();
    if (!writerBusy_) idle_.notify_all();
    wake_.wait(lock, [&] {
      return stopping_ || suspect_ || !minutes_.empty() || !movesAsked_.empty() || logWork();
    });
    writerBusy_ = true;
  }
  writerBusy_ = false;
  lock.unlock();
  owned.reset();  // statements and connection closed
  lock.lock();
  writerEnded_ = true;
  idle_.notify_all();
}

void HistoryStore::Core::RunReader() {
  {
    Reader reader(*this);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] {
        return stopping_ || (ready_ && !queries_.empty() && movesAsked_.empty() && !moveRunning_);
      });
      if (stopping_) break;
      Query query = std::move(queries_.front());
      queries_.pop_front();
      queryRunning_ = true;
      lock.unlock();
      bool suspect = false;
      std::vector<StoredSeries> series =
          reader.Series(query.fromMs, query.toMs, query.binMs, suspect);
      Tell([&] { query.done(std::move(series)); });
      lock.lock();
      queryRunning_ = false;
      if (suspect) suspect_ = true;
      wake_.notify_all();
      idle_.notify_all();
    }
  }  // its statements and connection closed
  const std::lock_guard lock(mutex_);
  readerEnded_ = true;
  idle_.notify_all();
}
