// Several buses read at once: one, two and four paced virtual buses of 25 thermometers each,
// every bus on its own adapter, master and worker thread, as the engine runs them. Prints
// the time until every bus has made its passes and each worker's CPU per pass, with the
// single bus of today beside them from the same run; asserts nothing.
//
//   bench_buses [PASSES [LATENCY_MS]]     default 5 passes, 0 ms
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "monitor/monitor.h"
#include "onewire/serial_master.h"
#include "sim/virtual_bus.h"

namespace {

constexpr int SensorsPerBus = 25;

// Counts a bus's measured passes and stops its worker after the last one.
class PassCounter : public MonitorEvents {
 public:
  PassCounter(BusRequests& requests, SharedSnapshot& shared, int passes)
      : requests_(requests), shared_(shared), passes_(passes) {}
  void PostSnapshotReady() override {
    const SensorSnapshot fetched = FetchSnapshot(shared_);
    if (fetched.stats.passes == seen_) return;
    seen_ = fetched.stats.passes;
    int read = 0;
    for (const SensorRecord& record : fetched.records) read += record.reading.valid ? 1 : 0;
    allRead_ = allRead_ && read == SensorsPerBus;
    if (static_cast<int>(seen_) >= passes_) requests_.stopRequested.store(1);
  }
  void ShowSearchStatus(const BusNotice&) override {}
  bool allRead() const { return allRead_; }

 private:
  BusRequests& requests_;
  SharedSnapshot& shared_;
  int passes_;
  uint64_t seen_ = 0;
  bool allRead_ = true;
};

// One bus with its own adapter at its own path, known sensors and worker.
struct Line {
  Line(int index, int32_t latencyMs, int passes)
      : serial(bus, SimSerialService::Pacing::RealTime, latencyMs),
        master(serial, SystemClock()),
        counter(requests, shared, passes) {
    const std::string path = "/dev/sim-bench-" + std::to_string(index);
    serial.SetOpenablePath(path);
    for (int i = 0; i < SensorsPerBus; ++i) {
      const RomCode rom = MakeRom(0x28, static_cast<uint64_t>(index * 1000 + i + 1));
      bus.AddDevice({rom, 21.5, PowerMode::External});
      requests.knownRoms.push_back(rom);
    }
    requests.portName.Store(path);
  }

  VirtualBus bus{SystemClock()};
  SimSerialService serial;
  SerialLinkMaster master;
  BusRequests requests;
  SharedSnapshot shared;
  PassCounter counter;
  double cpuMs = 0;  // the worker thread's, all passes
};

struct Figures {
  double wallMs = 0;        // from the start until every bus has made its passes
  double cpuMsPerPass = 0;  // the worker's, per pass, the mean of the buses
  double cpuMsMostBus = 0;  // the same, the bus that took the most
  bool allRead = true;
};

Figures Run(int buses, int passes, int32_t latencyMs) {
  Settings settings;  // shared by all, as in the engine: interval, limits, log
  settings.interval.store(1);
  std::vector<std::unique_ptr<Line>> lines;
  for (int i = 0; i < buses; ++i) lines.push_back(std::make_unique<Line>(i, latencyMs, passes));
  std::vector<WorkerContext> contexts;
  contexts.reserve(lines.size());
  for (auto& line : lines)
    contexts.push_back(
        {settings, line->shared, line->counter, SystemClock(), line->master, line->requests});
  const double start = bench::Seconds(CLOCK_MONOTONIC);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < lines.size(); ++i) {
    workers.emplace_back([&, i] {
      const double cpuStart = bench::Seconds(CLOCK_THREAD_CPUTIME_ID);
      MeasurementWorker(contexts[i]);
      lines[i]->cpuMs = (bench::Seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart) * 1e3;
    });
  }
  for (std::thread& worker : workers) worker.join();
  Figures f;
  f.wallMs = (bench::Seconds(CLOCK_MONOTONIC) - start) * 1e3;
  for (const auto& line : lines) {
    const double perPass = line->cpuMs / passes;
    f.cpuMsPerPass += perPass / buses;
    f.cpuMsMostBus = std::max(f.cpuMsMostBus, perPass);
    f.allRead = f.allRead && line->counter.allRead();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int32_t latencyMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  std::printf(
      "Buses of %d thermometers read at once, each on its own paced virtual adapter and worker "
      "(genuine chips: 600 ms conversions), %d passes from the start, echo latency %d ms; "
      "today's single bus first, from the same run:\n\n"
      "| buses | time ms | / one bus | worker CPU ms a pass | / one bus | most CPU of a bus ms | "
      "readings |\n|---:|---:|---:|---:|---:|---:|:---|\n",
      SensorsPerBus, passes, latencyMs);
  const Figures one = Run(1, passes, latencyMs);
  for (const int buses : {1, 2, 4}) {
    const Figures f = buses == 1 ? one : Run(buses, passes, latencyMs);
    std::printf("| %d | %.0f | %.3f | %.2f | %.2f | %.2f | %s |\n", buses, f.wallMs,
                f.wallMs / one.wallMs, f.cpuMsPerPass, f.cpuMsPerPass / one.cpuMsPerPass,
                f.cpuMsMostBus, f.allRead ? "all" : "MISSING");
    std::fflush(stdout);
  }
  std::printf("\nGoal: four buses within 1.05 x the time of one; CPU per bus as one bus alone.\n");
  return 0;
}
