// Times the link's operations on the virtual bus paced at the real byte times, beside the
// time they occupy the wire and the round trips they wait for, in the plain and the batched
// exchanges, with and without the low-CPU option, in-process at an echo latency of 0, 1 and
// 16 ms and through gradovik-sim on a pseudo-terminal. Prints a table; asserts nothing.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "onewire/link_internal.h"
#include "sim/virtual_bus.h"
#include "tests/support/plain_exchanges.h"
#include "tests/support/sim_process.h"

namespace {

// A reset byte is 10 bits at 9600 baud, a slot 10 bits at 115200 baud.
constexpr double ResetWireMs = 10.0 * 1000.0 / 9600.0;
constexpr double SlotWireMs = 10.0 * 1000.0 / 115200.0;
constexpr int32_t SearchSlotsPerDevice = 8 + 64 * 3;  // command byte, then 3 slots a bit

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double WallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Where the link's bytes go and how devices join that bus. `sim` counts the writes (the
// round trips) where the bus is in-process; the pseudo-terminal's are not counted.
struct Transport {
  std::string name;
  SerialService* serial;
  SimSerialService* sim;
  int32_t latencyMs;
  std::string portPath;
  std::function<bool(uint64_t serialNumber)> addThermometer;
};

struct Row {
  std::string transport;
  testsupport::Exchanges exchanges = testsupport::Exchanges::Link;
  bool lowCpu = false;
  std::string operation;
  double wireMs = 0;
  int32_t latencyMs = 0;
  double roundTrips = -1;  // per run; -1 where not counted
  double wallMs = 0;
  double cpuMs = 0;
  std::string note;
};

// One operation: runs `reps` times, each worth `units` (devices of a search); returns false
// with the link's error when a run failed. The figures are per unit.
struct Operation {
  std::string name;
  double wireMs;
  int32_t reps;
  std::function<bool()> run;
  int32_t units = 1;
};

// Fewer repetitions where every round trip waits out the latency, and with the low-CPU
// option's sleeps (scale 5).
int32_t Reps(int32_t base, const Transport& transport, int32_t scale = 1) {
  return std::max(1, base / (1 + transport.latencyMs) / scale);
}

Row Measure(const Transport& transport, testsupport::Exchanges exchanges, bool lowCpu,
            const Operation& op) {
  Row row{.transport = transport.name,
          .exchanges = exchanges,
          .lowCpu = lowCpu,
          .operation = op.name,
          .wireMs = op.wireMs,
          .latencyMs = transport.latencyMs,
          .note = {}};
  const int64_t writesStart = transport.sim != nullptr ? transport.sim->writeCount() : 0;
  const double wallStart = WallMs();
  const double cpuStart = ThreadCpuMs();
  for (int32_t i = 0; i < op.reps; ++i) {
    if (!op.run()) {
      row.note = "failed: " + OwErrorText(OwLastError());
      break;
    }
  }
  const double runs = static_cast<double>(op.reps) * op.units;
  row.wallMs = (WallMs() - wallStart) / runs;
  row.cpuMs = (ThreadCpuMs() - cpuStart) / runs;
  if (transport.sim != nullptr) row.roundTrips = (transport.sim->writeCount() - writesStart) / runs;
  return row;
}

bool EnumerateExpecting(testsupport::Exchanges exchanges, int32_t devices) {
  OwSearchReset();
  RomCode rom{};
  int32_t found = 0;
  while (testsupport::SearchNextIn(exchanges, rom.data(), OwCurrentPort) == 1) ++found;
  return found == devices && OwLastError() == OwErrNoData;
}

std::vector<Operation> Operations(const Transport& transport, testsupport::Exchanges exchanges,
                                  int32_t scale, const RomCode& first) {
  return {
      {"reset", ResetWireMs, Reps(100, transport, scale),
       [] { return OwReset(OwCurrentPort) == 1; }},
      {"read slot", SlotWireMs, Reps(1000, transport, scale),
       [] {
         OwReadBit(OwCheckPort(OwCurrentPort), OwReadSlot);
         return OwLastError() == OwErrNone;
       }},
      {"Skip ROM + Convert T", ResetWireMs + 16 * SlotWireMs, Reps(100, transport, scale),
       [] {
         return OwResetSkipRom(OwCurrentPort) == 1 && OwStartConversion(0, OwCurrentPort) == 1;
       }},
      {"Match ROM + Read Scratchpad", ResetWireMs + (8 + 64 + 8 + 72) * SlotWireMs,
       Reps(25, transport, scale),
       [exchanges, first, scratchpad = std::array<uint8_t, 9>{}]() mutable {
         return testsupport::MatchReadScratchpadIn(exchanges, first.data(), scratchpad.data(),
                                                   OwCurrentPort) == 1;
       }},
  };
}

// A search of `devices`, figures per device.
Operation SearchOf(testsupport::Exchanges exchanges, int32_t devices, int32_t reps) {
  return {"ROM search, per device (" + std::to_string(devices) + ")",
          ResetWireMs + SearchSlotsPerDevice * SlotWireMs, reps,
          [exchanges, devices] { return EnumerateExpecting(exchanges, devices); }, devices};
}

// The transport's own latency: one slot byte out and its echo back through the serial
// service, busy-polled, without the link (bounded like a slot wait).
Operation EchoRoundTrip(const Transport& transport, int32_t handle) {
  SerialService& serial = *transport.serial;
  return {"echo round trip (no link)", SlotWireMs, Reps(1000, transport), [&serial, handle] {
            const uint8_t slot = 0xFF;
            if (serial.Write(handle, &slot, 1) != 1) return false;
            const double deadline = WallMs() + 36;
            while (serial.BytesWaiting(handle) < 1 && WallMs() < deadline) {
            }
            uint8_t echo = 0;
            return serial.Read(handle, &echo, 1) == 1;
          }};
}

// Runs every operation on one transport in both exchanges, with the low-CPU option off and,
// where `withLowCpu`, on.
void RunTransport(Transport& transport, bool withLowCpu, std::vector<Row>& rows) {
  OwResetLink();
  OwUsePlatform(*transport.serial, SystemClock());
  uint64_t devices = 1;
  transport.addThermometer(devices);
  const int32_t handle = OwOpen(transport.portPath, OwCurrentPort);
  if (handle == 0) {
    rows.push_back({.transport = transport.name,
                    .operation = "open",
                    .latencyMs = transport.latencyMs,
                    .note = "failed: " + OwErrorText(OwLastError())});
    return;
  }
  rows.push_back(
      Measure(transport, testsupport::Exchanges::Link, false, EchoRoundTrip(transport, handle)));
  const RomCode first = MakeRom(0x28, 1);
  const int32_t searched = transport.latencyMs == 0 ? 10 : transport.latencyMs < 10 ? 3 : 1;
  while (devices < static_cast<uint64_t>(searched)) transport.addThermometer(++devices);
  for (testsupport::Exchanges exchanges :
       {testsupport::Exchanges::Plain, testsupport::Exchanges::Link}) {
    for (bool lowCpu : {false, true}) {
      if (lowCpu && !withLowCpu) continue;
      OwSetOptions(lowCpu ? OwOptionLowCpu : 0);
      for (const Operation& op : Operations(transport, exchanges, lowCpu ? 5 : 1, first)) {
        rows.push_back(Measure(transport, exchanges, lowCpu, op));
      }
      rows.push_back(
          Measure(transport, exchanges, lowCpu, SearchOf(exchanges, searched, lowCpu ? 1 : 2)));
    }
  }
  OwSetOptions(0);
  OwClose(OwCurrentPort);
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf(
      "| transport | latency ms | exchanges | low CPU | operation | wire ms | round trips "
      "| wire + trips x latency ms | measured ms | ratio | CPU ms | CPU / measured |\n");
  std::printf("|---|---:|---|:---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    const double expected = r.wireMs + std::max(0.0, r.roundTrips) * r.latencyMs;
    char trips[32] = "-";
    if (r.roundTrips >= 0) std::snprintf(trips, sizeof trips, "%.1f", r.roundTrips);
    std::printf("| %s | %d | %s | %s | %s | %.3f | %s | %.3f | %.3f | %.3f | %.3f | %.1f %% |%s\n",
                r.transport.c_str(), r.latencyMs, testsupport::ExchangesName(r.exchanges),
                r.lowCpu ? "on" : "off", r.operation.c_str(), r.wireMs, trips, expected, r.wallMs,
                expected > 0 ? r.wallMs / expected : 0.0, r.cpuMs,
                r.wallMs > 0 ? 100.0 * r.cpuMs / r.wallMs : 0.0,
                r.note.empty() ? "" : (" " + r.note).c_str());
  }
  std::printf(
      "\nwire: reset %.3f ms, slot %.1f µs. ratio = measured / (wire + round trips x latency). "
      "Targets, batched: a reset within 1.2 x wire; the search within 1.2 x (wire + 65 x "
      "latency) and at most 70 round trips a device; a reading at most 3 round trips\n",
      ResetWireMs, SlotWireMs * 1e3);
  std::printf(
      "the pseudo-terminal has no wire time and no latency model: its figures are the "
      "transport's own latency\n");
}

}  // namespace

