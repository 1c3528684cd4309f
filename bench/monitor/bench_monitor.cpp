// One measurement pass with 1 to 100 thermometers on the paced virtual bus: the bus time of
// a pass beside its wire time, and the worker's CPU time per pass with and without the
// low-CPU option. Prints figures; asserts nothing.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "sim/virtual_bus.h"

namespace {

constexpr double ResetMs = 1.04;
constexpr double SlotMs = 0.0868;

// One reset with Skip ROM and Convert T, then per thermometer one reset with Match ROM
// (72 slots), Read Scratchpad (8 slots) and the scratchpad itself (72 slots).
double WireMsPerPass(int thermometers) {
  return ResetMs + 16 * SlotMs + thermometers * (ResetMs + (72 + 8 + 72) * SlotMs);
}

double NowMs(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The worker's clock: real sleeps, and the wall and thread CPU time spent between them,
// which is the bus part of the passes (the 100 ms steps are excluded).
class BusTimeClock : public Clock {
 public:
  uint32_t NowMs() override { return SystemClock().NowMs(); }
  void SleepMs(int32_t ms) override {
    EndBusyStretch();
    SystemClock().SleepMs(ms);
    busySince_ = ::NowMs(CLOCK_MONOTONIC);
    if (cpuAtFirstStep_ < 0) cpuAtFirstStep_ = ::NowMs(CLOCK_THREAD_CPUTIME_ID);
  }
  // On the worker thread, after it returned.
  void Finish() {
    EndBusyStretch();
    cpuMs_ = ::NowMs(CLOCK_THREAD_CPUTIME_ID) - cpuAtFirstStep_;
  }
  double busyMs() const { return busyMs_; }
  double cpuMs() const { return cpuMs_; }

 private:
  void EndBusyStretch() {
    if (busySince_ >= 0) busyMs_ += ::NowMs(CLOCK_MONOTONIC) - busySince_;
  }
  double busySince_ = -1;  // the start-up build before the first step is not a pass
  double busyMs_ = 0;
  double cpuAtFirstStep_ = -1;
  double cpuMs_ = 0;
};

class PassCounter : public MonitorEvents {
 public:
  PassCounter(Settings& settings, int passes) : settings_(settings), passes_(passes) {}
  void PostSnapshotReady() override {
    if (++published_ > passes_) settings_.stopRequested.store(1);  // the first is the start
  }
  void ShowSearchStatus(const std::string&) override {}

 private:
  Settings& settings_;
  int passes_;
  int published_ = 0;
};

struct Figures {
  double busMs;
  double cpuMs;
  bool readingsShown;
};

Figures MeasurePasses(int thermometers, bool lowCpu, int passes) {
  VirtualBus bus(SystemClock());
  Settings settings;
  for (int i = 0; i < thermometers; ++i) {
    const RomCode rom = MakeRom(FamilyDS18B20, 0x1000 + i);
    bus.AddDevice(DeviceSetup{rom, 21.5});
    settings.knownRoms.push_back(rom);
  }
  SimSerialService serial(bus, SimSerialService::Pacing::RealTime);
  OwResetLink();
  OwUsePlatform(serial, SystemClock());
  OwSetOptions(lowCpu ? OwOptionLowCpu : 0);
  settings.portName.Store("/dev/sim-bench");
  settings.interval.store(1);
  SharedSnapshot shared;
  PassCounter counter(settings, passes);
  BusTimeClock clock;
  WorkerContext context{settings, shared, counter, clock};
  std::thread worker([&] {
    MeasurementWorker(context);
    clock.Finish();
  });
  worker.join();
  OwResetLink();
  OwUsePlatform(PosixSerial(), SystemClock());

  bool shown = shared.snapshot.records.size() == static_cast<size_t>(thermometers);
  for (const SensorRecord& record : shared.snapshot.records)
    shown = shown && record.cells[ColTemperature].text == "21.5 °C";
  return {clock.busyMs() / passes, clock.cpuMs() / passes, shown};
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("Measurement pass on the paced virtual bus, %d passes each (per pass):\n\n", passes);
  std::printf(
      "| thermometers | low CPU | wire ms | bus ms | bus / wire | worker CPU ms | CPU / bus |\n");
  std::printf("|---:|:---:|---:|---:|---:|---:|---:|\n");
  for (const bool lowCpu : {false, true}) {
    for (const int thermometers : {1, 10, 50, 100}) {
      const Figures f = MeasurePasses(thermometers, lowCpu, passes);
      const double wire = WireMsPerPass(thermometers);
      std::printf("| %d | %s | %.1f | %.1f | %.3f | %.1f | %.1f %%%s |\n", thermometers,
                  lowCpu ? "on" : "off", wire, f.busMs, f.busMs / wire, f.cpuMs,
                  100.0 * f.cpuMs / f.busMs, f.readingsShown ? "" : " (readings missing!)");
      std::fflush(stdout);
    }
  }
  std::printf("\nTargets: bus / wire <= 1.10; with low CPU on, CPU / bus < 5 %%.\n");
  return 0;
}
