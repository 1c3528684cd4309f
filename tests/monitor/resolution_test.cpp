// Each thermometer's resolution on the virtual bus: written into the scratchpad once chosen
// and again after a power-on brought back what the EEPROM holds, copied into the EEPROM only
// on the explicit command, and the wait before the reads, where the bus cannot tell the end
// of a conversion, as long as the slowest resolution held needs.
#include <gtest/gtest.h>

#include "tests/monitor/worker_harness.h"

namespace {

using Memory = VirtualBus::Memory;

class ResolutionTest : public WorkerTest {
 protected:
  void Choose(const RomTable<uint8_t>::Table& bits) { settings.resolutions.Replace(bits); }
  Memory MemoryOf(const RomCode& rom) { return bus.MemoryOf(rom).value_or(Memory{}); }
};

TEST_F(ResolutionTest, KeptInTheScratchpadAndCopiedIntoTheEepromOnlyWhenAsked) {
  const RomCode rom = AddThermometer(FamilyDS18B20, 1, 21.0);
  KnowSensors({rom});
  EXPECT_EQ(MemoryOf(rom), (Memory{12, 12, 0})) << "as the factory sets it";
  Choose({{rom, 9}});
  std::vector<Memory> seen;
  std::vector<uint8_t> held;
  std::string notice;
  onPublish = [&](int published) {
    if (published < 2) return;
    seen.push_back(MemoryOf(rom));
    held.push_back(gui[0].facts.resolutionBits);
    if (published == 2) {
      bus.PowerCycle(rom);  // back to what the EEPROM holds
      EXPECT_EQ(MemoryOf(rom), (Memory{12, 12, 0}));
    }
    if (published == 4) settings.eepromCopies.Add(rom);
    if (published == 5) notice = NoticeText(Snapshots().back().status);
    if (published == 6) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], (Memory{9, 12, 0})) << "the first read set it";
  EXPECT_EQ(seen[1], (Memory{9, 12, 0})) << "set again at the reading after the power-on";
  EXPECT_EQ(seen[2], (Memory{9, 12, 0}));
  EXPECT_EQ(seen[3], (Memory{9, 9, 1})) << "copied once, when asked";
  EXPECT_EQ(seen[4], (Memory{9, 9, 1}));
  EXPECT_EQ(held, (std::vector<uint8_t>{9, 9, 9, 9, 9}));
  EXPECT_EQ(notice, "Разрешение записано в память датчика " + RomText(rom));
}

// A chip on parasite power needs a strong pull-up within microseconds of Copy Scratchpad,
// which no master here gives: it is not asked to, and the notice says so.
TEST_F(ResolutionTest, NoCopyWithoutTheSupplyItNeeds) {
  const RomCode rom = AddThermometer(FamilyDS18B20, 1, 21.0, PowerMode::Parasite);
  KnowSensors({rom});
  Choose({{rom, 10}});
  std::string notice;
  onPublish = [&](int published) {
    if (published == 2) settings.eepromCopies.Add(rom);
    if (published == 3) {
      notice = NoticeText(Snapshots().back().status);
      settings.stopRequested.store(1);
    }
  };
  Run();
  EXPECT_EQ(MemoryOf(rom), (Memory{10, 12, 0}));
  EXPECT_NE(notice.find("Память датчика " + RomText(rom) +
                        " не записана: это возможно только "
                        "при питании по трём проводам"),
            std::string::npos)
      << notice;
}

// Where a thermometer is on parasite power the end of the conversion cannot be seen: the wait
// is the datasheet's longest conversion at the slowest resolution held, with 50 ms to spare.
struct WaitCase {
  std::optional<uint8_t> first;  // of the parasite-powered DS18B20; none: as it came
  uint8_t second;
  bool ds18s20;  // a third thermometer, without a choice: 750 ms
  uint32_t waitMs;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << int(c.first.value_or(0)) << "+" << int(c.second) << (c.ds18s20 ? "+DS18S20" : "");
}

class ResolutionWaitTest : public ResolutionTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(ResolutionWaitTest, TheUnpolledWaitFollowsTheSlowestResolutionHeld) {
  const WaitCase& c = GetParam();
  std::vector<RomCode> roms = {AddThermometer(FamilyDS18B20, 1, 21.0, PowerMode::Parasite),
                               AddThermometer(FamilyDS18B20, 2, 22.0)};
  if (c.ds18s20) roms.push_back(AddThermometer(FamilyDS18S20, 3, 23.0));
  KnowSensors(roms);
  RomTable<uint8_t>::Table chosen{{roms[1], c.second}};
  if (c.first) chosen[roms[0]] = *c.first;
  Choose(chosen);
  StopAtPublish(3);  // the second pass converts at the resolutions the first one set
  Run();
  const SensorSnapshot last = Snapshots().back();
  EXPECT_GE(last.stats.lastPassMs, c.waitMs);
  EXPECT_LT(last.stats.lastPassMs, c.waitMs + 50);
  for (const SensorRecord& record : last.records) EXPECT_EQ(record.facts.state, SensorState::Ok);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ResolutionWaitTest,
                         testing::Values(WaitCase{9, 9, false, 144}, WaitCase{10, 9, false, 238},
                                         WaitCase{11, 11, false, 425}, WaitCase{12, 9, false, 800},
                                         WaitCase{{}, 9, false, 800}, WaitCase{9, 9, true, 800}));

}  // namespace
