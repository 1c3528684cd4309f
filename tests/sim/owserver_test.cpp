// OWFS's owserver, an independent master with drivers of its own for the DS2480B line
// driver (-d) and the passive adapter (--passive), must find and read on gradovik-sim
// exactly what the bus was given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/rom_text.h"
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

// The other families as OWFS reads them: each chip's type, temperature and a DS1825's
// address pins, and a MAX31850 told from a DS1825 by its scratchpad alone, its cold junction
// and its faults' bits where OWFS expects them.
TEST_P(OwserverTest, ReadsTheOtherFamiliesAsTheirDatasheetsHaveThem) {
  if (!testsupport::OwfsInstalled()) GTEST_SKIP() << "owserver or ow-shell is not installed";
  const RomCode ds1822 = MakeRom(SimFamilyDS1822, 0x220001);
  const RomCode ds1825 = MakeRom(SimFamilyDS1825, 0x250001);
  const RomCode max31850 = MakeRom(SimFamilyDS1825, 0x310001);
  const RomCode ds28ea00 = MakeRom(SimFamilyDS28EA00, 0x420001);
  std::vector<std::string> options = GetParam().simOptions;
  for (const char* line :
       {"ds1822 serial=220001 temp=-10.125", "ds1825 serial=250001 temp=30.0625 pins=5",
        "max31850 serial=310001 temp=500.25 cold=24.5 conversion=75",
        "ds28ea00 serial=420001 temp=-40"})
    options.insert(options.end(), {"--device", line});
  testsupport::SimProcess sim(GRADOVIK_SIM_PATH, options);
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  testsupport::OwServer server;
  ASSERT_TRUE(server.Start({GetParam().owserverOption, sim.link()}));

  const struct {
    RomCode rom;
    const char* property;
    const char* value;
  } reads[] = {
      {ds1822, "type", "DS1822"},
      {ds1822, "temperature", "-10.125"},
      {ds1825, "type", "DS1825"},
      {ds1825, "temperature", "30.0625"},
      {ds1825, "prog_addr", "5"},
      {ds28ea00, "type", "DS28EA00"},
      {ds28ea00, "temperature", "-40"},
      {max31850, "temperature", "24.5"},  // OWFS's name for the cold junction
      {max31850, "fault", "0"},
  };
  for (const auto& r : reads) {
    const std::string path = "/" + OwfsName(r.rom) + "/" + r.property;
    const CommandResult read = server.Read(path);
    ASSERT_EQ(read.status, 0) << path << ": " << read.output;
    EXPECT_EQ(read.output, r.value) << path;
  }
  // OWFS lists a thermocouple's properties only for a chip whose scratchpad says MAX31850.
  const CommandResult thermocouple = server.Dir("/" + OwfsName(max31850));
  EXPECT_NE(thermocouple.output.find("/open_circuit\n"), std::string::npos) << thermocouple.output;
  const CommandResult plain = server.Dir("/" + OwfsName(ds1825));
  EXPECT_EQ(plain.output.find("/open_circuit"), std::string::npos) << plain.output;

  // Each fault in the bit OWFS reads it from, after a conversion that latched it.
  const struct {
    const char* fault;
    const char* property;
  } faults[] = {{"open", "open_circuit"}, {"gnd", "ground_short"}, {"vcc", "vdd_short"}};
  const std::string device = "/" + OwfsName(max31850);
  for (const auto& f : faults) {
    ASSERT_EQ(sim.Command("thermocouple " + SimRomText(max31850) + " " + f.fault).rfind("ok", 0),
              0u);
    ASSERT_EQ(server.Read(device + "/temperature").status, 0);  // converts
    EXPECT_EQ(server.Read(device + "/" + std::string(f.property)).output, "1") << f.fault;
    EXPECT_EQ(server.Read(device + "/fault").output, "1") << f.fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, OwserverTest, ::testing::ValuesIn(Adapters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
