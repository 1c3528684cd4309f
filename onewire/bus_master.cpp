#include "onewire/bus_master.h"

namespace {

constexpr uint8_t CmdWriteScratchpad = 0x4E;
constexpr uint8_t CmdCopyScratchpad = 0x48;
// The EEPROM's longest write (the thermometers' datasheets give 10 ms), and the read slots a
// chip on its own supply is asked at most before it counts as not done: each slot takes
// 60 µs at least, so these cover far more than the write.
constexpr int32_t CopyMs = 10;
constexpr int CopyPolls = 2000;

}  // namespace

MasterError BusMaster::WriteScratchpad(const RomCode& rom, const std::array<uint8_t, 3>& bytes) {
  BitMaster* bits = Bits();
  if (bits == nullptr) return MasterError::Argument;
  if (const MasterError error = bits->MatchRom(rom); error != MasterError::None) return error;
  const uint8_t command[] = {CmdWriteScratchpad, bytes[0], bytes[1], bytes[2]};
  return bits->WriteBytes(command, static_cast<int32_t>(sizeof command));
}

MasterError BusMaster::CopyScratchpad(const RomCode& rom, PowerSupply power) {
  BitMaster* bits = Bits();
  if (bits == nullptr) return MasterError::Argument;
  const bool pullUp = Features().Has(MasterFeature::StrongPullUp);
  // Without the pull-up a parasite chip would lose its supply half way through the write.
  if (power != PowerSupply::External && !pullUp) return MasterError::Argument;
  if (const MasterError error = bits->MatchRom(rom); error != MasterError::None) return error;
  const uint8_t command = CmdCopyScratchpad;
  if (const MasterError error = bits->WriteBytes(&command, 1); error != MasterError::None)
    return error;
  if (power != PowerSupply::External) return bits->StrongPullUp(CopyMs);
  for (int poll = 0; poll < CopyPolls; ++poll) {
    uint8_t bit = 1;
    if (const MasterError error = bits->TouchBit(bit); error != MasterError::None) return error;
    if (bit != 0) return MasterError::None;
  }
  return MasterError::Exchange;
}
