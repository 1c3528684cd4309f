// The history store at the size of a large bus: 100 sensors read every second, 31 days of
// minutes (written one minute at a time, as the program does) and a year of hours before
// them. Prints the file's size, the time of a minute's write, the chart queries of 30 days
// and of a year from a cold cache, the process's memory beside the goals, and the import
// of a log of a gigabyte. Asserts nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "monitor/registry.h"
#include "monitor/stored_history.h"
#include "store/history_store.h"
#include "store/stats_block.h"
#include "tests/support/log_line.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int Sensors = 100;
constexpr int64_t Minute = HistoryStore::MinuteMs;
constexpr int64_t Hour = HistoryStore::HourMs;
constexpr int64_t Day = HistoryStore::DayMs;
constexpr int64_t Now = 1'798'675'200'000 + 400 * Day;  // a midnight (UTC)
constexpr int ChartPoints = 1000;                       // bins across a chart

using SteadyClock = std::chrono::steady_clock;

double Ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

RomCode SensorRom(int i) {
  return {0x28, static_cast<uint8_t>(i),     0x5A, 0x01, 0x00, 0x00,
          0x80, static_cast<uint8_t>(i * 13)};
}

// A minute of readings a second: a slow wave per sensor, within a degree.
ReadingTally MinuteTally(int sensor, int64_t minuteMs) {
  const int64_t m = minuteMs / Minute;
  const auto base = static_cast<int32_t>(320 + sensor + (m / 30 + sensor) % 64 - 32);
  ReadingTally tally;
  for (int s = 0; s < 60; ++s) tally.Add(base + (s * 7 + static_cast<int>(m)) % 9 - 4);
  return tally;
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void DropFromCache(const std::string& path) {
  for (const std::string& name : {path, path + "-wal"}) {
    const int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The year of hours before the minutes, written as the store writes its day rows.
void WriteOlderHours(const std::string& path, int64_t fromMs, int64_t toMs) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO hours(day, rom, tallies) VALUES(?1, ?2, ?3)", -1,
                     &insert, nullptr);
  for (int64_t day = fromMs / Day; day < toMs / Day; ++day) {
    for (int i = 0; i < Sensors; ++i) {
      StatsBlock block;
      for (int h = 0; h < 24; ++h) {
        ReadingTally hour;
        for (int m = 0; m < 60; ++m) hour.Add(MinuteTally(i, day * Day + h * Hour + m * Minute));
        block.push_back({h, hour});
      }
      const std::string bytes = EncodeBlock(block);
      int64_t rom = 0;
      const RomCode code = SensorRom(i);
      std::memcpy(&rom, code.data(), sizeof rom);
      sqlite3_bind_int64(insert, 1, day);
      sqlite3_bind_int64(insert, 2, rom);
      sqlite3_bind_blob(insert, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

struct Timed {
  double ms = 0;
  size_t points = 0;
};

Timed TimedQuery(HistoryStore& store, int64_t fromMs, int64_t toMs) {
  std::promise<size_t> done;
  const auto started = SteadyClock::now();
  store.QuerySeries(fromMs, toMs, (toMs - fromMs) / ChartPoints, [&](std::vector<StoredSeries> s) {
    size_t points = 0;
    for (const StoredSeries& one : s) points += one.points.size();
    done.set_value(points);
  });
  const size_t points = done.get_future().get();
  return {Ms(SteadyClock::now() - started), points};
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

void MeasureStore() {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/" + HistoryFileName;
  const int64_t minutesFrom = Now - 31 * Day;
  {
    // Made first (so the tables exist), then the older year put in beside it.
    HistoryStore store({path, {}, [] { return Now - 31 * Day; }});
    store.WaitIdle(60000);
  }
  WriteOlderHours(path, minutesFrom - 365 * Day, minutesFrom);
  std::vector<double> writes;
  std::atomic<int64_t> clock{minutesFrom};
  const auto filling = SteadyClock::now();
  {
    // The month passes in seconds: the steady clock is the same fast one, so the daily
    // deletion runs as it would.
    HistoryStoreOptions options{path, {}, [&clock] { return clock.load(); }};
    options.steadyMs = [&clock] { return clock.load(); };
    HistoryStore store(std::move(options));
    store.WaitIdle(60000);
    for (int64_t m = minutesFrom; m < Now; m += Minute) {
      std::vector<StoredRow> rows;
      for (int i = 0; i < Sensors; ++i) rows.push_back({SensorRom(i), m, MinuteTally(i, m)});
      clock = m + Minute;
      const auto started = SteadyClock::now();
      store.SubmitMinute(std::move(rows));
      store.WaitIdle(60000);
      writes.push_back(Ms(SteadyClock::now() - started));
    }
    if (store.WriteFailures() != 0)
      std::printf("write failures: %llu\n", static_cast<unsigned long long>(store.WriteFailures()));
  }
  const double fillSeconds = Ms(SteadyClock::now() - filling) / 1000;
  const double size = std::filesystem::file_size(path) / 1048576.0;

  std::printf(
      "| store of %d sensors: 31 d of minutes, 365 d of hours before them | %.1f MiB | goal <= 100 "
      "MiB |\n",
      Sensors, size);
  std::printf(
      "| a minute's write (100 rows, one transaction), %zu of them | median %.2f ms, p99 %.2f ms, "
      "max %.2f ms | goal <= 20 ms |\n",
      writes.size(), Percentile(writes, 0.5), Percentile(writes, 0.99), Percentile(writes, 1.0));
  const auto slow = std::count_if(writes.begin(), writes.end(), [](double ms) { return ms > 20; });
  std::printf(
      "| writes over 20 ms (the journal's checkpoints, the daily deletion) | %lld of %zu | |\n",
      static_cast<long long>(slow), writes.size());
  std::printf("| filling the month minute by minute | %.1f s | |\n", fillSeconds);
  // The queries in a process of their own, whose memory is the store's and nothing else's.
  std::fflush(stdout);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  if (std::system(("'" + self + "' query '" + path + "'").c_str()) != 0)
    std::printf("the queries failed\n");
}

// What a program that opens the store and draws its charts takes: the open (with its check),
// the day for the history, the 30-d and the 1-y charts from a cold cache.
void MeasureQueries(const std::string& path) {
  const double rssBefore = ResidentMiB();
  const auto opening = SteadyClock::now();
  HistoryStore store({path, {}, [] { return Now; }});
  store.WaitIdle(60000);
  const double openMs = Ms(SteadyClock::now() - opening);
  DropFromCache(path);
  const Timed month = TimedQuery(store, Now - 30 * Day, Now);
  DropFromCache(path);
  const Timed year = TimedQuery(store, Now - 365 * Day, Now);
  const Timed day = TimedQuery(store, Now - Day, Now);
  const double rssAfter = ResidentMiB();
  std::printf("| opening with the quick check | %.0f ms | on the store's thread |\n", openMs);
  std::printf("| 30-d chart of %d sensors, cold cache | %.0f ms, %zu points | goal <= 300 ms |\n",
              Sensors, month.ms, month.points);
  std::printf("| 1-y chart of %d sensors, cold cache | %.0f ms, %zu points | goal <= 300 ms |\n",
              Sensors, year.ms, year.points);
  std::printf("| 24-h fill of the history, cached | %.0f ms, %zu points | |\n", day.ms, day.points);
  std::printf(
      "| RSS of a process with the store open, after those queries | %.1f MiB without it, %.1f "
      "MiB with it | goal: + <= 10 MiB |\n",
      rssBefore, rssAfter);
  std::printf("| SQLite's own heap | %.1f MiB now, %.1f MiB at most | |\n",
              sqlite3_memory_used() / 1048576.0, sqlite3_memory_highwater(0) / 1048576.0);
}

// A log of about a gigabyte: 100 sensors at a pass a second, ending a minute before now.
int64_t WriteLog(const std::string& path, int64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "\xEF\xBB\xBF";
  int64_t written = 3;
  const int64_t passes = bytes / (Sensors * 59);  // a line is 59 bytes
  std::vector<std::string> roms;
  for (int i = 0; i < Sensors; ++i) roms.push_back(RomText(SensorRom(i)));
  std::string block;
  for (int64_t p = 0; p < passes; ++p) {
    const int64_t t = Now - Minute - (passes - p) * 1000;
    block.clear();
    for (int i = 0; i < Sensors; ++i) {
      char value[16];
      std::snprintf(value, sizeof value, "%.1f", 20 + (p / 60 + i) % 50 / 10.0);
      block += testsupport::LogLine(t, roms[i], value) + "\n";
    }
    out << block;
    written += static_cast<int64_t>(block.size());
  }
  return written;
}

void MeasureImport() {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/DS18B20_Gradovik.log";
  const int64_t size = WriteLog(log, int64_t{1} << 30);
  const double rssBefore = ResidentMiB();
  HistoryStore store({dir.path() + "/" + HistoryFileName, {}, [] { return Now; }});
  store.WaitIdle(60000);
  const auto started = SteadyClock::now();
  store.StartImport(LogImportReader(log, nullptr), [size] { return size; });
  int percent = 0;
  double atHalf = 0;
  while (!store.WaitIdle(100)) {
    percent = store.ImportPercent();
    if (percent >= 50 && atHalf == 0) atHalf = Ms(SteadyClock::now() - started) / 1000;
  }
  const double seconds = Ms(SteadyClock::now() - started) / 1000;
  std::printf(
      "| import of a log of %.2f GiB (%d sensors, %.1f days) | %.1f s (half at %.1f s), %.0f MiB/s "
      "| goal <= 60 s |\n",
      size / 1073741824.0, Sensors, size / (Sensors * 59.0) / 86400, seconds, atHalf,
      size / 1048576.0 / seconds);
  std::printf("| RSS during the import | %.1f MiB before, %.1f MiB after | |\n", rssBefore,
              ResidentMiB());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "query" && argc > 2) {
    MeasureQueries(argv[2]);
    return 0;
  }
  std::printf("| case | figure | goal |\n|---|---|---|\n");
  if (only != "import") MeasureStore();
  if (only != "store") MeasureImport();
  return 0;
}
