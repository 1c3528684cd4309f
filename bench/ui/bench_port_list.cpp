// What opening the port list costs: SerialPortEntries and the PortCombo refill on a fixture
// /dev of a hundred entries (32 ttyS slots of which 4 have hardware, 4 USB adapters behind
// by-id links, virtual consoles and the usual nodes), and on this machine's /dev and /sys.
//
//   bench_port_list [rounds, default 200]
//
// Prints the median, 99th percentile and largest time per build in milliseconds; the goal
// is well under 50 ms. Asserts nothing.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/port_fixture.h"
#include "ui/port_list.h"

namespace {

using testsupport::PortFixture;

// A /dev like a desktop's: 100 entries, with the sysfs entries of the ttyS slots.
void FillLikeADesktop(const PortFixture& fixture) {
  for (int n = 0; n < 32; ++n) {
    fixture.AddSerialPort("ttyS" + std::to_string(n), n < 2 || n == 4 || n == 5 ? "4" : "0");
  }
  for (int n = 0; n < 4; ++n) {
    fixture.AddDevice("ttyUSB" + std::to_string(n));
    fixture.AddById("usb-FTDI_FT232R_A" + std::to_string(n) + "-if00-port0",
                    "ttyUSB" + std::to_string(n));
  }
  fixture.AddDevice("ttyACM0");
  for (int n = 0; n < 50; ++n) fixture.AddDevice("tty" + std::to_string(n));
  for (const char* name : {"null", "zero", "random", "urandom", "full", "ptmx", "console", "tty",
                           "kmsg", "mem", "port", "rtc0", "hpet"}) {
    fixture.AddDevice(name);
  }
}

size_t CountEntries(const std::filesystem::path& dir) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

void Report(const char* what, int rounds, const std::function<void(int)>& build) {
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    build(round);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-56s median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what, ms[ms.size() / 2],
              ms[static_cast<size_t>(0.99 * (ms.size() - 1))], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);

  const PortFixture fixture;
  FillLikeADesktop(fixture);
  const std::string dev = fixture.dev().string();
  const std::string sys = fixture.sys().string();
  std::printf("fixture /dev: %zu entries, %zu listed; %d rounds\n", CountEntries(fixture.dev()),
              SerialPortEntries(dev, sys).size(), rounds);
  Report("SerialPortEntries, fixture", rounds, [&](int) { SerialPortEntries(dev, sys); });

  PortComboBox combo(nullptr, dev, sys);
  combo.SelectPort("/dev/ttyUSB9");
  Report("PortCombo refill, fixture, nothing changed", rounds, [&](int) { combo.FillPortList(); });
  // A device that comes and goes between the rounds makes every refill rebuild the list.
  Report("PortCombo refill, fixture, a device plugged/unplugged", rounds, [&](int round) {
    if (round % 2 == 0) {
      fixture.AddDevice("ttyACM1");
    } else {
      std::filesystem::remove(fixture.dev() / "ttyACM1");
    }
    combo.FillPortList();
  });

  std::printf("this machine's /dev: %zu entries, listed:\n", CountEntries("/dev"));
  for (const std::string& entry : SerialPortEntries()) std::printf("  %s\n", entry.c_str());
  Report("SerialPortEntries, this machine", rounds, [](int) { SerialPortEntries(); });
  return 0;
}
