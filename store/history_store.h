#pragma once
// Months of readings that outlive a restart, in an SQLite file of their own: per sensor (by
// ROM code) and minute, kept 31 days, and per sensor and hour, kept 5 years, the count,
// minimum, maximum and sum of the true readings. Temperatures are integers of 1/16 °C, the
// thermometers' own step, so what comes back equals what was measured, the mean included
// (sum / count). Writing and reading run on threads of the store's own; no call waits for
// the disk.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "onewire/onewire.h"

inline constexpr const char* HistoryFileName = "Gradovik.history.db";

// The readings of one sensor over one stretch of time, in 1/16 °C.
struct ReadingTally {
  uint32_t count = 0;
  int32_t min = 0;
  int32_t max = 0;
  int64_t sum = 0;

  void Add(int32_t sixteenths);
  void Add(const ReadingTally& other);
  double MeanCelsius() const { return count == 0 ? 0.0 : static_cast<double>(sum) / count / 16; }
  bool operator==(const ReadingTally&) const = default;
};

// The nearest step of 1/16 °C; the thermometers measure in such steps.
int32_t ToSixteenths(float celsius);

// One sensor's minute, as the feed hands it over.
struct StoredRow {
  RomCode rom{};
  int64_t minuteMs = 0;  // the minute's start, milliseconds since the epoch (UTC)
  ReadingTally tally;
};

// Gathers the true readings of the minute in progress into one row per sensor.
class MinuteCollector {
 public:
  void Add(const RomCode& rom, int64_t timeMs, float celsius);
  // The rows of every minute but the one nowMs lies in: those are complete.
  std::vector<StoredRow> TakeFinished(int64_t nowMs);
  // Everything, the minute in progress too (at the end of the program).
  std::vector<StoredRow> TakeAll() { return TakeFinished(INT64_MIN); }

 private:
  std::map<std::pair<int64_t, RomCode>, ReadingTally> open_;  // (minute's start, sensor)
};

// Part of a series: the stored minutes or hours from startMs to endMs, taken together.
struct StoredPoint {
  int64_t startMs = 0;
  int64_t endMs = 0;
  ReadingTally tally;
};

struct StoredSeries {
  RomCode rom{};
  std::vector<StoredPoint> points;  // in time order
};

// A reading of the past for the one-time import.
struct ImportedReading {
  RomCode rom{};
  int64_t timeMs = 0;
  int32_t sixteenths = 0;
};

// Reads the readings that lie before position `end` of the source (0 is its start) in one
// stretch of bounded size into `out`, in any order, and returns the position where that
// stretch began: the next call's end. -1 when the source cannot be read.
using ImportReader = std::function<int64_t(int64_t end, std::vector<ImportedReading>& out)>;

struct HistoryStoreOptions {
  std::string path;
  // Told on the store's thread: one line for the status bar or standard error when a file
  // is set aside, cannot be used (once per cause, then once when it can again), or was
  // removed or replaced under the program.
  std::function<void(const std::string&)> notice;
  // Milliseconds since the epoch; retention and the import's limit are reckoned by it.
  std::function<int64_t()> nowMs;
  // Milliseconds of a clock that no one sets: it tells a leap of the other.
  std::function<int64_t()> steadyMs = {};
  int busyTimeoutMs = 2000;
  size_t queueLimit = 16;  // finished minutes waiting for the disk
};

class HistoryStore {
 public:
  static constexpr int64_t MinuteMs = 60 * 1000;
  static constexpr int64_t HourMs = 60 * MinuteMs;
  static constexpr int64_t DayMs = 24 * HourMs;
  static constexpr int64_t MinutesKeptMs = 31 * DayMs;
  static constexpr int64_t HoursKeptMs = 1826 * DayMs;  // five years
  // Charts up to this span are made of minutes, longer ones of hours.
  static constexpr int64_t MinuteChartLimitMs = 30 * DayMs;
  static constexpr int SchemaVersion = 1;

  // Returns at once; the file is opened (checked, set aside when it is bad) on the store's
  // writer thread.
  explicit HistoryStore(HistoryStoreOptions options);
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;
  // Writes what is queued, then closes, as FinishWithin with a generous bound; a store that
  // does not finish by then is let go.
  ~HistoryStore();

  // One minute of all sensors, written in one transaction. Never waits: when the queue is
  // full the minute is dropped and counted as a failed write.
  void SubmitMinute(std::vector<StoredRow> rows);

  // A sensor replaced by another: the stored readings of from become to's, one series, in
  // one transaction after the minutes submitted before; what both hold of the same minute
  // or hour is added together. Queries asked later see it done. Never waits; a file that
  // cannot take it now takes it with a later minute.
  void MoveSeries(const RomCode& from, const RomCode& to);

  using SeriesDone = std::function<void(std::vector<StoredSeries>)>;
  // Every sensor's stored readings from fromMs to toMs in bins of binMs (at least the
  // stored unit: a minute up to MinuteChartLimitMs of span, an hour beyond), delivered to
  // done on the store's reader thread. False (done is not called) when too many queries
  // wait already.
  bool QuerySeries(int64_t fromMs, int64_t toMs, int64_t binMs, SeriesDone done);

  // Starts the one-time import of the readings that were there before this store, once per
  // new store file (later calls with an import done return at once; one cut short by the
  // end of the program goes on where it stopped). sourceSize gives the reader's starting
  // position (asked once, on the writer thread: a file's size is no call for the caller's);
  // 0 or less: nothing to import. Runs on the writer thread between the minutes.
  void StartImport(ImportReader reader, std::function<int64_t()> sourceSize);
  // The import's progress, 0 to 100, kept when it has ended; -1 when none was needed (or
  // none has begun).
  int ImportPercent() const;
  // Until the writer has found the import done or not needed.
  bool ImportPending();

  uint64_t WriteFailures() const;
  // Until everything submitted (and the import) has been handled, at most timeoutMs; false
  // when that did not happen in time. For tests and the shutdown.
  bool WaitIdle(int timeoutMs);
  // Writes what is queued (the import stops where it is, to go on at the next start), closes
  // the file and ends the store's threads, waiting at most timeoutMs; false when a thread is
  // still at work then.
  bool FinishWithin(int timeoutMs);
  // After a FinishWithin that came too late: what is left is given up (a wait for a busy
  // file, a statement under way), no notice and no query's answer is told any more once this
  // has returned, and the threads end on their own, holding everything they still use.
  void LetGo();
  // What the threads hold, for seeing when the last of them has ended.
  std::weak_ptr<const void> Share() const;

 private:
  class Writer;
  class Reader;
  struct Core;

  std::shared_ptr<Core> core_;
  std::thread writer_;
  std::thread reader_;
};
