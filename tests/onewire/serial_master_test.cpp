// The passive serial adapter behind the bus master seam, on the virtual bus: the device
// level the worker uses, and the 1-Wire level a search can be built from.
#include <algorithm>
#include <set>
#include <thread>

#include "onewire/serial_master.h"
#include "tests/onewire/serial_fakes.h"

namespace {

class SerialMasterTest : public LinkTest {
 protected:
  // Every device by stepping the enumeration to its end.
  std::vector<RomCode> Enumerate() {
    std::vector<RomCode> found;
    master.BeginSearch();
    for (;;) {
      RomCode rom{};
      const MasterError error = master.NextDevice(rom, 0, nullptr);
      if (error != MasterError::None) {
        EXPECT_EQ(error, MasterError::NoData);
        break;
      }
      found.push_back(rom);
      if (master.SearchDone()) break;
    }
    return found;
  }

  // The same enumeration from Reset, Search ROM and one triplet a bit.
  std::vector<RomCode> EnumerateByTriplets(BitMaster& bits) {
    std::vector<RomCode> found;
    RomCode last{};
    int lastDiscrepancy = 0;
    do {
      if (bits.Reset() != MasterError::None) break;
      const uint8_t searchRom = 0xF0;
      EXPECT_EQ(bits.WriteBytes(&searchRom, 1), MasterError::None);
      RomCode rom{};
      int lastZero = 0;
      for (int position = 1; position <= 64; ++position) {
        const int index = (position - 1) / 8;
        const uint8_t mask = static_cast<uint8_t>(1u << ((position - 1) % 8));
        uint8_t preferred = position < lastDiscrepancy ? ((last[index] & mask) != 0)
                                                       : (position == lastDiscrepancy);
        uint8_t bit = 0, complement = 0, taken = 0;
        EXPECT_EQ(bits.Triplet(preferred, bit, complement, taken), MasterError::None);
        if (bit == 0 && complement == 0 && taken == 0) lastZero = position;
        if (taken) rom[index] |= mask;
      }
      found.push_back(rom);
      last = rom;
      lastDiscrepancy = lastZero;
    } while (lastDiscrepancy != 0 && found.size() < 10);
    return found;
  }

