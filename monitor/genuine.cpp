// The rules of genuine and clone. Each is what a datasheet fixes or what the published
// study of DS18B20 clones (C. Petrich, "counterfeit_DS18B20", 2019-2020) found every clone
// family to differ in; none proves a chip genuine, so "genuine" says only that every rule
// held, byte 6 included.
#include "monitor/genuine.h"

#include <algorithm>

namespace {

// The reserved scratchpad bytes a family's datasheet fixes: a value per byte, -1 for a byte
// it does not fix. The DS1825's and the MAX31850's datasheets give none.
struct ReservedRow {
  uint8_t family;
  int16_t bytes[8];
};

constexpr ReservedRow ReservedBytes[] = {
    // DS18B20: byte 5 reads FFh and byte 7 10h; byte 6 has rules of its own.
    {FamilyDS18B20, {-1, -1, -1, -1, -1, 0xFF, -1, 0x10}},
    // DS1822: as the DS18B20.
    {FamilyDS1822, {-1, -1, -1, -1, -1, 0xFF, -1, 0x10}},
    // DS18S20: bytes 4 and 5 reserved FFh, COUNT_PER_C 10h.
    {FamilyDS18S20, {-1, -1, -1, -1, 0xFF, 0xFF, -1, 0x10}},
    // DS28EA00: FFh, 0Ch, 10h, constant from power-up.
    {FamilyDS28EA00, {-1, -1, -1, -1, -1, 0xFF, 0x0C, 0x10}},
};

const ReservedRow* ReservedOf(uint8_t family) {
  for (const ReservedRow& row : ReservedBytes)
    if (row.family == family) return &row;
  return nullptr;
}

// A genuine DS18B20's ROM code has zeros in bytes 5 and 6 (28-xx-xx-xx-xx-00-00-xx): its
// serial numbers are counted up from zero, and no clone family studied keeps them.
bool RomPatternOk(const RomCode& rom) {
  return rom[0] != FamilyDS18B20 || (rom[5] == 0x00 && rom[6] == 0x00);
}

// Byte 7 of 66h, beside bytes 5 and 6 other than FFh and 0Ch, is the clone family the study
// found not to work on parasite power at all.
constexpr uint8_t NoParasiteByte7 = 0x66;

// A genuine DS18B20 needs 590 to 610 ms for 12 bits at room temperature; the clones measured
// took 11, 30, and 500 to 550 ms. Below this, no genuine chip converts.
constexpr uint32_t FastestGenuineMs = 560;

// The signs of a clone, in the order they are told: the first that a sensor shows is its
// reason.
struct CloneRule {
  GenuineReason reason;
  bool (*shown)(const CloneEvidence& e);
};

constexpr CloneRule CloneRules[] = {
    {GenuineReason::RomPattern, [](const CloneEvidence& e) { return !e.romPatternOk; }},
    {GenuineReason::ReservedBytes, [](const CloneEvidence& e) { return !e.reservedOk; }},
    {GenuineReason::Byte6Range, [](const CloneEvidence& e) { return !e.byte6InRange; }},
    {GenuineReason::Byte6Relation, [](const CloneEvidence& e) { return !e.relationHolds; }},
    {GenuineReason::FastConversion,
     [](const CloneEvidence& e) { return e.fastestMs && *e.fastestMs < FastestGenuineMs; }},
};

}  // namespace

void CloneWatch::NoteReading(const RomCode& rom, const uint8_t* scratchpad, uint8_t bits) {
  CloneEvidence& e = evidence_;
  e.family = rom[0];
  e.read = true;
  e.romPatternOk = RomPatternOk(rom);
  if (const ReservedRow* row = ReservedOf(e.family)) {
    for (int i = 0; i < 8; ++i)
      if (row->bytes[i] >= 0 && scratchpad[i] != row->bytes[i]) e.reservedOk = false;
  }
  if (scratchpad[7] == NoParasiteByte7) e.noParasiteKind = true;
  if (e.family != FamilyDS18B20) return;
  const uint8_t byte6 = scratchpad[6];
  if (byte6 == 0 || byte6 > 0x10) e.byte6InRange = false;
  if (bits != 12) return;
  if (((scratchpad[0] + byte6) & 0x0F) != 0) {
    e.relationHolds = false;
  } else if (!e.firstByte6) {
    e.firstByte6 = byte6;
  } else if (*e.firstByte6 != byte6) {
    e.byte6Changed = true;
  }
}

// Only a DS18B20 is timed: the other families' clones are not studied.
void CloneWatch::NoteConversion(uint32_t ms) {
  if (evidence_.family != FamilyDS18B20) return;
  evidence_.fastestMs = evidence_.fastestMs ? std::min(*evidence_.fastestMs, ms) : ms;
}

GenuineVerdict CloneWatch::Verdict(PowerSupply power) const {
  const CloneEvidence& e = evidence_;
  GenuineVerdict verdict;
  if (!e.read) return verdict;
  verdict.parasiteWarning =
      power == PowerSupply::Parasite && (e.noParasiteKind || !FamilyOf(e.family).parasitePower);
  for (const CloneRule& rule : CloneRules) {
    if (!rule.shown(e)) continue;
    verdict.verdict = Genuineness::Clone;
    verdict.reason = rule.reason;
    if (rule.reason == GenuineReason::FastConversion) verdict.conversionMs = *e.fastestMs;
    return verdict;
  }
  if (e.family != FamilyDS18B20) {
    verdict.reason = GenuineReason::NoRules;
  } else if (!e.byte6Changed) {
    verdict.reason = GenuineReason::AwaitingByte6;
  } else {
    verdict.verdict = Genuineness::Genuine;
    verdict.reason = GenuineReason::AllRulesHold;
  }
  return verdict;
}
