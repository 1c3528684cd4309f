// The whole link through the real termios service on a pseudo-terminal, against the
// gradovik-sim program: speed switches, echoes and line settings as a real port sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "onewire/ds2480b_master.h"
#include "onewire/link_internal.h"
#include "sim/virtual_bus.h"
#include "tests/support/sim_process.h"

namespace {

class PtyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OwResetLink();
    OwUsePlatform(PosixSerial(), SystemClock());
    ASSERT_TRUE(sim.ready()) << sim.readyLine();
  }
  void TearDown() override {
    OwClose(OwCurrentPort);
    OwResetLink();
  }

  static std::vector<RomCode> Enumerate() {
    std::vector<RomCode> found;
    OwSearchReset();
    RomCode rom{};
    while (OwSearchNext(rom.data(), OwCurrentPort) == 1) found.push_back(rom);
    return found;
  }

  // The ROM as the control channel takes it: family, serial most significant first, CRC.
  static std::string RomHex(const RomCode& rom) {
    std::string hex;
    for (int i : {0, 6, 5, 4, 3, 2, 1, 7}) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02X", rom[i]);
      hex += digits;
    }
    return hex;
  }

  static int16_t RawTemperature(const RomCode& rom) {
    uint8_t scratchpad[9] = {};
    EXPECT_EQ(OwMatchRom(rom.data(), OwCurrentPort), 1);
    EXPECT_EQ(OwReadScratchpad(scratchpad, OwCurrentPort), 1);
    EXPECT_EQ(OwCrc8(scratchpad, 8), scratchpad[8]);
    return static_cast<int16_t>(scratchpad[0] | scratchpad[1] << 8);
  }

  testsupport::SimProcess sim{
      GRADOVIK_SIM_PATH,
      testsupport::DeviceOptions({"ds18b20 serial=0000000005C4B3A2 temp=23.5 power=external",
                                  "ds18s20 serial=000000001234 temp=-5 power=parasite"})};
  const RomCode b20 = MakeRom(0x28, 0x5C4B3A2);
  const RomCode s20 = MakeRom(0x10, 0x1234);
};

TEST_F(PtyLinkTest, FindsAndReadsTheThermometers) {
  ASSERT_GE(OwOpen(sim.link(), OwCurrentPort), 1000);
  EXPECT_EQ(OwReset(OwCurrentPort), 1);  // presence seen at 9600 baud
  EXPECT_EQ(OwLastError(), OwErrNone);

  const std::vector<RomCode> found = Enumerate();
  EXPECT_EQ(OwLastError(), OwErrNoData);
  EXPECT_EQ(found, (std::vector<RomCode>{s20, b20}));  // 0x10 sorts before 0x28 bit by bit

  EXPECT_EQ(RawTemperature(b20), 85 * 16);  // power-on value until the first conversion
  ASSERT_EQ(OwResetSkipRom(OwCurrentPort), 1);
  ASSERT_EQ(OwStartConversion(800, OwCurrentPort), 1);
  EXPECT_EQ(RawTemperature(b20), 376);  // 23.5 °C in 1/16 °C
  EXPECT_EQ(RawTemperature(s20), -10);  // -5 °C in 1/2 °C

  EXPECT_EQ(OwMatchRom(b20.data(), OwCurrentPort), 1);
  EXPECT_EQ(OwReadPowerSupply(OwCurrentPort), 1);
  EXPECT_EQ(OwMatchRom(s20.data(), OwCurrentPort), 1);
  EXPECT_EQ(OwReadPowerSupply(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNone);
}

TEST_F(PtyLinkTest, ReportsBusFaultsAndSurvivesAReopen) {
  ASSERT_NE(OwOpen(sim.link(), OwCurrentPort), 0);
  ASSERT_EQ(sim.Command("fault no-echo").rfind("ok", 0), 0u);
  EXPECT_EQ(OwReset(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(OwTouchByte(0xFF, OwCurrentPort), 0xFF);
  EXPECT_EQ(OwLastError(), OwErrExchange);

  ASSERT_EQ(sim.Command("fault none").rfind("ok", 0), 0u);
  ASSERT_EQ(sim.Command("remove " + RomHex(b20)).rfind("ok", 0), 0u);
  EXPECT_EQ(OwClose(OwCurrentPort), 1);
  ASSERT_NE(OwOpen(sim.link(), OwCurrentPort), 0);
  EXPECT_EQ(Enumerate(), std::vector<RomCode>{s20});
  EXPECT_EQ(OwClose(OwCurrentPort), 1);
  EXPECT_EQ(OwOpen(sim.link() + ".missing", OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
}

}  // namespace

namespace {

// The DS2480B master through the termios service, on gradovik-sim's DS2480B: the master
// reset at 4800 baud, the switch to 115200, every reopen a fresh start.
TEST(PtyDs2480bTest, ReadsTheBusAndOpensAgain) {
  testsupport::SimProcess sim(
      GRADOVIK_SIM_PATH,
      {"--ds2480b", "--device", "ds18b20 serial=0000000005C4B3A2 temp=23.5 power=external",
       "--device", "ds18s20 serial=000000001234 temp=-5 power=parasite conversion=fast"});
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  const RomCode b20 = MakeRom(0x28, 0x5C4B3A2);
  const RomCode s20 = MakeRom(0x10, 0x1234);
  Ds2480bMaster master(PosixSerial(), SystemClock());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(master.Open(sim.link()), MasterError::None) << round;
    std::set<RomCode> found;
    master.BeginSearch();
    while (!master.SearchDone() && found.size() < 5) {
      RomCode rom{};
      ASSERT_EQ(master.NextDevice(rom, 1, nullptr), MasterError::None);
      found.insert(rom);
    }
    EXPECT_EQ(found, (std::set<RomCode>{b20, s20}));
    ASSERT_EQ(master.ConvertAll(), MasterError::None);
    SystemClock().SleepMs(SimGenuineConversionMs + 50);
    Scratchpad pad{};
    ASSERT_EQ(master.ReadScratchpad(b20, pad), MasterError::None);
    EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]);
    EXPECT_EQ(static_cast<int16_t>(pad[0] | pad[1] << 8), 23.5 * 16);
    ASSERT_EQ(master.ReadScratchpad(s20, pad), MasterError::None);
    EXPECT_EQ(static_cast<int16_t>(pad[0] | pad[1] << 8), -5 * 2);
    master.Close();
  }
}

}  // namespace
