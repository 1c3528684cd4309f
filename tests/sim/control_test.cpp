// gradovik-sim's config lines, control commands and demo dynamics, without a terminal.
#include <gtest/gtest.h>

#include "sim/rom_text.h"
#include "sim/sim_control.h"
#include "tests/sim/test_master.h"

namespace {

// Fixture that keeps a controller, its bus and a fake clock together in memory, so commands act at
// once and time moves only when a test moves it. Find gives the tests a view of one device's
// setup.
class ControlTest : public ::testing::Test {
 protected:
  const DeviceSetup* Find(const RomCode& rom) {
    // Replaces the snapshot on each call, so a pointer from an earlier Find must not be used after
    // the next one, and it doesn't follow later changes on the bus.
    devices = bus.Devices();
    for (const auto& d : devices) {
      if (d.rom == rom) return &d;
    }
    return nullptr;
  }

  // The order of these three matters: the bus is built on the clock and the controller on the bus,
  // and members are initialized in order of declaration.
  FakeClock clock{0};
  VirtualBus bus{clock};
  SimController controller{bus};
  std::vector<DeviceSetup> devices;
  const RomCode b20 = MakeRom(SimFamilyDS18B20, 0x000005C4B3A2);
};

TEST(RomTextTest, BothFormsAndRejects) {
  const RomCode rom = MakeRom(SimFamilyDS18B20, 0x000005C4B3A2);
  // Family, 48-bit serial and CRC. The text puts the serial's highest byte first, while the ROM
  // array holds its lowest byte first, right after the family.
  EXPECT_EQ(SimRomText(rom), "28-000005C4B3A2-2F");
  EXPECT_EQ(ParseRomText("28-000005C4B3A2-2F"), rom);
  EXPECT_EQ(ParseRomText("28000005c4b3a22f"), rom);
  // In turn: empty, a digit short, a wrong separator, a letter that is not hex, and a digit too
  // many.
  for (const char* bad :
       {"", "28-000005C4B3A2-2", "28+000005C4B3A2-2F", "28000005C4B3A22G", "28-000005C4B3A2-2F0"}) {
    EXPECT_FALSE(ParseRomText(bad)) << bad;
  }
}

TEST_F(ControlTest, ConfigDescribesDevicesAndFaults) {
  std::string error;
  ASSERT_TRUE(
      controller.LoadConfig("# demo bus\n"
                            "ds18b20 serial=0000000005C4B3A2 temp=23.5 power=external\n"
                            "\n"
                            "ds18s20 serial=ABC temp=-5 power=parasite absent crc conversion=slow"
                            "  # comment\r\n"
                            "device family=01 serial=77\n"
                            "ds18b20 rom=28-000000000001-00 conversion=45\n"
                            "fault shorted\n",
                            error))
      << error;
  // Four device lines make four devices; the comment, the blank line and the fault add none.
  ASSERT_EQ(bus.Devices().size(), 4u);
  ASSERT_NE(Find(b20), nullptr);
  EXPECT_EQ(Find(b20)->temperature, 23.5);
  const DeviceSetup* s20 = Find(MakeRom(SimFamilyDS18S20, 0xABC));
  ASSERT_NE(s20, nullptr);
  EXPECT_EQ(s20->power, PowerMode::Parasite);
  EXPECT_TRUE(s20->absent);
  EXPECT_TRUE(s20->crcDamaged);
  EXPECT_EQ(s20->conversionMs, SimSlowCloneConversionMs);
  // Without conversion= a device gets the genuine time.
  EXPECT_EQ(Find(b20)->conversionMs, SimGenuineConversionMs);
  EXPECT_NE(Find(MakeRom(0x01, 0x77)), nullptr);
  ASSERT_NE(Find(RomCode{0x28, 0x01, 0, 0, 0, 0, 0, 0x00}), nullptr) << "rom= keeps a wrong CRC";
  // The ROM has to be spelled out here, because MakeRom would give serial 1 the CRC 29 and not 00.
  EXPECT_EQ(Find(RomCode{0x28, 0x01, 0, 0, 0, 0, 0, 0x00})->conversionMs, 45);
  EXPECT_EQ(bus.lineFault(), LineFault::Shorted);
}

TEST_F(ControlTest, ConfigErrorsNameTheLine) {
  // Among these, 1000000000000 needs 49 bits where a serial has 48, drift=1..2 has no period, and
  // family=100 doesn't fit in a byte.
  const char* const bad[] = {
      "ds18b20",
      "ds18b20 serial=XYZ",
      "ds18b20 serial=1000000000000",
      "ds18b20 serial=1 temp=warm",
      "ds18b20 serial=1 temp=nan",
      "ds18b20 serial=1 power=solar",
      "ds18b20 serial=1 drift=1..2",
      "ds18b20 serial=1 drift=5..1/0s",
      "ds18b20 serial=1 flap=-1s",
      "ds18b20 serial=1 colour=red",
      "device family=100 serial=1",
      "thermistor serial=1",
      "fault broken",
  };
  for (const char* line : bad) {
    SimController fresh(bus);
    std::string error;
    EXPECT_FALSE(fresh.LoadConfig(std::string("\n") + line, error)) << line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << line << " -> " << error;
  }
  std::string error;
  EXPECT_FALSE(controller.LoadConfig("ds18b20 serial=1\nds18b20 serial=1\n", error));
  EXPECT_EQ(error, "line 2: 28-000000000001-29 is already on the bus");
}

TEST_F(ControlTest, CommandsChangeTheBus) {
  EXPECT_EQ(controller.Execute("list"), "ok 0 devices");
  // The reply carries the complete ROM with its CRC, which is how a client learns the address for
  // later commands.
  EXPECT_EQ(controller.Execute("add ds18b20 0000000005C4B3A2 temp=21.5"), "ok 28-000005C4B3A2-2F");
  EXPECT_EQ(controller.Execute("add ds18s20 1 power=parasite"), "ok 10-000000000001-CC");
  EXPECT_EQ(controller.Execute("add device 2 family=01"), "ok 01-000000000002-53");
  EXPECT_EQ(controller.Execute("set 28-000005C4B3A2-2F -10.25"), "ok");
  EXPECT_EQ(controller.Execute("absent 10-000000000001-CC"), "error usage: absent ROM on|off");
  EXPECT_EQ(controller.Execute("absent 10000000000001CC on"), "ok");
  EXPECT_EQ(controller.Execute("crc 28-000005C4B3A2-2F on"), "ok");
  EXPECT_EQ(controller.Execute("conversion 28-000005C4B3A2-2F fast"), "ok");
  EXPECT_EQ(Find(b20)->conversionMs, SimFastCloneConversionMs);
  // Devices come in the order they were added. The second was given no temperature and shows 85,
  // the generic one has none and shows a dash, and a conversion time is printed just for the
  // device where it was changed.
  EXPECT_EQ(controller.Execute("list"),
            "ok 3 devices: 28-000005C4B3A2-2F ds18b20 -10.25 external crc conversion=30; "
            "10-000000000001-CC ds18s20 85 parasite absent; 01-000000000002-53 device - external");
  EXPECT_EQ(controller.Execute("power 28-000005C4B3A2-2F parasite"), "ok");
  EXPECT_EQ(Find(b20)->power, PowerMode::Parasite);
  EXPECT_EQ(controller.Execute("fault late"), "ok");
  EXPECT_EQ(controller.Execute("fault"), "ok late");
  EXPECT_EQ(bus.lineFault(), LineFault::LateEcho);
  EXPECT_EQ(controller.Execute("power-cycle 28-000005C4B3A2-2F"), "ok");
  EXPECT_EQ(controller.Execute("late-echoes"), "ok off, 0 held");
  EXPECT_EQ(controller.Execute("late-echoes 5000 60"), "ok");
  EXPECT_EQ(controller.Execute("late-echoes"), "ok 1 in 5000 by 60 ms, 0 held");
  EXPECT_EQ(controller.Execute("late-echoes off"), "ok");
  EXPECT_EQ(controller.Execute("remove 28-000005C4B3A2-2F"), "ok");
  EXPECT_EQ(Find(b20), nullptr);

  // These depend on the state left above: the DS18B20 is gone, so its well-formed ROM is now
  // unknown, and serial 1 of the DS18S20 is already taken.
  const char* const refused[] = {
      "",
      "frobnicate",
      "list all",
      "set 28-000005C4B3A2-2F 20",
      "set 10-000000000001-CC hot",
      "set nonsense 20",
      "remove",
      "crc 10-000000000001-CC maybe",
      "fault sideways",
      "add ds18s20 1",
      "add",
      "power 10-000000000001-CC solar",
      "power-cycle",
      "power-cycle 10-000000000001-CC now",
      "power-cycle 28-000000000009-00",
      "conversion 28-000005C4B3A2-2F",
      "conversion 28-000005C4B3A2-2F slowish",
      "conversion 28-000005C4B3A2-2F 10001",
      "conversion 28-000000000009-00 fast",
      "late-echoes 0 60",
      "late-echoes 5000",
      "late-echoes 5000 0",
      "late-echoes 5000 60ms",
      "late-echoes on",
  };
  for (const char* command : refused) {
    EXPECT_EQ(controller.Execute(command).rfind("error ", 0), 0u) << command;
  }
}

TEST_F(ControlTest, PowerCycleBringsThePowerOnScratchpadBack) {
  // Hands the master's bytes straight to the bus, with no serial service or terminal between them.
  TestMaster master{[this](int32_t baud, const std::vector<uint8_t>& bytes) {
    return bus.Transfer(baud, bytes.data(), static_cast<int32_t>(bytes.size()));
  }};
  ASSERT_EQ(controller.Execute("add ds18b20 0000000005C4B3A2 temp=21.5"), "ok 28-000005C4B3A2-2F");
  master.SkipRom();
  master.WriteBytes({0x44});
  // The conversion runs on the fake clock, so the wait takes no real time; 750 ms is a full 12-bit
  // conversion.
  clock.SleepMs(750);
  // 21.5 * 16 = 344 = 0x0158, so the high byte is 01, whereas the power-on value has 05 there.
  EXPECT_EQ(master.ReadScratchpad(b20)[1], 0x01) << "21.5 °C";
  EXPECT_EQ(controller.Execute("power-cycle 28000005C4B3A22F"), "ok");
  const std::vector<uint8_t> pad = master.ReadScratchpad(b20);
  // 0x0550 / 16 = 85 °C, the value before a first conversion. The ninth byte, the CRC, is left
  // out.
  EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 8),
            (std::vector<uint8_t>{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}));
}

