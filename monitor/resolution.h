#pragma once
// Each thermometer kept at the resolution its user chose: written into its scratchpad when a
// read shows another one (at the first read, after a power-on or a replug, which bring back
// what its EEPROM holds), copied into its EEPROM only when asked for it, since that memory
// wears out. The conversion wait where the bus cannot tell the end follows the slowest
// resolution the chips hold.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "monitor/families.h"
#include "monitor/rom_table.h"
#include "onewire/bus_master.h"

struct BusDevice;
struct SensorRecord;

// The sensors whose scratchpad the GUI asked to copy into the EEPROM; each bus's worker takes
// those it measures.
class EepromRequests {
 public:
  void Add(const RomCode& rom);
  // Takes out the requests for the sensors of busList.
  std::vector<RomCode> TakeFor(const std::vector<BusDevice>& busList);

 private:
  std::mutex mutex_;
  std::set<RomCode> roms_;
};

// What the resolution bits of a configuration byte set, 9 to 12.
inline uint8_t ResolutionBits(uint8_t configuration) {
  return static_cast<uint8_t>(9 + ((configuration >> 5) & 3));
}
// Whether the chip can be set to bits.
inline bool OffersResolution(const FamilyFacts& chip, int bits) {
  return chip.resolutionSettable() && chip.decoding == Decoding::Sixteenths &&
         bits >= chip.minBits && bits <= chip.maxBits;
}

class ResolutionKeeper {
 public:
  ResolutionKeeper(const RomTable<uint8_t>& chosen, BusMaster& master)
      : chosen_(chosen), master_(master) {}

  // Once a pass, before the reads.
  void Refresh() { chosen_.CopyIfNewer(version_, wanted_); }
  // A scratchpad of the chip read without a fault: what it holds is noted, and a
  // resolution other than the chosen one is written over (TH and TL as they are). Returns
  // the resolution the chip holds now, 0 for a chip without one.
  uint8_t Keep(const RomCode& rom, const FamilyFacts& chip, const Scratchpad& scratchpad);
  // The copy of a chip's scratchpad into its EEPROM: what it holds is the chosen resolution
  // by now (Keep ran at its last read). Argument for a chip not read since the start or
  // without a resolution of its own.
  MasterError Copy(const BusDevice& device);
  // Where the end of the conversion cannot be seen: the datasheet's longest conversion of
  // the slowest chip of the list at the resolution it holds (its family's slowest until it
  // has been read), with a margin.
  int32_t ConversionWaitMs(const std::vector<BusDevice>& busList,
                           const std::vector<SensorRecord>& records) const;

 private:
  const RomTable<uint8_t>& chosen_;
  BusMaster& master_;
  RomTable<uint8_t>::Table wanted_;
  uint64_t version_ = 0;
  std::map<RomCode, std::array<uint8_t, 3>> held_;  // TH, TL, configuration as last read
};
