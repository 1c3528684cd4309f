// The kernel w1 master on the folder gradovik-sim keeps in the shape of /sys/bus/w1/devices
// (no kernel module loads here): the kernel's listing and file formats, the bulk conversion,
// true scratchpads for the worker's rules, a slave the kernel drops, a folder that goes, and
// a file the program may not read.
#include "onewire/w1_master.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "sim/virtual_bus.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(W1FormatTest, NamesAndTheSlaveFile) {
  const RomCode rom = MakeRom(0x28, 0x5C4B3A2);
  EXPECT_EQ(W1SlaveName(rom), "28-000005c4b3a2");
  RomCode parsed{};
  ASSERT_TRUE(ParseW1SlaveName("28-000005C4B3A2", parsed));
  EXPECT_EQ(parsed, rom);
  for (const char* other : {"w1_bus_master1", "not found.", "28-000005c4b3a", "28.000005c4b3a2"}) {
    EXPECT_FALSE(ParseW1SlaveName(other, parsed)) << other;
  }
  Scratchpad pad{};
  ASSERT_TRUE(ParseW1Slave(
      "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n72 01 4b 46 7f ff 0e 10 57 t=23125\n", pad));
  EXPECT_EQ(pad, (Scratchpad{0x72, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0E, 0x10, 0x57}));
  for (const char* broken : {"", "72 01 4b\n", "72 01 4b 46 7f ff 0e 10 5\n",
                             "zz 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n"}) {
    EXPECT_FALSE(ParseW1Slave(broken, pad)) << broken;
  }
}

class W1MasterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.ready()) << sim.readyLine(); }

  std::vector<RomCode> Enumerate() {
    std::vector<RomCode> found;
    master.BeginSearch();
    while (!master.SearchDone() && found.size() < 10) {
      RomCode rom{};
      if (master.NextDevice(rom, 0, nullptr) != MasterError::None) break;
      found.push_back(rom);
    }
    return found;
  }

  // Waits (a few seconds at most) for what the simulated kernel shows to satisfy `done`.
  template <class Done>
  bool Eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  static int16_t Raw(const Scratchpad& pad) { return static_cast<int16_t>(pad[0] | (pad[1] << 8)); }

  testsupport::TempDir base;
  const std::string devices = base.path() + "/devices";
  testsupport::SimProcess sim{
      GRADOVIK_SIM_PATH,
      {"--w1", devices, "--device", "ds18b20 serial=0000000005C4B3A2 temp=21.25 conversion=fast",
       "--device", "ds18s20 serial=000000123456 temp=-5.5 power=parasite conversion=fast",
       "--device", "device family=01 serial=0000001A2B3C"}};
  const RomCode b20 = MakeRom(0x28, 0x5C4B3A2);
  const RomCode s20 = MakeRom(0x10, 0x123456);
  const RomCode serialNumber = MakeRom(0x01, 0x1A2B3C);
  W1Master master;
};

