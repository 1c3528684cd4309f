// Times the kinds of bus master behind the master seam: a pass (Convert T to all, then each
// thermometer's scratchpad) and a whole enumeration, on the DS2480B and, as today's figure
// beside it, on the passive adapter, both in-process on the virtual bus paced at the real
// byte times (and a USB adapter's 16 ms latency); the DS2480B's beside the wire time its
// own 1-Wire activity takes. Then the owserver kind beside OWFS's own client, owread, on the
// same sensors through a real owserver in front of gradovik-sim. Prints tables; asserts
// nothing.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "onewire/ds2480b_master.h"
#include "onewire/link_internal.h"
#include "onewire/owserver_master.h"
#include "onewire/serial_master.h"
#include "sim/ds2480b.h"
#include "sim/virtual_bus.h"
#include "tests/support/owserver_process.h"
#include "tests/support/sim_process.h"

namespace {

constexpr int32_t Sensors = 25;
constexpr int32_t Reps = 3;

// The DS2480B's own time on the wire (regular speed): a reset with its presence wait, and
// 65 µs a time slot; a byte is eight slots, a search bit three.
constexpr double ResetMs = 1.04;
constexpr double SlotMs = 0.065;
constexpr double ReadWireMs = ResetMs + (1 + 8 + 1 + 9) * 8 * SlotMs;  // Match ROM, BEh, 9 bytes
constexpr double ConvertWireMs = 2 * ResetMs + (2 + 2) * 8 * SlotMs + SlotMs;  // power query too
constexpr double SearchWireMs = ResetMs + 8 * SlotMs + 64 * 3 * SlotMs;

double WallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

template <class Run>
double AverageMs(Run run) {
  const double start = WallMs();
  for (int32_t i = 0; i < Reps; ++i) run();
  return (WallMs() - start) / Reps;
}

struct Figures {
  double passMs = 0;
  double searchMs = 0;
  int32_t found = 0;
};

Figures Measure(BusMaster& master, const std::vector<RomCode>& roms) {
  Figures figures;
  figures.passMs = AverageMs([&] {
    master.ConvertAll();
    Scratchpad pad{};
    for (const RomCode& rom : roms) master.ReadScratchpad(rom, pad);
  });
  figures.searchMs = AverageMs([&] {
    master.BeginSearch();
    figures.found = 0;
    RomCode rom{};
    while (!master.SearchDone() && master.NextDevice(rom, 1, nullptr) == MasterError::None) {
      ++figures.found;
    }
  });
  return figures;
}

void SerialMasters() {
  std::printf(
      "| master | echo latency | pass of %d (ms) | wire (ms) | pass/wire | search of %d (ms) "
      "| wire (ms) | search/wire |\n|---|---:|---:|---:|---:|---:|---:|---:|\n",
      Sensors, Sensors);
  VirtualBus bus(SystemClock());
  std::vector<RomCode> roms;
  for (int32_t i = 0; i < Sensors; ++i) {
    roms.push_back(MakeRom(0x28, 0x100 + i));
    bus.AddDevice({roms.back(), 21.0, PowerMode::External});
  }
  const double passWire = ConvertWireMs + Sensors * ReadWireMs;
  const double searchWire = Sensors * SearchWireMs;
  for (int32_t latencyMs : {0, 16}) {
    for (SimAdapter adapter : {SimAdapter::Passive, SimAdapter::Ds2480b}) {
      SimSerialService paced(bus, SimSerialService::Pacing::RealTime, latencyMs);
      paced.SetAdapter(adapter);
      Figures figures;
      const char* name = adapter == SimAdapter::Passive ? "passive (today)" : "DS2480B";
      if (adapter == SimAdapter::Passive) {
        OwResetLink();
        OwUsePlatform(paced, SystemClock());
        SerialLinkMaster master;
        if (master.Open("/dev/ttyVirtual") != MasterError::None) continue;
        figures = Measure(master, roms);
        master.Close();
        OwUsePlatform(PosixSerial(), SystemClock());
        std::printf("| %s | %d ms | %.1f | | | %.1f (%d found) | | |\n", name, latencyMs,
                    figures.passMs, figures.searchMs, figures.found);
      } else {
        Ds2480bMaster master(paced, SystemClock());
        if (master.Open("/dev/ttyVirtual") != MasterError::None) continue;
        figures = Measure(master, roms);
        std::printf("| %s | %d ms | %.1f | %.1f | %.3f | %.1f (%d found) | %.1f | %.3f |\n", name,
                    latencyMs, figures.passMs, passWire, figures.passMs / passWire,
                    figures.searchMs, figures.found, searchWire, figures.searchMs / searchWire);
      }
    }
  }
}

void Owserver() {
  const std::vector<std::string> lines = {"ds18b20 serial=1 temp=21 conversion=genuine",
                                          "ds18b20 serial=2 temp=22", "ds18b20 serial=3 temp=23",
                                          "ds18s20 serial=4 temp=-4", "ds18b20 serial=5 temp=25"};
  testsupport::SimProcess sim(GRADOVIK_SIM_PATH, testsupport::DeviceOptions(lines));
  testsupport::OwServer server;
  if (!testsupport::OwfsInstalled() || !sim.ready() || !server.Start({"--passive", sim.link()})) {
    std::printf("\nowserver: not run (owserver, ow-shell or gradovik-sim missing)\n");
    return;
  }
  OwserverMaster master;
  if (master.Open(server.address()) != MasterError::None) return;
  std::vector<RomCode> roms;
  master.BeginSearch();
  RomCode rom{};
  while (!master.SearchDone() && master.NextDevice(rom, 1, nullptr) == MasterError::None) {
    roms.push_back(rom);
  }
  const double scratchpadsMs = AverageMs([&] {
    Scratchpad pad{};
    for (const RomCode& r : roms) master.ReadScratchpad(r, pad);
  });
  const double owreadScratchpadsMs = AverageMs([&] {
    for (const RomCode& r : roms) server.Read("/" + OwfsDeviceName(r) + "/scratchpad");
  });
  // A whole pass as the worker makes it (one conversion for all, 750 ms, then the reads)
  // beside owread reading each temperature uncached (a conversion each).
  const double passMs = AverageMs([&] {
    master.ConvertAll();
    SystemClock().SleepMs(750);
    Scratchpad pad{};
    for (const RomCode& r : roms) master.ReadScratchpad(r, pad);
  });
  const double owreadTemperaturesMs = AverageMs([&] {
    for (const RomCode& r : roms) server.Read("/" + OwfsDeviceName(r) + "/temperature");
  });
  std::printf(
      "\n| owserver --passive, %zu sensors | this master (ms) | owread (ms) | ratio |\n"
      "|---|---:|---:|---:|\n",
      roms.size());
  std::printf("| every scratchpad, uncached | %.1f | %.1f | %.2f |\n", scratchpadsMs,
              owreadScratchpadsMs, scratchpadsMs / owreadScratchpadsMs);
  std::printf(
      "| every temperature, uncached: one conversion for all / one each | %.1f | %.1f | "
      "%.2f |\n",
      passMs, owreadTemperaturesMs, passMs / owreadTemperaturesMs);
}

}  // namespace

int main() {
  SerialMasters();
  Owserver();
  return 0;
}