  SerialLinkMaster master{sim, clock};
};

TEST_F(SerialMasterTest, SaysWhatItHas) {
  const MasterFeatures features = master.Features();
  for (MasterFeature feature :
       {MasterFeature::Bits, MasterFeature::WireSearch, MasterFeature::ConversionPoll,
        MasterFeature::WholeScratchpad, MasterFeature::PowerQuery, MasterFeature::LineOptions})
    EXPECT_TRUE(features.Has(feature));
  EXPECT_FALSE(features.Has(MasterFeature::StrongPullUp)) << "a passive adapter has none";
  EXPECT_NE(master.Bits(), nullptr);
  EXPECT_EQ(master.Bits()->StrongPullUp(10), MasterError::Argument);
}

TEST_F(SerialMasterTest, OpensOnlyWhatExistsAndTellsWhenItHasGone) {
  sim.SetOpenablePath(PortPath);
  EXPECT_EQ(master.Open("/dev/nothing-here"), MasterError::NoPort);
  EXPECT_TRUE(master.Gone());
  EXPECT_EQ(master.Open(""), MasterError::NoPort);
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  EXPECT_FALSE(master.Gone());
  sim.Unplug();
  EXPECT_TRUE(master.Gone());
  sim.Plug();
  master.Close();
  EXPECT_TRUE(master.Gone());
  EXPECT_EQ(master.ConvertAll(), MasterError::NoPort);
}

TEST_F(SerialMasterTest, MeasuresAndEnumeratesAsTheWorkerDoes) {
  const RomCode outside = AddThermometer(0x28, 0x01, -12.5, PowerMode::External);
  const RomCode attic = AddThermometer(0x10, 0x02, 30.5, PowerMode::Parasite);
  ASSERT_EQ(master.Open(PortPath), MasterError::None);

  const std::vector<RomCode> found = Enumerate();
  EXPECT_EQ(std::set<RomCode>(found.begin(), found.end()), (std::set<RomCode>{outside, attic}));
  EXPECT_EQ(master.Verify(outside), MasterError::None);
  EXPECT_EQ(master.Verify(MakeRom(0x28, 0x99)), MasterError::NoData);

  PowerSupply power = PowerSupply::Unknown;
  EXPECT_EQ(master.ReadPowerSupply(outside, power), MasterError::None);
  EXPECT_EQ(power, PowerSupply::External);
  EXPECT_EQ(master.ReadPowerSupply(attic, power), MasterError::None);
  EXPECT_EQ(power, PowerSupply::Parasite);

  ASSERT_EQ(master.ConvertAll(), MasterError::None);
  clock.SleepMs(SimGenuineConversionMs + 10);
  EXPECT_TRUE(master.ConversionDone());
  Scratchpad pad{};
  ASSERT_EQ(master.ReadScratchpad(outside, pad), MasterError::None);
  EXPECT_EQ(OwCrc8(pad.data(), 8), pad[8]);
  EXPECT_EQ(static_cast<int16_t>(pad[0] | (pad[1] << 8)), -12.5 * 16);
  ASSERT_EQ(master.ReadScratchpad(attic, pad), MasterError::None);
  EXPECT_EQ(static_cast<int16_t>(pad[0] | (pad[1] << 8)), 30.5 * 2);

  // An absent chip is no link error: its nine bytes are the line's ones, for the worker to
  // judge.
  bus.SetAbsent(outside, true);
  EXPECT_EQ(master.ReadScratchpad(outside, pad), MasterError::None);
  EXPECT_EQ(pad, (Scratchpad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(SerialMasterTest, ConversionPollSeesTheChipStillConverting) {
  AddThermometer(0x28, 0x01);
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  ASSERT_EQ(master.ConvertAll(), MasterError::None);
  EXPECT_FALSE(master.ConversionDone());
  clock.SleepMs(SimGenuineConversionMs + 10);
  EXPECT_TRUE(master.ConversionDone());
}

TEST_F(SerialMasterTest, TheBitLevelWalksTheSameTreeAsTheSearch) {
  for (uint64_t serial : {0x11u, 0x12u, 0x80u, 0x3377u}) AddThermometer(0x28, serial);
  bus.AddDevice({MakeRom(0x01, 0x42)});
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  const std::vector<RomCode> searched = Enumerate();
  ASSERT_EQ(searched.size(), 5u);
  EXPECT_EQ(EnumerateByTriplets(*master.Bits()), searched);
}

TEST_F(SerialMasterTest, TheBitLevelReportsAnEmptyBusAndAShortedOne) {
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  BitMaster& bits = *master.Bits();
  EXPECT_EQ(bits.Reset(), MasterError::NoResponse);
  uint8_t bit = 0, complement = 0, taken = 0;
  EXPECT_EQ(bits.Triplet(0, bit, complement, taken), MasterError::Search) << "nobody answers";
  uint8_t one = 1;
  EXPECT_EQ(bits.TouchBit(one), MasterError::None);
  EXPECT_EQ(one, 1);
  bus.SetLineFault(LineFault::Shorted);
  one = 1;
  EXPECT_EQ(bits.TouchBit(one), MasterError::None);
  EXPECT_EQ(one, 0) << "a line held low reads 0";
}

// The options and the port are the master's own: the link of the calling thread keeps its
// own, and the lines follow the master's word.
TEST_F(SerialMasterTest, OptionsAndPortAreTheMastersOwn) {
  OwSetOptions(OwOptionLowCpu);
  master.SetOptions({false, true});
  EXPECT_EQ(master.Options(), (MasterOptions{false, true}));
  EXPECT_EQ(OwGetOptions(), OwOptionLowCpu) << "the thread's own link is untouched";
  ASSERT_EQ(master.Open(PortPath), MasterError::None);
  EXPECT_FALSE(sim.dtr()) << "inverted: the open level is cleared";
  EXPECT_EQ(OwReset(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort) << "the master's port is not the thread's current one";
  master.SetOptions({false, false});
  EXPECT_EQ(master.Bits()->Reset(), MasterError::NoResponse);
  EXPECT_TRUE(sim.dtr()) << "a speed switch brings the lines to the new level";
}

// Two masters, each on its own virtual bus and thread, at once: each finds its own devices.
TEST(SerialMasters, TwoOnTwoThreadsKeepToTheirOwnBuses) {
  struct Rig {
    FakeClock clock;
    VirtualBus bus{clock};
    SimSerialService serial{bus};
    SerialLinkMaster master{serial, clock};
    std::vector<RomCode> found;
  };
  Rig rigs[2];
  rigs[0].bus.AddDevice({MakeRom(0x28, 0x100)});
  rigs[1].bus.AddDevice({MakeRom(0x28, 0x200)});
  rigs[1].bus.AddDevice({MakeRom(0x10, 0x201)});
  const auto enumerate = [](Rig& rig) {
    if (rig.master.Open("/dev/virtual") != MasterError::None) return;
    for (int round = 0; round < 20; ++round) {
      rig.found.clear();
      rig.master.BeginSearch();
      RomCode rom{};
      while (rig.master.NextDevice(rom, 0, nullptr) == MasterError::None) {
        rig.found.push_back(rom);
        if (rig.master.SearchDone()) break;
      }
    }
  };
  std::thread other([&] { enumerate(rigs[1]); });
  enumerate(rigs[0]);
  other.join();
  EXPECT_EQ(rigs[0].found, (std::vector<RomCode>{MakeRom(0x28, 0x100)}));
  EXPECT_EQ(std::set<RomCode>(rigs[1].found.begin(), rigs[1].found.end()),
            (std::set<RomCode>{MakeRom(0x28, 0x200), MakeRom(0x10, 0x201)}));
}

}  // namespace
