// The measurement pass against its limit on the paced virtual bus: 1, 10, 20 and 100
// thermometers on their own supply, on parasite power and mixed, at an echo latency of 0, 1
// and 16 ms. Beside each figure of the worker the same pass with the fixed waits the worker
// made before (100 ms before Convert T, then 800 ms), run as a reference loop on the same
// bus; then the worker's CPU per pass. Prints figures; asserts nothing.
//
//   bench_monitor [PASSES [cpu]]     default 2; cpu: the CPU table only
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "onewire/serial_master.h"
#include "sim/virtual_bus.h"

namespace {

constexpr double ResetMs = 1.04;
constexpr double SlotMs = 0.0868;
constexpr int32_t FixedWaitMs = 800;
constexpr int32_t StepMs = 100;

enum class Mix { External, Parasite, Mixed };

const char* MixName(Mix mix) {
  switch (mix) {
    case Mix::External:
      return "external";
    case Mix::Parasite:
      return "parasite";
    case Mix::Mixed:
      return "mixed";
  }
  return "";
}

// One reset with Skip ROM and Convert T, then per thermometer one reset with Match ROM
// (72 slots), Read Scratchpad (8 slots) and the scratchpad itself (72 slots).
double WireMsPerPass(int thermometers) {
  return ResetMs + 16 * SlotMs + thermometers * (ResetMs + (72 + 8 + 72) * SlotMs);
}

// The shortest pass the bus allows: the slowest conversion, or the whole wait where one
// thermometer cannot signal its end, plus the exchanges with their round trips (the reset
// and Skip ROM, Convert T, then two per thermometer).
double LimitMs(int thermometers, Mix mix, int32_t latencyMs) {
  const bool anyParasite = mix == Mix::Parasite || (mix == Mix::Mixed && thermometers > 1);
  const double conversion = anyParasite ? FixedWaitMs : SimGenuineConversionMs;
  return conversion + WireMsPerPass(thermometers) + (3 + 2.0 * thermometers) * latencyMs;
}

double NowMs(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Bus {
  Bus(int thermometers, Mix mix, int32_t latencyMs)
      : bus(SystemClock()), serial(bus, SimSerialService::Pacing::RealTime, latencyMs) {
    for (int i = 0; i < thermometers; ++i) {
      const RomCode rom = MakeRom(FamilyDS18B20, 0x1000 + i);
      // Mixed: every other one on parasite power (a single one is on its own supply).
      const bool parasite = mix == Mix::Parasite || (mix == Mix::Mixed && i % 2 == 1);
      bus.AddDevice(DeviceSetup{rom, 21.5, parasite ? PowerMode::Parasite : PowerMode::External});
      roms.push_back(rom);
    }
    OwResetLink();
    OwUsePlatform(serial, SystemClock());
  }
  ~Bus() {
    OwResetLink();
    OwUsePlatform(PosixSerial(), SystemClock());
  }
  VirtualBus bus;
  SimSerialService serial;
  std::vector<RomCode> roms;
};

struct Figures {
  double passMs = 0;       // per pass
  double cpuMs = 0;        // per pass, the measuring thread's
  bool allRead = true;     // every reading of every pass
  double busyMs = 0;       // per pass, the worker's time between its sleeps
  double laterCpuMs = 0;   // per pass after the first
  double laterBusyMs = 0;  // per pass after the first
};

// The pass as the worker made it before: a 100 ms sleep, Skip ROM and Convert T, 800 ms,
// then each thermometer selected and read.
Figures ReferencePasses(int thermometers, Mix mix, int32_t latencyMs, int passes) {
  Bus bus(thermometers, mix, latencyMs);
  Figures f;
  if (OwOpen("/dev/sim-bench", OwCurrentPort) == 0) return {0, 0, false};
  const double cpuStart = NowMs(CLOCK_THREAD_CPUTIME_ID);
  const double start = NowMs(CLOCK_MONOTONIC);
  for (int pass = 0; pass < passes; ++pass) {
    SystemClock().SleepMs(StepMs);
    f.allRead = f.allRead && OwResetSkipRom(OwCurrentPort) && OwStartConversion(0, OwCurrentPort);
    for (int step = 0; step < FixedWaitMs / StepMs; ++step) SystemClock().SleepMs(StepMs);
    for (const RomCode& rom : bus.roms) {
      uint8_t pad[9];
      f.allRead = f.allRead && OwMatchReadScratchpad(rom.data(), pad, OwCurrentPort) &&
                  ClassifyScratchpad(rom[0], pad) == ScratchpadKind::Reading;
    }
  }
  f.passMs = (NowMs(CLOCK_MONOTONIC) - start) / passes;
  f.cpuMs = (NowMs(CLOCK_THREAD_CPUTIME_ID) - cpuStart) / passes;
  OwClose(OwCurrentPort);
  return f;
}

// Stops the worker after `passes` measured passes and sums their figures.
class PassCounter : public MonitorEvents {
 public:
  PassCounter(Settings& settings, SharedSnapshot& shared, int thermometers, int passes)
      : settings_(settings), shared_(shared), thermometers_(thermometers), passes_(passes) {}
  void PostSnapshotReady() override {
    const SensorSnapshot fetched = FetchSnapshot(shared_);
    if (fetched.stats.passes == seen_) return;
    seen_ = fetched.stats.passes;
    passMs_ += fetched.stats.lastPassMs;
    int read = 0;
    for (const SensorRecord& record : fetched.records) read += record.reading.valid ? 1 : 0;
    allRead_ = allRead_ && read == thermometers_;
    if (seen_ == 1 && onFirstPass) onFirstPass();
    if (static_cast<int>(seen_) >= passes_) settings_.stopRequested.store(1);
  }
  std::function<void()> onFirstPass;  // on the worker's thread
  void ShowSearchStatus(const BusNotice&) override {}
  double passMs() const { return passMs_ / passes_; }
  bool allRead() const { return allRead_; }

 private:
  Settings& settings_;
  SharedSnapshot& shared_;
  const int thermometers_;
  const int passes_;
  uint64_t seen_ = 0;
  double passMs_ = 0;
  bool allRead_ = true;
};

// The worker's thread CPU from its first wait on (the start-up build is no pass), and its
// bus time: the wall time between its sleeps.
class CpuClock : public Clock {
 public:
  uint32_t NowMs() override { return SystemClock().NowMs(); }
  void SleepMs(int32_t ms) override {
    const double now = ::NowMs(CLOCK_MONOTONIC);
    if (busySince_ >= 0) busyMs_ += now - busySince_;
    if (cpuAtFirstSleep_ < 0) cpuAtFirstSleep_ = ::NowMs(CLOCK_THREAD_CPUTIME_ID);
    SystemClock().SleepMs(ms);
    busySince_ = ::NowMs(CLOCK_MONOTONIC);
  }
  // On the worker thread: the first pass (which learns when the conversions end) is over.
  void MarkFirstPass() {
    cpuAtFirstPass_ = ::NowMs(CLOCK_THREAD_CPUTIME_ID);
    busyAtFirstPass_ = busyMs_ + (busySince_ >= 0 ? ::NowMs(CLOCK_MONOTONIC) - busySince_ : 0);
  }
  // On the worker thread, after it returned.
  void Finish() {
    if (busySince_ >= 0) busyMs_ += ::NowMs(CLOCK_MONOTONIC) - busySince_;
    const double cpu = ::NowMs(CLOCK_THREAD_CPUTIME_ID);
    cpuMs_ = cpu - cpuAtFirstSleep_;
    laterCpuMs_ = cpu - cpuAtFirstPass_;
    laterBusyMs_ = busyMs_ - busyAtFirstPass_;
  }
  double cpuMs() const { return cpuMs_; }
  double busyMs() const { return busyMs_; }
  double laterCpuMs() const { return laterCpuMs_; }  // after the first pass
  double laterBusyMs() const { return laterBusyMs_; }

 private:
  double cpuAtFirstSleep_ = -1;
  double busySince_ = -1;
  double busyMs_ = 0;
  double cpuMs_ = 0;
  double cpuAtFirstPass_ = 0;
  double busyAtFirstPass_ = 0;
  double laterCpuMs_ = 0;
  double laterBusyMs_ = 0;
};

Figures WorkerPasses(int thermometers, Mix mix, int32_t latencyMs, bool lowCpu, int passes) {
  Bus bus(thermometers, mix, latencyMs);
  SerialLinkMaster master;
  master.SetOptions({lowCpu, false});
  Settings settings;
  settings.knownRoms = bus.roms;
  settings.portName.Store("/dev/sim-bench");
  settings.interval.store(1);
  SharedSnapshot shared;
  PassCounter counter(settings, shared, thermometers, passes);
  CpuClock clock;
  counter.onFirstPass = [&clock] { clock.MarkFirstPass(); };
  WorkerContext context{settings, shared, counter, clock, master, settings};
  std::thread worker([&] {
    MeasurementWorker(context);
    clock.Finish();
  });
  worker.join();
  const int later = std::max(1, passes - 1);
  return {counter.passMs(),        clock.cpuMs() / passes,     counter.allRead(),
          clock.busyMs() / passes, clock.laterCpuMs() / later, clock.laterBusyMs() / later};
}

const char* Missing(bool allRead) {
  return allRead ? "" : " (readings missing!)";
}

void PrintPassTable(int passes);
void PrintCpuTable(int passes);

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const bool cpuOnly = argc > 2 && std::string(argv[2]) == "cpu";
  if (!cpuOnly) PrintPassTable(passes);
  PrintCpuTable(passes);
  return 0;
}

namespace {

void PrintPassTable(int passes) {
  std::printf(
      "Measurement pass on the paced virtual bus (genuine chips: 600 ms conversions), %d "
      "passes each; fixed waits: the pass as it was made before (100 ms + 800 ms):\n\n",
      passes);
  std::printf(
      "| latency ms | power | thermometers | limit ms | fixed waits ms | / limit | worker ms | "
      "/ limit |\n|---:|---|---:|---:|---:|---:|---:|---:|\n");
  for (const int32_t latencyMs : {0, 1, 16}) {
    for (const Mix mix : {Mix::External, Mix::Parasite, Mix::Mixed}) {
      for (const int n : {1, 10, 100}) {
        const double limit = LimitMs(n, mix, latencyMs);
        const Figures before = ReferencePasses(n, mix, latencyMs, passes);
        const Figures now = WorkerPasses(n, mix, latencyMs, false, passes);
        std::printf("| %d | %s | %d | %.1f | %.1f | %.3f | %.1f | %.3f |%s%s\n", latencyMs,
                    MixName(mix), n, limit, before.passMs, before.passMs / limit, now.passMs,
                    now.passMs / limit, Missing(before.allRead), Missing(now.allRead));
        std::fflush(stdout);
      }
    }
  }
  std::printf(
      "\nlimit = conversion (600 ms, or the whole 800 ms wait where a thermometer is on "
      "parasite power) + wire time + round trips x latency. Target: 10 on their own supply "
      "within 1.02 x limit.\n\n");
}

void PrintCpuTable(int passes) {
  std::printf(
      "Worker CPU per pass, no latency, thermometers on their own supply; bus = the time "
      "between the worker's sleeps; later: the passes after the first, which learns when the "
      "conversions end:\n\n| low CPU | thermometers | pass ms | bus ms | CPU ms | CPU / bus | "
      "CPU / pass | later: CPU ms | later: CPU / bus |\n"
      "|:---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const bool lowCpu : {false, true}) {
    for (const int n : {1, 10, 20, 100}) {
      const Figures now = WorkerPasses(n, Mix::External, 0, lowCpu, passes);
      std::printf("| %s | %d | %.1f | %.1f | %.2f | %.1f %% | %.1f %% | %.2f | %.1f %% |%s\n",
                  lowCpu ? "on" : "off", n, now.passMs, now.busyMs, now.cpuMs,
                  100.0 * now.cpuMs / now.busyMs, 100.0 * now.cpuMs / now.passMs, now.laterCpuMs,
                  100.0 * now.laterCpuMs / now.laterBusyMs, Missing(now.allRead));
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nTarget: CPU at most 5 %% of the bus time at 1, 10, 20 and 100 thermometers (the "
      "figures before, from the same machine: bench_monitor of the previous build).\n");
}

}  // namespace
