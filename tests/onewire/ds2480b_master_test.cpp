// The DS2480B master on the virtual bus behind the simulator's DS2480B (itself checked
// against OWFS's driver): synchronisation and configuration, the device level the worker
// uses, the search accelerator, the strong pull-up and the faults of the serial line.
#include "onewire/ds2480b_master.h"

#include <gtest/gtest.h>

#include <set>

#include "sim/ds2480b.h"
#include "sim/virtual_bus.h"

namespace {

constexpr const char* PortPath = "/dev/ttyUSB0";

class Ds2480bMasterTest : public ::testing::Test {
 protected:
  Ds2480bMasterTest() { serial.SetAdapter(SimAdapter::Ds2480b); }

  RomCode Add(uint8_t family, uint64_t serial48, double celsius,
              PowerMode power = PowerMode::External) {
    const RomCode rom = MakeRom(family, serial48);
    bus.AddDevice({rom, celsius, power});
    return rom;
  }

  std::vector<RomCode> Enumerate() {
    std::vector<RomCode> found;
    master.BeginSearch();
    while (!master.SearchDone() && found.size() < 100) {
      RomCode rom{};
      const MasterError error = master.NextDevice(rom, 1, nullptr);
      if (error != MasterError::None) {
        ADD_FAILURE() << "search step failed: " << static_cast<int>(error);
        break;
      }
      found.push_back(rom);
    }
    return found;
  }

  static int16_t Raw(const Scratchpad& pad) { return static_cast<int16_t>(pad[0] | (pad[1] << 8)); }