int main() {
  std::vector<Row> rows;

  VirtualBus bus(SystemClock());
  const auto addToBus = [&bus](uint64_t serialNumber) {
    bus.AddDevice({MakeRom(0x28, serialNumber), 21.0, PowerMode::External});
    return true;
  };
  for (int32_t latencyMs : {0, 1, 16}) {
    for (const DeviceSetup& device : bus.Devices()) bus.RemoveDevice(device.rom);
    SimSerialService paced(bus, SimSerialService::Pacing::RealTime, latencyMs);
    Transport inProcess{"in-process", &paced, &paced, latencyMs, "/dev/ttyVirtual", addToBus};
    RunTransport(inProcess, latencyMs == 0, rows);
  }

  testsupport::SimProcess sim(GRADOVIK_SIM_PATH, {});
  if (sim.ready()) {
    Transport pty{
        "gradovik-sim", &PosixSerial(), nullptr, 0, sim.link(), [&sim](uint64_t serialNumber) {
          char hex[13];
          std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(serialNumber));
          return sim.Command(std::string("add ds18b20 ") + hex + " temp=21").rfind("ok", 0) == 0;
        }};
    RunTransport(pty, true, rows);
  } else {
    rows.push_back({.transport = "gradovik-sim",
                    .operation = "start",
                    .note = "failed: no ready line (" + sim.readyLine() + ")"});
  }

  OwUsePlatform(PosixSerial(), SystemClock());
  PrintTable(rows);
  return 0;
}
