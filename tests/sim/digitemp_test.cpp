// DigiTemp's passive-adapter master, an independent implementation of the bus protocol,
// must find and read on gradovik-sim exactly what the bus was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "sim/virtual_bus.h"
#include "tests/support/sim_process.h"

namespace {

using testsupport::CommandResult;
using testsupport::OnPath;
using testsupport::RunCommand;

const char* const DigiTemp = "digitemp_DS9097";

// DigiTemp's %R: the ROM bytes in bus order as hex.
std::string HexRom(const RomCode& rom) {
  std::string text;
  char digits[3];
  for (uint8_t byte : rom) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

TEST(DigiTempTest, FindsAndReadsBothFamiliesOnBothPowers) {
  if (!OnPath(DigiTemp)) GTEST_SKIP() << DigiTemp << " is not installed";
  struct Sensor {
    const char* line;
    RomCode rom;
    double celsius;
  };
  const Sensor sensors[] = {
      {"ds18b20 serial=0000000005C4B3A2 temp=21.25 power=external",
       MakeRom(SimFamilyDS18B20, 0x5C4B3A2), 21.25},
      {"ds18b20 serial=00000000A0B1 temp=-10.125 power=parasite", MakeRom(SimFamilyDS18B20, 0xA0B1),
       -10.125},
      {"ds18s20 serial=000000123456 temp=-5.5 power=external", MakeRom(SimFamilyDS18S20, 0x123456),
       -5.5},
      {"ds18s20 serial=0000007E5A01 temp=30.6875 power=parasite",
       MakeRom(SimFamilyDS18S20, 0x7E5A01), 30.6875},
  };
  std::vector<std::string> deviceLines;
  for (const Sensor& s : sensors) deviceLines.push_back(s.line);
  testsupport::SimProcess sim(GRADOVIK_SIM_PATH, testsupport::DeviceOptions(deviceLines));
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  const std::string rc = sim.dir() + "/digitemprc";

  const CommandResult init =
      RunCommand({DigiTemp, "-q", "-s", sim.link(), "-c", rc, "-i"}, sim.dir());
  ASSERT_EQ(init.status, 0) << init.output;
  for (const Sensor& s : sensors) {
    EXPECT_NE(init.output.find(HexRom(s.rom)), std::string::npos) << HexRom(s.rom) << "\n"
                                                                  << init.output;
  }

  const CommandResult read = RunCommand({DigiTemp, "-q", "-c", rc, "-a", "-o%R %.4C"}, sim.dir());
  ASSERT_EQ(read.status, 0) << read.output;
  std::map<std::string, double> readings;
  std::stringstream lines(read.output);
  std::string rom;
  double celsius = 0;
  while (lines >> rom >> celsius) readings[rom] = celsius;
  ASSERT_EQ(readings.size(), std::size(sensors)) << read.output;
  for (const Sensor& s : sensors) {
    ASSERT_EQ(readings.count(HexRom(s.rom)), 1u) << HexRom(s.rom) << "\n" << read.output;
    EXPECT_NEAR(readings[HexRom(s.rom)], s.celsius, 1e-3) << s.line;
  }
}

}  // namespace
