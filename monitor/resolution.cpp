#include "monitor/resolution.h"

#include <algorithm>

#include "monitor/registry.h"

namespace {

// Beyond the datasheet's longest conversion, as the 800 ms of a 12-bit one has always had.
constexpr int32_t ConversionMarginMs = 50;
constexpr uint8_t ResolutionMask = 0x60;

}  // namespace

void EepromRequests::Add(const RomCode& rom) {
  std::lock_guard<std::mutex> lock(mutex_);
  roms_.insert(rom);
}

std::vector<RomCode> EepromRequests::TakeFor(const std::vector<BusDevice>& busList) {
  std::vector<RomCode> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const BusDevice& device : busList)
    if (roms_.erase(device.rom) != 0) taken.push_back(device.rom);
  return taken;
}

uint8_t ResolutionKeeper::Keep(const RomCode& rom, const FamilyFacts& chip,
                               const Scratchpad& scratchpad) {
  if (!chip.resolutionSettable() || chip.decoding != Decoding::Sixteenths) return 0;
  std::array<uint8_t, 3> bytes{scratchpad[2], scratchpad[3], scratchpad[4]};
  const auto wanted = wanted_.find(rom);
  if (wanted != wanted_.end() && OffersResolution(chip, wanted->second) &&
      ResolutionBits(bytes[2]) != wanted->second) {
    const uint8_t configuration =
        static_cast<uint8_t>((bytes[2] & ~ResolutionMask) | ((wanted->second - 9) << 5));
    const std::array<uint8_t, 3> written{bytes[0], bytes[1], configuration};
    // A write that failed is tried again at the next read, which shows the old value.
    if (master_.WriteScratchpad(rom, written) == MasterError::None) bytes = written;
  }
  held_[rom] = bytes;
  return ResolutionBits(bytes[2]);
}

MasterError ResolutionKeeper::Copy(const BusDevice& device) {
  if (held_.count(device.rom) == 0) return MasterError::Argument;
  return master_.CopyScratchpad(device.rom, device.power);
}

int32_t ResolutionKeeper::ConversionWaitMs(const std::vector<BusDevice>& busList,
                                           const std::vector<SensorRecord>& records) const {
  uint32_t longestUs = 0;
  for (size_t i = 0; i < busList.size(); ++i) {
    const RomCode& rom = busList[i].rom;
    const FamilyFacts& chip =
        FamilyOf(rom[0], i < records.size() ? records[i].facts.model : SensorModel::Shared3B);
    if (!chip.thermometer()) continue;
    const auto held = held_.find(rom);
    const uint8_t bits = held != held_.end() && chip.resolutionSettable()
                             ? ResolutionBits(held->second[2])
                             : chip.maxBits;
    longestUs = std::max(longestUs, chip.ConversionUs(bits));
  }
  return static_cast<int32_t>((longestUs + 999) / 1000) + ConversionMarginMs;
}
