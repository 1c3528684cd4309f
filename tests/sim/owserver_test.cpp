// OWFS's owserver, an independent master with drivers of its own for the DS2480B line
// driver (-d) and the passive adapter (--passive), must find and read on gradovik-sim
// exactly what the bus was given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/virtual_bus.h"
#include "tests/support/owserver_process.h"

namespace {

using testsupport::CommandResult;

struct Adapter {
  const char* name;
  std::vector<std::string> simOptions;  // besides the devices
  const char* owserverOption;           // before the simulator's link
};

const Adapter Adapters[] = {
    {"Ds2480b", {"--ds2480b"}, "-d"},
    {"Passive", {}, "--passive"},
};

// OWFS's name of a device: the family, a dot, the serial number's bytes in bus order.
std::string OwfsName(const RomCode& rom) {
  char name[16];
  std::snprintf(name, sizeof name, "%02X.%02X%02X%02X%02X%02X%02X", rom[0], rom[1], rom[2], rom[3],
                rom[4], rom[5], rom[6]);
  return name;
}

class OwserverTest : public ::testing::TestWithParam<Adapter> {};

TEST_P(OwserverTest, FindsAndReadsBothFamiliesOnBothPowers) {
  if (!testsupport::OwfsInstalled()) GTEST_SKIP() << "owserver or ow-shell is not installed";
  struct Sensor {
    const char* line;
    RomCode rom;
    double celsius;
    bool external;
  };
  const Sensor sensors[] = {
      {"ds18b20 serial=0000000005C4B3A2 temp=21.25 power=external",
       MakeRom(SimFamilyDS18B20, 0x5C4B3A2), 21.25, true},
      {"ds18b20 serial=00000000A0B1 temp=-10.125 power=parasite", MakeRom(SimFamilyDS18B20, 0xA0B1),
       -10.125, false},
      {"ds18s20 serial=000000123456 temp=-5.5 power=external", MakeRom(SimFamilyDS18S20, 0x123456),
       -5.5, true},
      {"ds18s20 serial=0000007E5A01 temp=30.6875 power=parasite conversion=fast",
       MakeRom(SimFamilyDS18S20, 0x7E5A01), 30.6875, false},
  };
  std::vector<std::string> options = GetParam().simOptions;
  for (const Sensor& s : sensors) options.insert(options.end(), {"--device", s.line});
  options.insert(options.end(), {"--device", "device family=01 serial=0000001A2B3C"});
  testsupport::SimProcess sim(GRADOVIK_SIM_PATH, options);
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  testsupport::OwServer server;
  ASSERT_TRUE(server.Start({GetParam().owserverOption, sim.link()}));

  const CommandResult listing = server.Dir("/");
  ASSERT_EQ(listing.status, 0) << listing.output;
  for (const Sensor& s : sensors) {
    EXPECT_NE(listing.output.find("/" + OwfsName(s.rom) + "\n"), std::string::npos)
        << OwfsName(s.rom) << "\n"
        << listing.output;
  }
  EXPECT_NE(listing.output.find("/01.3C2B1A000000\n"), std::string::npos) << listing.output;

  for (const Sensor& s : sensors) {
    const std::string device = "/" + OwfsName(s.rom);
    const CommandResult temperature = server.Read(device + "/temperature");
    ASSERT_EQ(temperature.status, 0) << s.line << ": " << temperature.output;
    EXPECT_NEAR(std::strtod(temperature.output.c_str(), nullptr), s.celsius, 1e-3)
        << s.line << ": " << temperature.output;
    const CommandResult power = server.Read(device + "/power");
    ASSERT_EQ(power.status, 0) << s.line << ": " << power.output;
    EXPECT_EQ(power.output, s.external ? "1" : "0") << s.line;
  }

  // A new temperature is what the next uncached read converts.
  ASSERT_EQ(sim.Command("set 28-000005C4B3A2-2F 37.0625").rfind("ok", 0), 0u);
  const CommandResult changed = server.Read("/" + OwfsName(sensors[0].rom) + "/temperature");
  ASSERT_EQ(changed.status, 0) << changed.output;
  EXPECT_NEAR(std::strtod(changed.output.c_str(), nullptr), 37.0625, 1e-3) << changed.output;
}

INSTANTIATE_TEST_SUITE_P(Adapters, OwserverTest, ::testing::ValuesIn(Adapters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
