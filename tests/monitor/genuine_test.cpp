// Genuine or clone from what normal readings show, rule by rule; and the same on the virtual
// bus with the clones' behaviours modelled there.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "monitor/genuine.h"
#include "monitor/sensor_words.h"
#include "sim/virtual_bus.h"
#include "worker_harness.h"

namespace {

using Body = std::array<uint8_t, 8>;

struct Reading {
  Body body;
  uint8_t bits = 12;
};

// A DS18B20 at 12 bits: the temperature's low byte and a byte 6 that follows it, as a
// genuine chip leaves it.
Reading Genuine(uint8_t lsb) {
  return {{lsb, 0x01, 0x4B, 0x46, 0x7F, 0xFF, static_cast<uint8_t>(0x10 - (lsb & 0x0F)), 0x10}};
}

TEST(CloneRules, EachRuleOnItsOwn) {
  const RomCode genuineRom = MakeRom(0x28, 0x0BBB9B13);  // 28-xx-xx-xx-xx-00-00-xx
  const RomCode cloneRom = MakeRom(0x28, 0x01145561AA3C);
  struct Case {
    const char* what;
    RomCode rom;
    std::vector<Reading> readings;
    std::vector<uint32_t> conversions;
    PowerSupply power;
    Genuineness verdict;
    GenuineReason reason;
    bool warning;
  };
  const auto E = PowerSupply::External;
  const auto P = PowerSupply::Parasite;
  const Case cases[] = {
      {"nothing read",
       genuineRom,
       {},
       {},
       E,
       Genuineness::Unknown,
       GenuineReason::NotJudged,
       false},
      {"one reading: byte 6 not yet seen to follow",
       genuineRom,
       {Genuine(0x91)},
       {600},
       E,
       Genuineness::Unknown,
       GenuineReason::AwaitingByte6,
       false},
      {"two readings, byte 6 followed",
       genuineRom,
       {Genuine(0x91), Genuine(0x94)},
       {598, 605},
       E,
       Genuineness::Genuine,
       GenuineReason::AllRulesHold,
       false},
      {"the same temperature twice proves nothing",
       genuineRom,
       {Genuine(0x91), Genuine(0x91)},
       {600},
       E,
       Genuineness::Unknown,
       GenuineReason::AwaitingByte6,
       false},
      {"ROM pattern",
       cloneRom,
       {Genuine(0x91), Genuine(0x94)},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::RomPattern,
       false},
      {"byte 6 fixed at 0x0C",
       genuineRom,
       {{{0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}}},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::Byte6Relation,
       false},
      // 0x0C follows a low nibble of 4: a fixed byte 6 shows only when the nibble moves.
      {"byte 6 fixed, by chance right",
       genuineRom,
       {{{0x94, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}}},
       {},
       E,
       Genuineness::Unknown,
       GenuineReason::AwaitingByte6,
       false},
      {"byte 6 zero",
       genuineRom,
       {{{0x90, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x00, 0x10}}},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::Byte6Range,
       false},
      {"byte 6 above 0x10",
       genuineRom,
       {{{0x90, 0x01, 0x4B, 0x46, 0x1F, 0xFF, 0x20, 0x10}, 9}},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::Byte6Range,
       false},
      // At 9 bits the relation is not the datasheet's: nothing judged by it.
      {"9 bits, byte 6 as it may be",
       genuineRom,
       {{{0x90, 0x01, 0x4B, 0x46, 0x1F, 0xFF, 0x0C, 0x10}, 9}},
       {},
       E,
       Genuineness::Unknown,
       GenuineReason::AwaitingByte6,
       false},
      {"reserved byte 7 of 0xFF",
       genuineRom,
       {{{0x91, 0x01, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}}},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::ReservedBytes,
       false},
      {"the kind failing on parasite power, on its supply",
       genuineRom,
       {{{0x90, 0x01, 0x55, 0x05, 0x7F, 0x7E, 0x81, 0x66}}},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::ReservedBytes,
       false},
      {"the same kind on parasite power",
       genuineRom,
       {{{0x90, 0x01, 0x55, 0x05, 0x7F, 0x7E, 0x81, 0x66}}},
       {},
       P,
       Genuineness::Clone,
       GenuineReason::ReservedBytes,
       true},
      {"a fast conversion",
       genuineRom,
       {Genuine(0x91), Genuine(0x94)},
       {600, 30},
       E,
       Genuineness::Clone,
       GenuineReason::FastConversion,
       false},
      {"a genuine chip's spread",
       genuineRom,
       {Genuine(0x91), Genuine(0x94)},
       {590, 610},
       E,
       Genuineness::Genuine,
       GenuineReason::AllRulesHold,
       false},
      {"DS18S20 as its datasheet has it",
       MakeRom(0x10, 0x0801234567),
       {{{0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, 9}},
       {},
       P,
       Genuineness::Unknown,
       GenuineReason::NoRules,
       false},
      {"DS18S20 with a COUNT_PER_C of 0",
       MakeRom(0x10, 0x0801234567),
       {{{0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x00}, 9}},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::ReservedBytes,
       false},
      {"DS28EA00 with another byte 6",
       MakeRom(0x42, 0x01),
       {{{0x90, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10}}},
       {},
       E,
       Genuineness::Clone,
       GenuineReason::ReservedBytes,
       false},
      // Another family's ROM bytes and times are no DS18B20's signs.
      {"DS1822 with any serial, timed fast",
       MakeRom(0x22, 0xFF0000000001),
       {{{0x90, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}}},
       {30},
       E,
       Genuineness::Unknown,
       GenuineReason::NoRules,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloneWatch watch;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      watch.NoteReading(c.rom, c.readings[i].body.data(), c.readings[i].bits);
      if (i < c.conversions.size()) watch.NoteConversion(c.conversions[i]);
    }
    const GenuineVerdict verdict = watch.Verdict(c.power);
    EXPECT_EQ(verdict.verdict, c.verdict);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.parasiteWarning, c.warning);
    EXPECT_FALSE(GenuineText(verdict).empty());
    EXPECT_EQ(ParasiteWarningText(verdict).empty(), !c.warning);
  }
}

// The worker's judgement on the virtual bus: each chip alone on its bus (so that the poll
// times it alone), read several times while its temperature moves.
struct BusCase {
  const char* name;
  uint64_t serial;
  SimClone clone;
  int32_t conversionMs;
  PowerMode power;
  Genuineness verdict;
  GenuineReason reason;
  bool warning;
};

const BusCase BusCases[] = {
    {"Genuine", 1, SimClone::Genuine, SimGenuineConversionMs, PowerMode::External,
     Genuineness::Genuine, GenuineReason::AllRulesHold, false},
    {"GenuineOnParasitePower", 1, SimClone::Genuine, SimGenuineConversionMs, PowerMode::Parasite,
     Genuineness::Genuine, GenuineReason::AllRulesHold, false},
    {"CommonClonesRomPattern", 0x01145561AA3C, SimClone::FixedByte6, SimSlowCloneConversionMs,
     PowerMode::External, Genuineness::Clone, GenuineReason::RomPattern, false},
    {"FixedByte6UnderAGenuineRomPattern", 2, SimClone::FixedByte6, SimSlowCloneConversionMs,
     PowerMode::External, Genuineness::Clone, GenuineReason::Byte6Relation, false},
    {"Fast", 3, SimClone::Genuine, SimFastCloneConversionMs, PowerMode::External,
     Genuineness::Clone, GenuineReason::FastConversion, false},
    // On parasite power the end is not polled: the time tells nothing there.
    {"FastOnParasitePower", 3, SimClone::Genuine, SimFastCloneConversionMs, PowerMode::Parasite,
     Genuineness::Genuine, GenuineReason::AllRulesHold, false},
    {"FailingOnParasitePowerOnItsSupply", 4, SimClone::NoParasite, 550, PowerMode::External,
     Genuineness::Clone, GenuineReason::ReservedBytes, false},
    {"FailingOnParasitePowerUsedSo", 4, SimClone::NoParasite, 550, PowerMode::Parasite,
     Genuineness::Clone, GenuineReason::ReservedBytes, true},
    {"WithoutEepromItsRomPattern", 0x800000000001, SimClone::NoEeprom, SimGenuineConversionMs,
     PowerMode::External, Genuineness::Clone, GenuineReason::RomPattern, false},
    {"WithoutEepromUnderAGenuineRomPattern", 5, SimClone::NoEeprom, SimGenuineConversionMs,
     PowerMode::External, Genuineness::Clone, GenuineReason::ReservedBytes, false},
};

class GenuineOnTheBus : public WorkerTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(GenuineOnTheBus, TheModelledClonesAreToldFromTheGenuineChip) {
  const BusCase& c = GetParam();
  DeviceSetup setup{MakeRom(SimFamilyDS18B20, c.serial), 20.0, c.power};
  setup.clone = c.clone;
  setup.conversionMs = c.conversionMs;
  bus.AddDevice(setup);
  KnowSensors({setup.rom});
  onPublish = [this, &setup](int published) {
    bus.SetTemperature(setup.rom, 20.0 + published * 0.0625);
    if (published >= 6) settings.stopRequested.store(1);
  };
  Run();
  const GenuineVerdict verdict = Snapshots().back().records.at(0).facts.genuine;
  EXPECT_EQ(verdict.verdict, c.verdict) << GenuineText(verdict);
  EXPECT_EQ(verdict.reason, c.reason);
  EXPECT_EQ(verdict.parasiteWarning, c.warning);
}

INSTANTIATE_TEST_SUITE_P(Chips, GenuineOnTheBus, ::testing::ValuesIn(BusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
