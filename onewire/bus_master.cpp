#include "onewire/bus_master.h"

namespace {

constexpr uint8_t CmdWriteScratchpad = 0x4E;
constexpr uint8_t CmdCopyScratchpad = 0x48;
// The read slots a chip on its own supply is asked at most before its copy counts as not
// done: each slot takes 60 µs at least, so these cover far more than the 10 ms the
// thermometers' datasheets give the EEPROM write.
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
  // A parasite chip needs the strong pull-up within 10 µs of the command; the bit level's
  // starts a round trip after the last byte, and the chip would lose its supply half way
  // through the write.
  if (bits == nullptr || power != PowerSupply::External) return MasterError::Argument;
  if (const MasterError error = bits->MatchRom(rom); error != MasterError::None) return error;
  const uint8_t command = CmdCopyScratchpad;
  if (const MasterError error = bits->WriteBytes(&command, 1); error != MasterError::None)
    return error;
  for (int poll = 0; poll < CopyPolls; ++poll) {
    uint8_t bit = 1;
    if (const MasterError error = bits->TouchBit(bit); error != MasterError::None) return error;
    if (bit != 0) return MasterError::None;
  }
  return MasterError::Exchange;
}
