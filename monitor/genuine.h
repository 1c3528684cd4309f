#pragma once
// Genuine chip or clone, judged only from what normal reading shows: the ROM code, the
// reserved scratchpad bytes, byte 6, the conversion time the polled end measures and the
// power-supply answer. Nothing is written to a chip to find out. The rules are one table
// (genuine.cpp); the words for the verdicts are in sensor_words.
#include <cstdint>
#include <optional>

#include "monitor/families.h"
#include "onewire/bus_master.h"

enum class Genuineness : uint8_t { Unknown, Genuine, Clone };

// Why the verdict is what it is: the rule that found a clone, or why there is none.
enum class GenuineReason : uint8_t {
  NotJudged,       // no reading yet, or a device that is no thermometer
  NoChipBytes,     // not judged: the readings came as a temperature alone, without its bytes
  NoRules,         // nothing the family's datasheet fixes was found wrong; nothing proves it
  AwaitingByte6,   // every rule holds so far; byte 6 has yet to be seen following a change
  AllRulesHold,    // ROM pattern, reserved bytes and byte 6 as a genuine chip has them
  RomPattern,      // a DS18B20 ROM code not of the form 28-xx-xx-xx-xx-00-00-xx
  ReservedBytes,   // a reserved byte other than the datasheet's
  Byte6Range,      // a DS18B20's byte 6 of 0 or above 0x10
  Byte6Relation,   // after a 12-bit conversion (byte 0 + byte 6) & 0x0F is not 0
  FastConversion,  // a 12-bit conversion done well before a genuine chip can be
};

struct GenuineVerdict {
  Genuineness verdict = Genuineness::Unknown;
  GenuineReason reason = GenuineReason::NotJudged;
  uint32_t conversionMs = 0;  // FastConversion: the time measured
  // On parasite power while a chip of its kind is known not to work so.
  bool parasiteWarning = false;
  bool operator==(const GenuineVerdict&) const = default;
};

// What one sensor has shown since the program started.
struct CloneEvidence {
  uint8_t family = 0;
  bool read = false;
  bool romPatternOk = true;
  bool reservedOk = true;
  bool byte6InRange = true;
  bool relationHolds = true;
  std::optional<uint8_t> firstByte6;  // of a 12-bit reading the relation held for
  bool byte6Changed = false;          // ... and a later one with another byte 6
  bool noParasiteKind = false;        // reserved bytes of the clones that need their supply
  std::optional<uint32_t> fastestMs;  // the fastest 12-bit conversion seen
};

class CloneWatch {
 public:
  // A measurement's scratchpad (CRC right), at the resolution it was converted at.
  void NoteReading(const RomCode& rom, const uint8_t* scratchpad, uint8_t bits);
  // A 12-bit conversion of the whole bus that the poll saw end after ms: this sensor took
  // no longer.
  void NoteConversion(uint32_t ms);
  GenuineVerdict Verdict(PowerSupply power) const;
  const CloneEvidence& evidence() const { return evidence_; }

 private:
  CloneEvidence evidence_;
};
