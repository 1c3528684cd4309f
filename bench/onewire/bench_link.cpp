// Times the link's operations on the virtual bus paced at the real byte times, beside the
// time they occupy the wire, with and without the low-CPU option, in-process and through
// gradovik-sim on a pseudo-terminal. Prints a table; asserts nothing.
#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "onewire/link_internal.h"
#include "sim/virtual_bus.h"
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

// Where the link's bytes go and how devices join that bus.
struct Transport {
  std::string name;
  SerialService* serial;
  std::string portPath;
  std::function<bool(uint64_t serialNumber)> addThermometer;
};

struct Row {
  std::string transport;
  bool lowCpu;
  std::string operation;
  double wireMs;
  double wallMs;
  double cpuMs;
  std::string note;
};

// One operation: runs `reps` times; returns false with the link's error when a run failed.
struct Operation {
  std::string name;
  double wireMs;
  int32_t reps;
  std::function<bool()> run;
};

Row Measure(const Transport& transport, bool lowCpu, const Operation& op) {
  Row row{transport.name, lowCpu, op.name, op.wireMs, 0, 0, ""};
  const double wallStart = WallMs();
  const double cpuStart = ThreadCpuMs();
  for (int32_t i = 0; i < op.reps; ++i) {
    if (!op.run()) {
      row.note = "failed: " + OwErrorText(OwLastError());
      break;
    }
  }
  row.wallMs = (WallMs() - wallStart) / op.reps;
  row.cpuMs = (ThreadCpuMs() - cpuStart) / op.reps;
  return row;
}

bool EnumerateExpecting(int32_t devices) {
  OwSearchReset();
  RomCode rom{};
  int32_t found = 0;
  while (OwSearchNext(rom.data(), OwCurrentPort) == 1) ++found;
  return found == devices && OwLastError() == OwErrNoData;
}

std::vector<Operation> Operations(int32_t reps, const RomCode& first) {
  return {
      {"reset", ResetWireMs, 20 * reps, [] { return OwReset(OwCurrentPort) == 1; }},
      {"read slot", SlotWireMs, 200 * reps,
       [] {
         OwReadBit(OwCheckPort(OwCurrentPort), OwReadSlot);
         return OwLastError() == OwErrNone;
       }},
      {"Skip ROM + Convert T", ResetWireMs + 16 * SlotWireMs, 20 * reps,
       [] {
         return OwResetSkipRom(OwCurrentPort) == 1 && OwStartConversion(0, OwCurrentPort) == 1;
       }},
      {"Match ROM + Read Scratchpad", ResetWireMs + (8 + 64 + 8 + 72) * SlotWireMs, 5 * reps,
       [first, scratchpad = std::array<uint8_t, 9>{}]() mutable {
         return OwMatchRom(first.data(), OwCurrentPort) == 1 &&
                OwReadScratchpad(scratchpad.data(), OwCurrentPort) == 1;
       }},
  };
}

Operation SearchOf(int32_t devices, int32_t reps) {
  return {"ROM search, " + std::to_string(devices) + (devices == 1 ? " device" : " devices"),
          devices * (ResetWireMs + SearchSlotsPerDevice * SlotWireMs), reps,
          [devices] { return EnumerateExpecting(devices); }};
}

// The transport's own latency: one slot byte out and its echo back through the serial
// service, busy-polled, without the link (bounded like a slot wait).
Operation EchoRoundTrip(SerialService& serial, int32_t handle) {
  return {"echo round trip (no link)", SlotWireMs, 1000, [&serial, handle] {
            const uint8_t slot = 0xFF;
            if (serial.Write(handle, &slot, 1) != 1) return false;
            const double deadline = WallMs() + 36;
            while (serial.BytesWaiting(handle) < 1 && WallMs() < deadline) {
            }
            uint8_t echo = 0;
            return serial.Read(handle, &echo, 1) == 1;
          }};
}

