// The readings history: the heap it takes for 100 sensors read every second for a day, and
// the start-up time of seeding it from the tail of a log of a gigabyte. Prints figures;
// asserts nothing.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "monitor/history.h"
#include "monitor/registry.h"
#include "tests/support/log_line.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int Sensors = 100;
constexpr int64_t Second = 1000;
constexpr int64_t Day = 24 * 3600 * Second;
constexpr int64_t Start = 1'790'000'000'000;
constexpr size_t SeedBytes = 16u << 20;  // as the shell reads
constexpr off_t LogSize = off_t{1} << 30;

RomCode SensorRom(int i) {
  return {0x28, static_cast<uint8_t>(i), 0x11, 0x22, 0x33, 0x44, 0x55, static_cast<uint8_t>(i * 7)};
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void MeasureMemory() {
  const size_t before = mallinfo2().uordblks;
  auto history = std::make_unique<SensorHistory>();
  const auto started = std::chrono::steady_clock::now();
  for (int64_t t = Start; t < Start + Day; t += Second) {
    for (int i = 0; i < Sensors; ++i)
      history->AddReading(SensorRom(i), t, 20.0f + static_cast<float>((t / Second + i) % 100) / 10);
    if (t % (60 * Second) == 0) history->Trim(t);
  }
  const double fill = Seconds(std::chrono::steady_clock::now() - started);
  const size_t used = mallinfo2().uordblks - before;
  const SensorHistory::Extent extent = history->ExtentOf(SensorRom(0));
  std::printf(
      "| %d sensors, a reading a second for 24 h | %.2f MiB heap | %zu readings + %zu minutes "
      "each | filled in %.2f s |\n",
      Sensors, used / 1048576.0, extent.samples, extent.minutes, fill);
}

// A log of LogSize bytes: a hole, then the last SeedBytes * 2 bytes of real lines of the
// 100 sensors at a pass a second, ending now. Only its end is ever read.
std::string WriteLog(const std::filesystem::path& path, int64_t now) {
  std::string tail;
  int64_t t = now;
  std::vector<std::string> blocks;
  size_t size = 0;
  while (size < 2 * SeedBytes) {
    std::string block;
    for (int i = 0; i < Sensors; ++i)
      block += testsupport::LogLine(t, RomText(SensorRom(i)), "21.5") + "\n";
    size += block.size();
    blocks.push_back(std::move(block));
    t -= Second;
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) tail += *it;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, LogSize - static_cast<off_t>(tail.size())) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), LogSize - static_cast<off_t>(tail.size())) !=
          static_cast<ssize_t>(tail.size()))
    std::perror("log");
  ::close(fd);
  return path.string();
}

void DropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void MeasureSeeding() {
  testsupport::TempDir dir;
  const int64_t now = Start + Day;
  const std::string log = WriteLog(std::filesystem::path(dir.path()) / "DS18B20_Gradovik.log", now);
  // First from the disk (the file's pages dropped from the cache), then from the cache.
  double cold = 0, warm = 0;
  size_t lines = 0;
  for (int run = 0; run < 6; ++run) {
    if (run == 0) DropFromCache(log);
    SensorHistory history;
    const auto started = std::chrono::steady_clock::now();
    lines = SeedHistoryFromLog(history, log, now, SeedBytes);
    const double took = Seconds(std::chrono::steady_clock::now() - started);
    (run == 0 ? cold : warm) = std::max(run == 0 ? cold : warm, took);
  }
  std::printf(
      "| seeding from a log of %.1f GiB (last %zu MiB read) | %.3f s from disk, %.3f s "
      "worst of 5 from the cache | %zu readings = %.1f min of %d sensors |\n",
      LogSize / 1073741824.0, SeedBytes >> 20, cold, warm, lines,
      lines / static_cast<double>(Sensors) / 60, Sensors);
}

}  // namespace

int main() {
  std::printf("| case | figure | detail | |\n|---|---|---|---|\n");
  MeasureMemory();
  MeasureSeeding();
  return 0;
}