TEST_F(W1MasterTest, ListsBulkConvertsAndReadsTrueScratchpads) {
  for (const std::string& address : {devices, devices + "/w1_bus_master1"}) {
    ASSERT_EQ(master.Open(address), MasterError::None) << address;
    const std::vector<RomCode> found = Enumerate();
    EXPECT_EQ(std::set<RomCode>(found.begin(), found.end()),
              (std::set<RomCode>{b20, s20, serialNumber}))
        << address;
    EXPECT_EQ(master.Verify(b20), MasterError::None);
    EXPECT_EQ(master.Verify(MakeRom(0x28, 0x99)), MasterError::NoData);
  }

  ASSERT_EQ(master.ConvertAll(), MasterError::None);
  EXPECT_FALSE(master.ConversionDone()) << "the kernel takes the trigger and converts";
  ASSERT_TRUE(Eventually([&] { return master.ConversionDone(); }));
  Scratchpad pad{};
  ASSERT_EQ(master.ReadScratchpad(b20, pad), MasterError::None);
  EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]);
  EXPECT_EQ(Raw(pad), 21.25 * 16);
  ASSERT_EQ(master.ReadScratchpad(s20, pad), MasterError::None);
  EXPECT_EQ(Raw(pad), -5.5 * 2);
  PowerSupply power = PowerSupply::Unknown;
  ASSERT_EQ(master.ReadPowerSupply(s20, power), MasterError::None);
  EXPECT_EQ(power, PowerSupply::Parasite);
  ASSERT_EQ(master.ReadPowerSupply(b20, power), MasterError::None);
  EXPECT_EQ(power, PowerSupply::External);

  // The chip's bytes reach the worker as the kernel read them, its verdict notwithstanding.
  ASSERT_EQ(sim.Command("crc 28-000005C4B3A2-2F on").rfind("ok", 0), 0u);
  ASSERT_TRUE(Eventually([&] {
    return master.ReadScratchpad(b20, pad) == MasterError::None && SimCrc8(pad.data(), 8) != pad[8];
  }));
  ASSERT_EQ(sim.Command("crc 28-000005C4B3A2-2F off").rfind("ok", 0), 0u);

  // Gone from the wire: all ones while the kernel still lists it, then it drops it.
  ASSERT_EQ(sim.Command("absent 28-000005C4B3A2-2F on").rfind("ok", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return master.Verify(b20) == MasterError::NoData; }));
  ASSERT_EQ(master.ReadScratchpad(b20, pad), MasterError::None);
  EXPECT_EQ(pad, (Scratchpad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(master.Gone());
  sim.Stop();
  EXPECT_TRUE(master.Gone()) << "the folder went with its kernel";
  EXPECT_EQ(master.Open(devices), MasterError::NoPort);
}

// The resolution file sets the chip's configuration byte (and so its conversion), the
// EEPROM is written only by the explicit copy, and chips without a choice refuse both.
TEST_F(W1MasterTest, WritesTheResolutionAndCopiesToEepromOnlyWhenAsked) {
  ASSERT_EQ(master.Open(devices), MasterError::None);
  ASSERT_TRUE(Eventually([&] { return Enumerate().size() == 3; }));
  const std::string b20Text = "28-000005C4B3A2-2F";
  ASSERT_EQ(sim.Command("memory " + b20Text), "ok scratchpad=12 eeprom=12 copies=0");
  Scratchpad pad{};
  ASSERT_EQ(master.ReadScratchpad(b20, pad), MasterError::None);
  struct Case {
    uint8_t configuration;
    const char* memory;
  };
  for (const Case& c : {Case{0x3F, "ok scratchpad=10 eeprom=12 copies=0"},
                        Case{0x1F, "ok scratchpad=9 eeprom=12 copies=0"},
                        Case{0x7F, "ok scratchpad=12 eeprom=12 copies=0"}}) {
    ASSERT_EQ(master.WriteScratchpad(b20, {pad[2], pad[3], c.configuration}), MasterError::None);
    EXPECT_TRUE(Eventually([&] { return sim.Command("memory " + b20Text) == c.memory; }))
        << c.memory << ", is " << sim.Command("memory " + b20Text);
    EXPECT_TRUE(Eventually([&] {
      return master.ReadScratchpad(b20, pad) == MasterError::None && pad[4] == c.configuration;
    })) << "the kernel's w1_slave shows the configuration byte";
  }
  EXPECT_EQ(master.Problem(), "");

  ASSERT_EQ(master.WriteScratchpad(b20, {pad[2], pad[3], 0x3F}), MasterError::None);
  ASSERT_TRUE(Eventually(
      [&] { return sim.Command("memory " + b20Text) == "ok scratchpad=10 eeprom=12 copies=0"; }));
  ASSERT_EQ(master.CopyScratchpad(b20, PowerSupply::External), MasterError::None);
  EXPECT_TRUE(Eventually([&] {
    return sim.Command("memory " + b20Text) == "ok scratchpad=10 eeprom=10 copies=1";
  })) << sim.Command("memory " + b20Text);
  // The copy is the chip's: a power cycle recalls it.
  ASSERT_EQ(sim.Command("power-cycle " + b20Text), "ok");
  EXPECT_TRUE(Eventually(
      [&] { return sim.Command("memory " + b20Text) == "ok scratchpad=10 eeprom=10 copies=1"; }));

  // A DS18S20 has no resolution to choose; a parasite chip's copy is refused before the kernel.
  EXPECT_EQ(master.WriteScratchpad(s20, {0x4B, 0x46, 0x3F}), MasterError::Argument);
  EXPECT_EQ(master.CopyScratchpad(s20, PowerSupply::Parasite), MasterError::Argument);
  EXPECT_EQ(master.CopyScratchpad(b20, PowerSupply::Parasite), MasterError::Argument);
  EXPECT_EQ(sim.Command("memory " + b20Text), "ok scratchpad=10 eeprom=10 copies=1");
}

// A kernel whose w1_slave only root's group may read (as some distributions have it).
TEST(W1PermissionTest, AFileThatMayNotBeReadIsNamedWithItsGroup) {
  testsupport::TempDir base;
  const std::string master = base.path() + "/w1_bus_master1";
  const RomCode rom = MakeRom(0x28, 0x5C4B3A2);
  const std::string slave = master + "/" + W1SlaveName(rom);
  ASSERT_EQ(mkdir(master.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(slave.c_str(), 0755), 0);
  std::ofstream(master + "/w1_master_slaves") << W1SlaveName(rom) << "\n";
  std::ofstream(slave + "/w1_slave") << "50 05 4b 46 7f ff 0c 10 1c : crc=1c YES\n"
                                     << "50 05 4b 46 7f ff 0c 10 1c t=85000\n";
  ASSERT_EQ(chmod((slave + "/w1_slave").c_str(), 0640), 0);
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  W1Master w1;
  ASSERT_EQ(w1.Open(base.path()), MasterError::None);
  const int status = testsupport::RunAsOrdinaryUser([&] {
    Scratchpad pad{};
    if (w1.ReadScratchpad(rom, pad) != MasterError::Exchange) return 3;
    const std::string problem = w1.Problem();
    return problem.find(slave + "/w1_slave") != std::string::npos &&
                   problem.find("group root") != std::string::npos
               ? 0
               : 4;
  });
  EXPECT_EQ(status, 0) << "3: not refused, 4: the problem does not name the file and group";
  Scratchpad pad{};
  if (geteuid() == 0) {
    EXPECT_EQ(w1.ReadScratchpad(rom, pad), MasterError::None) << "root reads it";
    EXPECT_EQ(w1.Problem(), "");
  }
}

// Files only root may write: the resolution and the EEPROM command each named when refused.
TEST(W1PermissionTest, AResolutionFileThatMayNotBeWrittenIsNamed) {
  testsupport::TempDir base;
  const std::string master = base.path() + "/w1_bus_master1";
  const RomCode rom = MakeRom(0x28, 0x5C4B3A2);
  const std::string slave = master + "/" + W1SlaveName(rom);
  ASSERT_EQ(mkdir(master.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(slave.c_str(), 0755), 0);
  std::ofstream(master + "/w1_master_slaves") << W1SlaveName(rom) << "\n";
  std::ofstream(slave + "/resolution") << "12\n";
  std::ofstream(slave + "/eeprom_cmd");
  for (const char* file : {"resolution", "eeprom_cmd"})
    ASSERT_EQ(chmod((slave + "/" + file).c_str(), 0644), 0);
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  W1Master w1;
  ASSERT_EQ(w1.Open(base.path()), MasterError::None);
  const int status = testsupport::RunAsOrdinaryUser([&] {
    if (w1.WriteScratchpad(rom, {0x4B, 0x46, 0x3F}) != MasterError::Exchange) return 3;
    if (w1.Problem().find(slave + "/resolution") == std::string::npos) return 4;
    if (w1.CopyScratchpad(rom, PowerSupply::External) != MasterError::Exchange) return 5;
    if (w1.Problem().find(slave + "/eeprom_cmd") == std::string::npos) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0) << "3/5: not refused, 4/6: the problem does not name the file";
  if (geteuid() == 0) {
    ASSERT_EQ(w1.WriteScratchpad(rom, {0x4B, 0x46, 0x3F}), MasterError::None) << "root writes";
    std::ifstream in(slave + "/resolution");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "10\n");
  }
}

}  // namespace