  FakeClock clock;
  VirtualBus bus{clock};
  SimSerialService serial{bus};
  Ds2480bMaster master{serial, clock};
};

TEST_F(Ds2480bMasterTest, ConfiguresTheChipForLongLinesAtTheFastSpeed) {
  EXPECT_TRUE(master.Features().Has(MasterFeature::StrongPullUp));
  EXPECT_FALSE(master.Features().Has(MasterFeature::LineOptions));
  // A previous program left the chip in data mode with the accelerator on: the master
  // reset brings it back whatever state it was in.
  ASSERT_EQ(serial.Open(SerialService::SerialNewHandle, PortPath),
            SerialService::SerialFirstNewHandle);
  const uint8_t leftover[] = {0xC1, 0xB5, 0xE1, 0x12};
  serial.SetSpeed(SerialService::SerialFirstNewHandle, 9600);
  serial.Write(SerialService::SerialFirstNewHandle, leftover, sizeof leftover);
  ASSERT_TRUE(serial.Ds2480bState().dataMode());

  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  const SimDs2480b chip = serial.Ds2480bState();
  EXPECT_EQ(chip.value(SimDs2480b::SlewRate), 3) << "1.37 V/us";
  EXPECT_EQ(chip.value(SimDs2480b::Write1LowTime), 2) << "10 us";
  EXPECT_EQ(chip.value(SimDs2480b::SampleOffset), 5) << "8 us";
  EXPECT_EQ(chip.value(SimDs2480b::StrongPullUpTime), 5) << "1048 ms";
  EXPECT_EQ(chip.baud(), 115200);
  EXPECT_EQ(serial.speed(), 115200);
  EXPECT_TRUE(serial.dtr() && serial.rts()) << "a DS9097U is powered by its control lines";
}

TEST_F(Ds2480bMasterTest, APassiveAdapterOrNothingIsNoDs2480b) {
  serial.SetAdapter(SimAdapter::Passive);
  Add(0x28, 1, 20.0);
  EXPECT_EQ(master.Open(PortPath), MasterError::NoPort) << "echoes are no configuration answers";
  EXPECT_TRUE(master.Gone());
  serial.SetAdapter(SimAdapter::Ds2480b);
  serial.SetOpenablePath("/dev/ttyUSB1");
  EXPECT_EQ(master.Open(PortPath), MasterError::NoPort);
  EXPECT_EQ(master.Open(""), MasterError::NoPort);
}

TEST_F(Ds2480bMasterTest, FindsEveryDeviceOnceAndReadsTrueScratchpads) {
  // Codes full of E3h, the byte that ends data mode unless sent twice, and a ROM-only chip.
  const std::vector<RomCode> thermometers = {
      Add(0x28, 0xE3E3E3E3E3E3, -12.5), Add(0x28, 0x0000000000E3, 85.0),
      Add(0x28, 0x5C4B3A2, 23.5),       Add(0x10, 0x123456, 30.5, PowerMode::Parasite),
      Add(0x10, 0xE30000, -0.5),        Add(0x28, 0xA0B1, 0.0625, PowerMode::Parasite),
  };
  const RomCode serialNumber = MakeRom(0x01, 0x1A2B3C);
  bus.AddDevice({serialNumber});
  ASSERT_EQ(master.Open(PortPath), MasterError::None);

  const std::vector<RomCode> found = Enumerate();
  std::set<RomCode> expected(thermometers.begin(), thermometers.end());
  expected.insert(serialNumber);
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_EQ(std::set<RomCode>(found.begin(), found.end()), expected);
  RomCode rom{};
  EXPECT_EQ(master.NextDevice(rom, 0, nullptr), MasterError::NoData);
  EXPECT_EQ(master.Verify(thermometers[0]), MasterError::None);
  EXPECT_EQ(master.Verify(MakeRom(0x28, 0x99)), MasterError::NoData);

  ASSERT_EQ(master.ConvertAll(), MasterError::None);
  clock.SleepMs(SimGenuineConversionMs + 10);
  EXPECT_TRUE(master.ConversionDone());
  const double celsius[] = {-12.5, 85.0, 23.5, 30.5, -0.5, 0.0625};
  for (size_t i = 0; i < thermometers.size(); ++i) {
    Scratchpad pad{};
    ASSERT_EQ(master.ReadScratchpad(thermometers[i], pad), MasterError::None) << i;
    EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]) << i;
    const double step = thermometers[i][0] == 0x10 ? 0.5 : 0.0625;
    EXPECT_EQ(Raw(pad), static_cast<int16_t>(celsius[i] / step)) << i;
    PowerSupply power = PowerSupply::Unknown;
    ASSERT_EQ(master.ReadPowerSupply(thermometers[i], power), MasterError::None);
    EXPECT_EQ(power, i == 3 || i == 5 ? PowerSupply::Parasite : PowerSupply::External) << i;
  }

  // An absent chip is no master error: its bytes are the line's ones, for the worker to judge.
  bus.SetAbsent(thermometers[2], true);
  Scratchpad pad{};
  EXPECT_EQ(master.ReadScratchpad(thermometers[2], pad), MasterError::None);
  EXPECT_EQ(pad, (Scratchpad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(master.Verify(thermometers[2]), MasterError::NoData);
}

TEST_F(Ds2480bMasterTest, StrongPullUpOnlyWhereAParasiteChipNeedsIt) {
  const RomCode external = Add(0x28, 1, 21.0);
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  ASSERT_EQ(master.ConvertAll(), MasterError::None);
  EXPECT_EQ(serial.Ds2480bState().strongPullUps(), 0);

  const RomCode parasite = Add(0x10, 2, -7.5, PowerMode::Parasite);
  ASSERT_EQ(master.ConvertAll(), MasterError::None);
  EXPECT_EQ(serial.Ds2480bState().strongPullUps(), 1);
  clock.SleepMs(SimGenuineConversionMs + 10);
  EXPECT_TRUE(master.ConversionDone());
  Scratchpad pad{};
  ASSERT_EQ(master.ReadScratchpad(parasite, pad), MasterError::None);
  EXPECT_EQ(Raw(pad), -15);
  ASSERT_EQ(master.ReadScratchpad(external, pad), MasterError::None);
  EXPECT_EQ(Raw(pad), 21 * 16);
}

// The scratchpad's writable bytes, and their copy into the EEPROM only when asked and only of
// a chip on its own supply.
TEST_F(Ds2480bMasterTest, WritesTheScratchpadAndCopiesItIntoTheEepromOfAChipOnItsOwnSupply) {
  const RomCode external = Add(0x28, 1, 21.0);
  const RomCode parasite = Add(0x28, 2, 22.0, PowerMode::Parasite);
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  for (const RomCode& rom : {external, parasite})
    ASSERT_EQ(master.WriteScratchpad(rom, {0x4B, 0x46, 0x3F}), MasterError::None);
  Scratchpad pad{};
  ASSERT_EQ(master.ReadScratchpad(external, pad), MasterError::None);
  EXPECT_EQ(pad[4], 0x3F) << "10 bits";
  EXPECT_EQ(bus.MemoryOf(external), (VirtualBus::Memory{10, 12, 0})) << "the EEPROM untouched";
  EXPECT_EQ(bus.MemoryOf(parasite), (VirtualBus::Memory{10, 12, 0}));
  EXPECT_EQ(master.CopyScratchpad(external, PowerSupply::External), MasterError::None);
  EXPECT_EQ(master.CopyScratchpad(parasite, PowerSupply::Parasite), MasterError::Argument);
  EXPECT_EQ(master.CopyScratchpad(parasite, PowerSupply::Unknown), MasterError::Argument);
  EXPECT_EQ(bus.MemoryOf(external), (VirtualBus::Memory{10, 10, 1}));
  EXPECT_EQ(bus.MemoryOf(parasite), (VirtualBus::Memory{10, 12, 0}));
  bus.PowerCycle(external);
  bus.PowerCycle(parasite);
  EXPECT_EQ(bus.MemoryOf(external), (VirtualBus::Memory{10, 10, 1})) << "what the EEPROM kept";
  EXPECT_EQ(bus.MemoryOf(parasite), (VirtualBus::Memory{12, 12, 0}));
}

TEST_F(Ds2480bMasterTest, TheOneWireLevelAndItsSearchTriplets) {
  const RomCode only = Add(0x28, 0x0F0F0F, 20.0);
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  BitMaster* bits = master.Bits();
  ASSERT_NE(bits, nullptr);
  ASSERT_EQ(bits->Reset(), MasterError::None);
  const uint8_t searchRom = 0xF0;
  ASSERT_EQ(bits->WriteBytes(&searchRom, 1), MasterError::None);
  RomCode rom{};
  for (int n = 0; n < 64; ++n) {
    uint8_t bit = 0, complement = 0, taken = 0;
    ASSERT_EQ(bits->Triplet(0, bit, complement, taken), MasterError::None) << n;
    EXPECT_NE(bit, complement) << "one device never disagrees with itself";
    if (taken) rom[n / 8] = static_cast<uint8_t>(rom[n / 8] | (1u << (n % 8)));
  }
  EXPECT_EQ(rom, only);
  ASSERT_EQ(bits->MatchRom(only), MasterError::None);
  const uint8_t readScratchpad = 0xBE;
  ASSERT_EQ(bits->WriteBytes(&readScratchpad, 1), MasterError::None);
  Scratchpad pad{};
  ASSERT_EQ(bits->ReadBytes(pad.data(), 9), MasterError::None);
  EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]);
  ASSERT_EQ(bits->SkipRom(), MasterError::None);

  bus.RemoveDevice(only);
  EXPECT_EQ(bits->Reset(), MasterError::NoResponse);
  master.BeginSearch();
  EXPECT_EQ(master.NextDevice(rom, 0, nullptr), MasterError::NoResponse);
}

