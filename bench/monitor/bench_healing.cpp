// 100 thermometers on the paced virtual bus with one echo byte in 5000 held back 60 ms, for
// 10 minutes of bus time: how many searches found all 100, how many readings were lost
// against the echoes held back, how many passes were lost. A rescan is asked for every 20
// passes, so that searches run often enough to count. Prints figures; asserts nothing.
//
// The worker's own waits (the 100 ms steps, the conversion wait) are skipped on a clock that
// jumps ahead instead of sleeping, which the bus's conversions follow too; the echoes, their
// waits and the held-back echoes run in real time. So the wall time of a run is its bus time.
//
// With `unknown` the settings know none of them, as on a first start: the worker finds them
// by searching, and the figures say how many searches and how long it took until all 100
// were listed at once.
//
//   bench_healing [SECONDS [ONE_IN [DELAY_MS [unknown]]]]     defaults: 600 5000 60
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "monitor/monitor.h"
#include "onewire/serial_master.h"
#include "sim/virtual_bus.h"

namespace {

constexpr int Thermometers = 100;
constexpr int PassesPerRescan = 20;

double WallSeconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Real time plus every sleep skipped so far.
class JumpingClock : public Clock {
 public:
  uint32_t NowMs() override { return SystemClock().NowMs() + skipped_.load(); }
  void SleepMs(int32_t ms) override {
    if (ms > 0) skipped_.fetch_add(static_cast<uint32_t>(ms));
  }

 private:
  std::atomic<uint32_t> skipped_{0};
};

struct Figures {
  uint64_t passes = 0;
  uint64_t failedPasses = 0;
  uint64_t searches = 0;
  int searchesReported = 0;  // forced and requested ones, which say what they found
  int searchesFoundAll = 0;
  int searchesSaidIncomplete = 0;
  uint64_t readingsExpected = 0;
  uint64_t readingsLost = 0;
  uint64_t readingsLostUnlisted = 0;  // devices that a search left out of the list
  uint64_t echoesHeld = 0;
  double seconds = 0;
  uint64_t searchesUntilAllListed = 0;  // 0: never all at once
  double secondsUntilAllListed = 0;     // on the worker's clock, its waits included
};

// The GUI side: counts each pass's valid readings, asks for a rescan now and then, and stops
// the worker when the bus time is over.
class Observer : public MonitorEvents {
 public:
  Observer(Settings& settings, SharedSnapshot& shared, double seconds, Figures& figures,
           Clock& clock)
      : settings_(settings),
        shared_(shared),
        seconds_(seconds),
        figures_(figures),
        clock_(clock),
        startMs_(clock.NowMs()) {}

  void PostSnapshotReady() override {
    SensorSnapshot fetched = FetchSnapshot(shared_);
    const BusStats& stats = fetched.stats;
    if ((fetched.changes & SnapshotRecordsChanged) && stats.passes > figures_.passes) {
      int valid = 0;
      for (const SensorRecord& record : fetched.records) valid += record.reading.valid ? 1 : 0;
      figures_.readingsExpected += Thermometers;
      figures_.readingsLost += Thermometers - valid;
      figures_.readingsLostUnlisted += Thermometers - fetched.records.size();
      if (stats.passes % PassesPerRescan == 0)
        settings_.rescanRequested.store(1, std::memory_order_release);
    }
    if ((fetched.changes & SnapshotRecordsChanged) && figures_.searchesUntilAllListed == 0 &&
        fetched.records.size() >= static_cast<size_t>(Thermometers)) {
      figures_.searchesUntilAllListed = stats.searches;
      figures_.secondsUntilAllListed = (clock_.NowMs() - startMs_) / 1000.0;
    }
    figures_.passes = stats.passes;
    figures_.failedPasses = stats.failedPasses;
    figures_.searches = stats.searches;
    if (WallSeconds(start_) >= seconds_) settings_.stopRequested.store(1);
  }

  void ShowSearchStatus(const BusNotice& notice) override {
    if (notice.kind == BusNoticeKind::Searching) return;
    ++figures_.searchesReported;
    if (notice.kind == BusNoticeKind::SearchFound && notice.devices == 100)
      ++figures_.searchesFoundAll;
    if (notice.kind == BusNoticeKind::SearchFailed) ++figures_.searchesSaidIncomplete;
  }

 private:
  Settings& settings_;
  SharedSnapshot& shared_;
  const double seconds_;
  Figures& figures_;
  Clock& clock_;
  const uint32_t startMs_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

Figures Run(double seconds, uint32_t oneIn, uint32_t delayMs, bool unknown) {
  JumpingClock clock;
  VirtualBus bus(clock);
  // All of them known, as in an installation that has been running: the searches are the
  // requested ones (and the worker's own).
  Settings settings;
  for (int i = 0; i < Thermometers; ++i) {
    const RomCode rom = MakeRom(FamilyDS18B20, 0x9E3779B97F4Aull * (i + 1));
    bus.AddDevice(DeviceSetup{rom, 21.5});
    if (!unknown) settings.knownRoms.push_back(rom);
  }
  bus.SetLateEchoes(oneIn, delayMs);
  SimSerialService serial(bus, SimSerialService::Pacing::RealTime);
  OwResetLink();
  OwUsePlatform(serial, SystemClock());
  settings.portName.Store("/dev/sim-bench");
  settings.interval.store(1);
  SharedSnapshot shared;
  Figures figures;
  Observer observer(settings, shared, seconds, figures, clock);
  SerialLinkMaster master;
  WorkerContext context{settings, shared, observer, clock, master, settings};
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] { MeasurementWorker(context); });
  worker.join();
  figures.seconds = WallSeconds(start);
  figures.echoesHeld = bus.heldEchoes();
  OwResetLink();
  OwUsePlatform(PosixSerial(), SystemClock());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  const uint32_t oneIn = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 5000;
  const uint32_t delayMs = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 60;
  const bool unknown = argc > 4 && std::string(argv[4]) == "unknown";
  std::printf(
      "%d thermometers on the paced virtual bus, 1 echo byte in %u held back %u ms, "
      "%.0f s of bus time, a rescan every %d passes:\n\n",
      Thermometers, oneIn, delayMs, seconds, PassesPerRescan);
  const Figures f = Run(seconds, oneIn, delayMs, unknown);
  std::printf(
      "| bus s | passes | passes lost | searches | reported | found all 100 | "
      "said incomplete | echoes held | readings | lost | of which unlisted |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| %.0f | %llu | %llu | %llu | %d | %d | %d | %llu | %llu | %llu | %llu |\n",
              f.seconds, static_cast<unsigned long long>(f.passes),
              static_cast<unsigned long long>(f.failedPasses),
              static_cast<unsigned long long>(f.searches), f.searchesReported, f.searchesFoundAll,
              f.searchesSaidIncomplete, static_cast<unsigned long long>(f.echoesHeld),
              static_cast<unsigned long long>(f.readingsExpected),
              static_cast<unsigned long long>(f.readingsLost),
              static_cast<unsigned long long>(f.readingsLostUnlisted));
  std::printf(
      "\nTarget: at most one reading lost per echo held back; every search finds all "
      "100 or says it did not.\n");
  if (unknown) {
    std::printf(
        "\nNone known at start: all 100 listed after %llu searches, %.1f s on the worker's "
        "clock%s.\n",
        static_cast<unsigned long long>(f.searchesUntilAllListed), f.secondsUntilAllListed,
        f.searchesUntilAllListed == 0 ? " (never)" : "");
  }
  return 0;
}
