// One measurement pass with 1 to 100 thermometers on the paced virtual bus at an echo
// latency of 0, 1 and 16 ms, in the plain and the batched exchanges: the bus time of a pass
// beside its wire time plus its round trips times the latency, and the worker's CPU time per
// pass, without the low-CPU option and, at no latency, with it. Prints figures; asserts
// nothing.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "onewire/link_internal.h"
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
// which is the bus part of the passes (the 100 ms steps are excluded), and the port's
// writes (round trips) from the first step on.
class BusTimeClock : public Clock {
 public:
  explicit BusTimeClock(const SimSerialService& serial) : serial_(serial) {}
  uint32_t NowMs() override { return SystemClock().NowMs(); }
  void SleepMs(int32_t ms) override {
    EndBusyStretch();
    SystemClock().SleepMs(ms);
    busySince_ = ::NowMs(CLOCK_MONOTONIC);
    if (cpuAtFirstStep_ < 0) {
      cpuAtFirstStep_ = ::NowMs(CLOCK_THREAD_CPUTIME_ID);
      writesAtFirstStep_ = serial_.writeCount();
    }
  }
  // On the worker thread, after it returned.
  void Finish() {
    EndBusyStretch();
    cpuMs_ = ::NowMs(CLOCK_THREAD_CPUTIME_ID) - cpuAtFirstStep_;
    writes_ = serial_.writeCount() - writesAtFirstStep_;
  }
  double busyMs() const { return busyMs_; }
  double cpuMs() const { return cpuMs_; }
  int64_t writes() const { return writes_; }

 private:
  void EndBusyStretch() {
    if (busySince_ >= 0) busyMs_ += ::NowMs(CLOCK_MONOTONIC) - busySince_;
  }
  const SimSerialService& serial_;
  double busySince_ = -1;  // the start-up build before the first step is not a pass
  double busyMs_ = 0;
  double cpuAtFirstStep_ = -1;
  double cpuMs_ = 0;
  int64_t writesAtFirstStep_ = 0;
  int64_t writes_ = 0;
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
  double roundTrips;
  bool readingsShown;
};

struct Setup {
  int32_t latencyMs;
  bool lowCpu;
};

Figures MeasurePasses(int thermometers, const Setup& setup, int passes) {
  VirtualBus bus(SystemClock());
  Settings settings;
  for (int i = 0; i < thermometers; ++i) {
    const RomCode rom = MakeRom(FamilyDS18B20, 0x1000 + i);
    bus.AddDevice(DeviceSetup{rom, 21.5});
    settings.knownRoms.push_back(rom);
  }
  SimSerialService serial(bus, SimSerialService::Pacing::RealTime, setup.latencyMs);
  OwResetLink();
  OwUsePlatform(serial, SystemClock());
  OwSetOptions(setup.lowCpu ? OwOptionLowCpu : 0);
  settings.portName.Store("/dev/sim-bench");
  settings.interval.store(1);
  SharedSnapshot shared;
  PassCounter counter(settings, passes);
  BusTimeClock clock(serial);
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
  return {clock.busyMs() / passes, clock.cpuMs() / passes,
          static_cast<double>(clock.writes()) / passes, shown};
}

void PrintRow(int thermometers, const Setup& setup, const Figures& f) {
  const double wire = WireMsPerPass(thermometers);
  const double expected = wire + f.roundTrips * setup.latencyMs;
  std::printf(
      "| %d | %s | %s | %d | %.1f | %.1f | %.1f | %.1f | %.3f | %.3f | %.1f | %.1f %% |%s\n",
      setup.latencyMs, "batched", setup.lowCpu ? "on" : "off", thermometers, wire, f.roundTrips,
      expected, f.busMs, f.busMs / expected, f.busMs / wire, f.cpuMs, 100.0 * f.cpuMs / f.busMs,
      f.readingsShown ? "" : " (readings missing!)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  std::printf("Measurement pass on the paced virtual bus, %d passes each (per pass):\n\n", passes);
  std::printf(
      "| latency ms | exchanges | low CPU | thermometers | wire ms | round trips | wire + trips x "
      "latency ms | bus ms | ratio | bus / wire | worker CPU ms | CPU / bus |\n");
  std::printf("|---:|---|:---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<Setup> setups;
  for (const int32_t latencyMs : {0, 1, 16}) {
    setups.push_back({latencyMs, false});
  }
  setups.push_back({0, true});
  for (const Setup& setup : setups) {
    for (const int thermometers : {1, 10, 100}) {
      PrintRow(thermometers, setup, MeasurePasses(thermometers, setup, passes));
    }
  }
  std::printf(
      "\nratio = bus / (wire + round trips x latency). Targets, batched without low CPU: "
      "CPU / bus <= 5 %% at every N, bus / wire <= 1.10 from 10 thermometers up (no latency), "
      "at most 3 round trips a thermometer.\n");
  return 0;
}