TEST_F(Ds2480bMasterTest, FaultsEndInAnErrorWithinABound) {
  const RomCode rom = Add(0x28, 3, 20.0);
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  Scratchpad pad{};
  struct Case {
    LineFault fault;
    MasterError error;
  };
  for (const Case& c : {Case{LineFault::NoEcho, MasterError::Exchange},
                        Case{LineFault::ShortEcho, MasterError::Exchange},
                        Case{LineFault::Shorted, MasterError::Exchange}}) {
    bus.SetLineFault(c.fault);
    const uint32_t start = clock.now();
    EXPECT_EQ(master.ReadScratchpad(rom, pad), c.error) << static_cast<int>(c.fault);
    EXPECT_LT(clock.now() - start, 1000u) << "bounded";
    int32_t failed = 0;
    master.BeginSearch();
    RomCode found{};
    EXPECT_NE(master.NextDevice(found, 2, &failed), MasterError::None);
    EXPECT_EQ(failed, 3) << "each attempt counted";
  }
  bus.SetLineFault(LineFault::None);
  EXPECT_EQ(master.ReadScratchpad(rom, pad), MasterError::None) << "back in step afterwards";
  EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]);

  serial.Unplug();
  EXPECT_TRUE(master.Gone());
  EXPECT_EQ(master.ConvertAll(), MasterError::Exchange);
  master.Close();
  EXPECT_EQ(master.ConvertAll(), MasterError::NoPort);
}

}  // namespace