TEST_F(ControlTest, DriftAndFlapFollowTheClockUntilOverridden) {
  std::string error;
  ASSERT_TRUE(
      controller.LoadConfig("ds18b20 serial=0000000005C4B3A2 drift=20..30/10s flap=5s\n", error))
      << error;
  // Drift is a triangle that climbs from 20 to 30 in the first half of its 10 s and falls back in
  // the second, so 2.5 s and 7.5 s both give 25. Flap changes presence each 5 s.
  const struct {
    double seconds;
    double celsius;
    bool absent;
  } steps[] = {{0, 20, false}, {2.5, 25, false}, {5, 30, true}, {7.5, 25, true}, {10, 20, false}};
  for (const auto& step : steps) {
    // Tick takes the time since the start, not the step since the last call.
    controller.Tick(step.seconds);
    EXPECT_DOUBLE_EQ(Find(b20)->temperature, step.celsius) << step.seconds;
    EXPECT_EQ(Find(b20)->absent, step.absent) << step.seconds;
  }
  EXPECT_EQ(controller.Execute("list"),
            "ok 1 device: 28-000005C4B3A2-2F ds18b20 20 external drift flap");
  controller.Execute("set 28-000005C4B3A2-2F 50");
  controller.Execute("absent 28-000005C4B3A2-2F on");
  // Left to themselves, drift would give 25 here and flap would have the device present, so 50 and
  // absent prove that the manual values win.
  controller.Tick(12.5);
  EXPECT_EQ(Find(b20)->temperature, 50);
  EXPECT_TRUE(Find(b20)->absent);
}

}  // namespace
