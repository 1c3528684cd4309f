// What the searches cost a bus of 100 thermometers behind a USB adapter whose latency timer
// holds every echo 16 ms, over an hour of bus time: readings per hour against the same
// bus's passes without a search, the longest delay any search gave a pass against one
// device's search, and what a whole search (a rescan) does to the readings while it runs.
// The bus, its echoes and the worker run on one virtual clock (the serial line's byte times
// and latency included), so an hour takes seconds. Prints figures; asserts nothing.
//
// The two columns before "now" are what the old schedule gave, from this run's own step and
// pass times: "searching back to back" is a bus whose quiet search takes longer than its
// period, so that every gap holds a device's search; "whole search in one go" is the bus
// searched with no pass in between, the sum of its steps, while nothing is read. The longest
// delay leaves out the pass in which a rescan reopens the port, which is no search.
//
//   bench_search_cost [MINUTES [LATENCY_MS [DEVICES]]]     defaults: 60 16 100
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "onewire/serial_master.h"
#include "sim/virtual_bus.h"

namespace {

constexpr const char* Port = "/dev/sim-bench";

struct Pass {
  uint32_t ms;  // published at
  int valid;    // readings taken
  int steps;    // search steps in the gap before it
};

// Counts each pass's readings; asks for a rescan at rescanMs; stops the worker at endMs.
class Observer : public MonitorEvents {
 public:
  Observer(Settings& settings, SharedSnapshot& shared, FakeClock& clock, uint32_t endMs,
           uint32_t rescanMs)
      : settings_(settings), shared_(shared), clock_(clock), endMs_(endMs), rescanMs_(rescanMs) {}

  void PostSnapshotReady() override {
    SensorSnapshot fetched = FetchSnapshot(shared_);
    for (SensorRecord& record : fetched.records) valid_[record.rom] = record.reading.valid;
    const uint32_t now = clock_.now();
    if (fetched.stats.passes > passesSeen_) {
      passesSeen_ = fetched.stats.passes;
      int valid = 0;
      for (const auto& [rom, ok] : valid_) valid += ok ? 1 : 0;
      passes.push_back({now, valid, steps});
      steps = 0;
      for (auto& [rom, ok] : valid_) ok = false;
    }
    searches = fetched.stats.searches;
    if (rescanMs_ != 0 && now >= rescanMs_) {
      settings_.rescanRequested.store(1, std::memory_order_release);
      rescanMs_ = 0;
    }
    if (now >= endMs_) settings_.stopRequested.store(1);
  }
  void ShowSearchStatus(const BusNotice& notice) override {
    if (notice.kind == BusNoticeKind::Searching) wholeStartMs = clock_.now();
    if (notice.kind == BusNoticeKind::SearchFound || notice.kind == BusNoticeKind::SearchFailed ||
        notice.kind == BusNoticeKind::NothingFound) {
      wholeEndMs = clock_.now();
      wholeFound = notice.devices;
    }
  }

  std::vector<Pass> passes;
  int steps = 0;  // since the last pass, counted on the wire
  uint64_t searches = 0;
  uint32_t wholeStartMs = 0;
  uint32_t wholeEndMs = 0;
  int32_t wholeFound = 0;

