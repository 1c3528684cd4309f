// Writes the seed corpus of fuzz_link: the run of link_drive.h on the virtual bus, with a
// few device sets and line faults, recorded as the echo stream that EchoStreamSerial
// plays back. Usage: link_seed_recorder <directory>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "echo_stream_serial.h"
#include "link_drive.h"
#include "sim/virtual_bus.h"

namespace {

// The virtual bus behind the port. Each echo is taken off the bus at once, kept for the
// link's reads, and appended to `stream` in the EchoStreamSerial form (raw when it has the
// length sent, counted otherwise).
class RecordingSerial : public SerialService {
 public:
  explicit RecordingSerial(SimSerialService& sim) : sim_(sim) {}

  std::vector<uint8_t> stream;
  int32_t writes = 0;
  int32_t speed = 115200;

  int32_t Open(int32_t port, const std::string& path) override { return sim_.Open(port, path); }
  bool IsOpen(int32_t handle) override { return sim_.IsOpen(handle); }
  void SetControlLine(int32_t handle, ControlLine line, bool asserted) override {
    sim_.SetControlLine(handle, line, asserted);
  }
  // Counts the kept echo and not the bus's own queue, which Write has already emptied; Read takes
  // from the same place, so the two agree.
  int32_t BytesWaiting(int32_t) override { return static_cast<int32_t>(input_.size()); }
  void WaitForInput(int32_t, int32_t, int32_t) override {}  // the echo is taken at the write
  int32_t Read(int32_t, uint8_t* buffer, int32_t count) override {
    return TakeInput(input_, buffer, count);
  }
  // Every call adds one record to the stream, even when the bus accepts less or answers nothing,
  // so the records stay in step with the link's writes.
  int32_t Write(int32_t handle, const uint8_t* data, int32_t count) override {
    ++writes;
    const int32_t accepted = sim_.Write(handle, data, count);
    std::vector<uint8_t> echo(static_cast<size_t>(sim_.BytesWaiting(handle)));
    // The buffer is sized by what is waiting, then cut to what Read really delivered, so no zero
    // filler gets into the echo.
    echo.resize(
        static_cast<size_t>(sim_.Read(handle, echo.data(), static_cast<int32_t>(echo.size()))));
    input_.insert(input_.end(), echo.begin(), echo.end());
    // For 8 bytes sent and 8 echoed the record is ShapeRaw and the 8 bytes; for 16 echoed it is
    // ShapeCounted, 16 and the 16 bytes; for none, ShapeCounted and 0. A write accepted only in
    // part is counted even if the echo has the full length.
    const bool sameLength = accepted == count && echo.size() == static_cast<size_t>(count);
    stream.push_back(sameLength ? EchoStreamSerial::ShapeRaw : EchoStreamSerial::ShapeCounted);
    if (!sameLength) stream.push_back(static_cast<uint8_t>(echo.size()));
    stream.insert(stream.end(), echo.begin(), echo.end());
    return accepted;
  }
  void Close(int32_t handle) override { sim_.Close(handle); }
  bool SetSpeed(int32_t handle, int32_t rate) override {
    const bool switched = sim_.SetSpeed(handle, rate);
    // A refused switch leaves the last accepted rate in place.
    if (switched) speed = rate;
    return switched;
  }

 private:
  // Not owned: the bus service must outlive this port.
  SimSerialService& sim_;
  std::deque<uint8_t> input_;
};

// One seed: the name becomes its file name, the options its first byte.
struct Scenario {
  const char* name;
  int32_t options;
  LineFault fault;
  std::vector<DeviceSetup> devices;
};

std::vector<Scenario> Scenarios() {
  const RomCode b20 = MakeRom(SimFamilyDS18B20, 0x0005C4B3A2);
  // Differs from b20 only in the lowest bit of the number (A2 against A3).
  const RomCode b20b = MakeRom(SimFamilyDS18B20, 0x0005C4B3A3);
  const RomCode s20 = MakeRom(SimFamilyDS18S20, 0x000801234567);
  return {
      {"one_ds18b20", 0, LineFault::None, {{b20, 21.5}}},
      {"two_sensors_parasite",
       OwOptionLowCpu,
       LineFault::None,
       {{b20, -10.25}, {s20, 30.5, PowerMode::Parasite}}},
      {"three_sensors_inverted",
       OwOptionInvertLines,
       LineFault::None,
       {{b20, 0.0}, {b20b, 85.0}, {s20, -55.0}}},
      {"scratchpad_crc_damaged",
       OwOptionLinesUntouched,
       LineFault::None,
       {{b20, 25.0, PowerMode::External, false, true}}},
      {"empty_bus", 0, LineFault::None, {}},
      {"bus_shorted", 0, LineFault::Shorted, {{b20, 21.5}}},
      {"no_echo", 0, LineFault::NoEcho, {{b20, 21.5}}},
      {"doubled_echo", 0, LineFault::DoubledEcho, {{b20, 21.5}}},
      {"short_echo", 0, LineFault::ShortEcho, {{b20, 21.5}}},
  };
}

bool WriteSeed(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing comes first in the condition, so the file is closed even after a short write, and a
  // failure while flushing the last bytes counts too.
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  for (const Scenario& scenario : Scenarios()) {
    // Clock, bus and port are new for each scenario, so no device, fault or unread echo carries
    // over. Each is built on the one before it, which fixes the order of declaration.
    FakeClock clock;
    VirtualBus bus(clock);
    for (const DeviceSetup& device : scenario.devices) bus.AddDevice(device);
    bus.SetLineFault(scenario.fault);
    SimSerialService sim(bus);
    RecordingSerial port(sim);
    link_drive::DriveLink(port, clock, scenario.options);
    // The stream starts at the second byte of the seed, after the options.
    std::vector<uint8_t> seed{static_cast<uint8_t>(scenario.options)};
    seed.insert(seed.end(), port.stream.begin(), port.stream.end());
    // The directory must exist already, as fopen creates only the file.
    if (!WriteSeed(std::string(argv[1]) + "/" + scenario.name, seed)) {
      std::fprintf(stderr, "cannot write %s\n", scenario.name);
      return 1;
    }
  }
  // The last scenario's port and clock ended with the loop body, so the link is reset and given
  // the system's serial service and clock.
  OwResetLink();
  OwUsePlatform(PosixSerial(), SystemClock());
  return 0;
}
