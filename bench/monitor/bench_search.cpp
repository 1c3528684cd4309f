// The searches between measurement passes on 100 thermometers on the paced virtual bus at an
// echo latency of 0, 1 and 16 ms: each gap between passes holds one device's search, so the
// longest delay of a pass is the longest step, and the search takes as many gaps as there
// are devices. Before, the whole search ran in one gap: the sum of the steps. Prints
// figures; asserts nothing.
//
//   bench_search [DEVICES]     default 100
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "monitor/monitor.h"
#include "onewire/serial_master.h"
#include "sim/virtual_bus.h"

namespace {

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Figures {
  double longestStepMs = 0;
  double wholeMs = 0;
  int steps = 0;
  size_t found = 0;
  bool clean = false;
};

Figures Walk(int devices, int32_t latencyMs) {
  VirtualBus bus(SystemClock());
  for (int i = 1; i <= devices; ++i)
    bus.AddDevice(DeviceSetup{MakeRom(FamilyDS18B20, 0x9E3779B97F4Aull * i), 21.5});
  SimSerialService serial(bus, SimSerialService::Pacing::RealTime, latencyMs);
  Figures f;
  SerialLinkMaster master(serial, SystemClock());
  if (master.Open("/dev/sim-bench") == MasterError::None) {
    BusStats stats;
    StepwiseSearch walk(master);
    walk.Begin(stats);
    for (bool more = true; more;) {
      const double start = NowMs();
      more = walk.Step();
      const double took = NowMs() - start;
      f.longestStepMs = std::max(f.longestStepMs, took);
      f.wholeMs += took;
      ++f.steps;
    }
    f.found = walk.found().size();
    f.clean = walk.outcome().clean();
    master.Close();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  std::printf(
      "A search between passes of %d thermometers on the paced virtual bus:\n\n"
      "| latency ms | before: delay of one pass (whole search) ms | now: longest delay of a "
      "pass ms | gaps (passes) the search takes | found | clean |\n"
      "|---:|---:|---:|---:|---:|:---:|\n",
      devices);
  for (const int32_t latencyMs : {0, 1, 16}) {
    const Figures f = Walk(devices, latencyMs);
    std::printf("| %d | %.1f | %.1f | %d | %zu | %s |\n", latencyMs, f.wholeMs, f.longestStepMs,
                f.steps, f.found, f.clean ? "yes" : "no");
    std::fflush(stdout);
  }
  std::printf(
      "\nTarget at 16 ms: no pass delayed by more than one device's search (about 1.1 s), the "
      "search done within %d passes.\n",
      devices);
  return 0;
}