 private:
  Settings& settings_;
  SharedSnapshot& shared_;
  FakeClock& clock_;
  const uint32_t endMs_;
  uint32_t rescanMs_;
  uint64_t passesSeen_ = 0;
  std::map<RomCode, bool> valid_;
};

struct Bench {
  FakeClock clock{0};
  VirtualBus bus{clock};
  SimSerialService serial;
  Bench(int devices, int32_t latencyMs)
      : serial(bus, SimSerialService::Pacing::VirtualTime, latencyMs) {
    for (int i = 1; i <= devices; ++i)
      bus.AddDevice(DeviceSetup{MakeRom(FamilyDS18B20, 0x9E3779B97F4Aull * i), 21.5});
  }
};

// One worker run of `minutes` of bus time with every device known; a rescan at rescanMs.
Observer RunWorker(Bench& bench, int minutes, uint32_t rescanMs) {
  Settings settings;
  for (const DeviceSetup& device : bench.bus.Devices()) settings.knownRoms.push_back(device.rom);
  settings.portName.Store(Port);
  settings.interval.store(1);
  SharedSnapshot shared;
  const uint32_t start = bench.clock.now();
  Observer observer(settings, shared, bench.clock, start + 60'000u * minutes,
                    rescanMs == 0 ? 0 : start + rescanMs);
  bench.bus.SetTraceSink([&observer](const std::string& line) {
    if (line.rfind("Search ROM", 0) == 0) ++observer.steps;
  });
  SerialLinkMaster master(bench.serial, bench.clock);
  WorkerContext context{settings, shared, observer, bench.clock, master, settings};
  MeasurementWorker(context);
  master.Close();
  bench.bus.SetTraceSink(nullptr);
  return observer;
}

struct Steps {
  uint32_t longestMs = 0;
  uint32_t wholeMs = 0;
  int count = 0;
};

// A whole search of the bus a step at a time, each step timed.
Steps WalkTheBus(Bench& bench) {
  SerialLinkMaster master(bench.serial, bench.clock);
  Steps steps;
  if (master.Open(Port) != MasterError::None) return steps;
  BusStats stats;
  StepwiseSearch walk(master);
  walk.Begin(stats);
  for (bool more = true; more;) {
    const uint32_t start = bench.clock.now();
    more = walk.Step();
    const uint32_t took = bench.clock.now() - start;
    steps.longestMs = std::max(steps.longestMs, took);
    steps.wholeMs += took;
    ++steps.count;
  }
  master.Close();
  return steps;
}

// A pass as the worker makes it, with no search beside it: Convert T, its end polled, every
// scratchpad read; the next starts a second after this one did, or at once when it took longer.
uint32_t PlainPassMs(Bench& bench) {
  SerialLinkMaster master(bench.serial, bench.clock);
  if (master.Open(Port) != MasterError::None) return 0;
  const std::vector<DeviceSetup> devices = bench.bus.Devices();
  uint32_t took = 0;
  for (int pass = 0; pass < 2; ++pass) {  // the second one, as in a running worker
    const uint32_t start = bench.clock.now();
    master.ConvertAll();
    while (!master.ConversionDone()) bench.clock.SleepMs(4);
    Scratchpad scratchpad{};
    for (const DeviceSetup& device : devices) master.ReadScratchpad(device.rom, scratchpad);
    took = std::max<uint32_t>(1000, bench.clock.now() - start);
  }
  master.Close();
  return took;
}

// The shortest time from one pass to the next.
uint32_t ShortestPeriodMs(const std::vector<Pass>& passes) {
  uint32_t shortest = UINT32_MAX;
  for (size_t i = 1; i < passes.size(); ++i)
    shortest = std::min(shortest, passes[i].ms - passes[i - 1].ms);
  return shortest;
}

// The longest delay a search gave a pass: how much longer than the last pass without a
// search before it the pass came after one, among the passes that end after fromMs and
// begin before toMs, leaving out the one that holds skipMs (the port's reopening, which is
// no search).
uint32_t LongestDelayMs(const std::vector<Pass>& passes, uint32_t fromMs, uint32_t toMs,
                        uint32_t skipMs = 0) {
  uint32_t longest = 0;
  uint32_t plain = 0;
  for (size_t i = 1; i < passes.size(); ++i) {
    const uint32_t period = passes[i].ms - passes[i - 1].ms;
    if (passes[i].steps == 0) {
      plain = period;
      continue;
    }
    if (skipMs != 0 && passes[i - 1].ms <= skipMs && skipMs < passes[i].ms) continue;
    if (plain != 0 && passes[i].ms > fromMs && passes[i - 1].ms < toMs)
      longest = std::max(longest, period - std::min(period, plain));
  }
  return longest;
}

uint64_t Readings(const std::vector<Pass>& passes, uint32_t fromMs, uint32_t toMs) {
  uint64_t readings = 0;
  for (const Pass& pass : passes)
    if (pass.ms > fromMs && pass.ms <= toMs) readings += static_cast<uint64_t>(pass.valid);
  return readings;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  const int32_t latencyMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 16;
  const int devices = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;

  Bench walkBench(devices, latencyMs);
  const Steps steps = WalkTheBus(walkBench);
  const uint32_t plainMs = PlainPassMs(walkBench);

  Bench steadyBench(devices, latencyMs);
  const uint32_t steadyStart = steadyBench.clock.now();
  const Observer steady = RunWorker(steadyBench, minutes, 0);
  const uint32_t steadyEnd = steadyBench.clock.now();
  const double hours = (steadyEnd - steadyStart) / 3'600'000.0;
  const double perHour = Readings(steady.passes, steadyStart, steadyEnd) / hours;
  const double plainPerHour = 3'600'000.0 / plainMs * devices;
  const double backToBackPerHour = 3'600'000.0 / (plainMs + steps.wholeMs / steps.count) * devices;
  const uint32_t runPlainMs = ShortestPeriodMs(steady.passes);
  const uint32_t delayMs = LongestDelayMs(steady.passes, steadyStart, steadyEnd);

  Bench wholeBench(devices, latencyMs);
  const Observer whole = RunWorker(wholeBench, 16, 60'000);  // a step a pass: 100 passes
  const uint32_t wholeMs = whole.wholeEndMs - whole.wholeStartMs;
  const bool wholeEnded = whole.wholeEndMs > whole.wholeStartMs;
  const uint32_t wholeDelayMs =
      LongestDelayMs(whole.passes, whole.wholeStartMs, whole.wholeEndMs, whole.wholeStartMs);
  const double wholePerMinute =
      wholeMs == 0
          ? 0
          : Readings(whole.passes, whole.wholeStartMs, whole.wholeEndMs) * 60'000.0 / wholeMs;

  std::printf(
      "%d thermometers, %d ms echo latency, %d min of bus time (virtual clock)\n\n"
      "One device's search: longest %.2f s; the whole bus: %d steps, %.1f s\n"
      "Passes without a search: every %.2f s (the shortest from one pass to the next in the "
      "run: %.2f s)\n"
      "A rescan's whole search %s\n\n"
      "| figure | searching back to back | whole search in one go | now |\n"
      "|---|---:|---:|---:|\n"
      "| readings per hour (never searching: %.0f) | %.0f (%.1f %% fewer) | | %.0f (%.1f %% "
      "fewer) |\n"
      "| longest delay of a pass by a search, s | %.2f | %.1f | %.2f |\n"
      "| a rescan's whole search: readings per minute while it runs (never searching: %.0f) | "
      "| 0 | %.0f over %.1f s, found %d |\n"
      "| a rescan's whole search: longest delay of a pass, s | | %.1f | %.2f |\n"
      "| searches in the run | | | %llu |\n",
      devices, latencyMs, minutes, steps.longestMs / 1000.0, steps.count, steps.wholeMs / 1000.0,
      plainMs / 1000.0, runPlainMs / 1000.0,
      wholeEnded ? "ended in the run" : "DID NOT END in the run: its figures are partial",
      plainPerHour, backToBackPerHour, 100.0 * (1 - backToBackPerHour / plainPerHour), perHour,
      100.0 * (1 - perHour / plainPerHour), steps.longestMs / 1000.0, steps.wholeMs / 1000.0,
      delayMs / 1000.0, plainPerHour / 60, wholePerMinute, wholeMs / 1000.0, whole.wholeFound,
      steps.wholeMs / 1000.0, wholeDelayMs / 1000.0,
      static_cast<unsigned long long>(steady.searches));
  std::printf(
      "\nTargets: readings per hour within 5 %% of never searching; no pass delayed by more than "
      "one device's search (%.2f s).\n",
      steps.longestMs / 1000.0);
  return 0;
}