// Runs every operation on one transport with the low-CPU option off and on.
void RunTransport(Transport& transport, std::vector<Row>& rows) {
  OwResetLink();
  OwUsePlatform(*transport.serial, SystemClock());
  uint64_t devices = 1;
  transport.addThermometer(devices);
  const int32_t handle = OwOpen(transport.portPath, OwCurrentPort);
  if (handle == 0) {
    rows.push_back(
        {transport.name, false, "open", 0, 0, 0, "failed: " + OwErrorText(OwLastError())});
    return;
  }
  rows.push_back(Measure(transport, false, EchoRoundTrip(*transport.serial, handle)));
  const RomCode first = MakeRom(0x28, 1);
  for (bool lowCpu : {false, true}) {
    OwSetOptions(lowCpu ? OwOptionLowCpu : 0);
    for (const Operation& op : Operations(lowCpu ? 1 : 5, first)) {
      rows.push_back(Measure(transport, lowCpu, op));
    }
  }
  struct SearchCase {
    int32_t devices;
    int32_t reps;
  };
  for (const SearchCase& search : {SearchCase{1, 10}, SearchCase{10, 3}, SearchCase{50, 1}}) {
    while (devices < static_cast<uint64_t>(search.devices)) transport.addThermometer(++devices);
    for (bool lowCpu : {false, true}) {
      OwSetOptions(lowCpu ? OwOptionLowCpu : 0);
      rows.push_back(Measure(transport, lowCpu, SearchOf(search.devices, search.reps)));
    }
  }
  OwClose(OwCurrentPort);
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("%-13s %-7s %-29s %10s %11s %7s %13s %9s  %s\n", "transport", "low CPU", "operation",
              "wire ms", "measured ms", "ratio", "overhead µs", "CPU ms", "");
  for (const Row& r : rows) {
    std::printf("%-13s %-7s %-29s %10.3f %11.3f %7.3f %13.1f %9.3f  %s\n", r.transport.c_str(),
                r.lowCpu ? "on" : "off", r.operation.c_str(), r.wireMs, r.wallMs,
                r.wireMs > 0 ? r.wallMs / r.wireMs : 0.0, (r.wallMs - r.wireMs) * 1e3, r.cpuMs,
                r.note.c_str());
  }
  std::printf(
      "\nwire: reset %.3f ms, slot %.1f µs; targets: blocks within 1.10 x wire time, a "
      "single slot's overhead over the pseudo-terminal below 50 µs without low CPU\n",
      ResetWireMs, SlotWireMs * 1e3);
  std::printf(
      "the pseudo-terminal has no wire time: its figures are the transport's latency, "
      "and a slot's overhead there is the read slot beside the bare echo round trip\n");
}

}  // namespace

int main() {
  std::vector<Row> rows;

  VirtualBus bus(SystemClock());
  SimSerialService paced(bus, SimSerialService::Pacing::RealTime);
  Transport inProcess{"in-process", &paced, "/dev/ttyVirtual", [&bus](uint64_t serialNumber) {
                        bus.AddDevice({MakeRom(0x28, serialNumber), 21.0, PowerMode::External});
                        return true;
                      }};
  RunTransport(inProcess, rows);

  testsupport::SimProcess sim(GRADOVIK_SIM_PATH, {});
  if (sim.ready()) {
    Transport pty{
        "gradovik-sim", &PosixSerial(), sim.link(), [&sim](uint64_t serialNumber) {
          char hex[13];
          std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(serialNumber));
          return sim.Command(std::string("add ds18b20 ") + hex + " temp=21").rfind("ok", 0) == 0;
        }};
    RunTransport(pty, rows);
  } else {
    rows.push_back({"gradovik-sim", false, "start", 0, 0, 0,
                    "failed: no ready line (" + sim.readyLine() + ")"});
  }

  OwUsePlatform(PosixSerial(), SystemClock());
  PrintTable(rows);
  return 0;
}
