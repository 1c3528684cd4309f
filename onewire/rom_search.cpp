// ROM search (a walk down the tree of ROM codes, one bit per step, 0 branch first) and the
// 1-Wire CRC-8.
#include <algorithm>

#include "onewire/link_internal.h"

namespace {

constexpr uint8_t CmdSearchRom = 0xF0;
constexpr int32_t RomBits = 64;

// The direction at a branch point where some devices have 0 and others 1: follow the
// previous code below the last discrepancy, take the 1 branch at it, the 0 branch beyond.
uint8_t BranchDirection(const OwSearchState& state, int32_t position, int32_t byteIndex,
                        uint8_t byteMask) {
  if (position < state.lastDiscrepancy) return (state.rom[byteIndex] & byteMask) != 0 ? 1 : 0;
  return position == state.lastDiscrepancy ? 1 : 0;
}

}  // namespace

int32_t OwSearchReset() {
  OwThreadSearchState() = OwSearchState{};
  OwSetError(OwErrNone);
  return 1;
}

int32_t OwSearchNext(uint8_t* rom, int32_t selector) {
  if (rom == nullptr) {
    OwSetError(OwErrArgument);
    return 0;
  }
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  return OwSearchStep(rom, OwThreadSearchState(), handle, CmdSearchRom);
}

int32_t OwSearchNextRetrying(uint8_t* rom, int32_t retries, int32_t selector) {
  OwSearchState& state = OwThreadSearchState();
  const OwSearchState before = state;
  for (int32_t attempt = 0;; ++attempt) {
    if (OwSearchNext(rom, selector) == 1) return 1;
    const OwError error = OwLastError();
    if (error == OwErrNoData || error == OwErrNoPort || error == OwErrArgument) return 0;
    state = before;  // a failed step may have left part of a new path in the state's rom
    if (attempt >= retries) return 0;
  }
}

int32_t OwSearchStep(uint8_t* romOut, OwSearchState& state, int32_t handle, uint8_t command) {
  if (state.lastDevice != 0) {
    OwSetError(OwErrNoData);
    return 0;
  }
  OwFlushInput(handle);
  int32_t position = 1;
  int32_t lastZero = 0;
  int32_t byteIndex = 0;
  uint8_t byteMask = 1;

  if (OwReset(handle) == 0) return 0;
  if (OwWriteBytes(&command, 1, handle) == 0 || OwLastError() != OwErrNone) return 0;

  while (byteIndex < static_cast<int32_t>(state.rom.size())) {
    const int32_t bit = OwReadBit(handle, OwReadSlot);
    if (OwLastError() != OwErrNone) break;
    const int32_t complement = OwReadBit(handle, OwReadSlot);
    if (OwLastError() != OwErrNone) break;
    if (bit == 1 && complement == 1) {
      OwSetError(OwErrSearch);  // nobody takes part any more
      break;
    }
    uint8_t direction = static_cast<uint8_t>(bit);
    if (bit == complement) {
      direction = BranchDirection(state, position, byteIndex, byteMask);
      if (direction == 0) lastZero = position;
    }
    if (direction != 0) {
      state.rom[byteIndex] |= byteMask;
    } else {
      state.rom[byteIndex] &= static_cast<uint8_t>(~byteMask);
    }
    // Devices whose bit differs drop out of the search.
    OwWriteBit(direction, handle, OwWriteSlot);

    ++position;
    byteMask = static_cast<uint8_t>(byteMask << 1);
    if (byteMask == 0) {
      ++byteIndex;
      byteMask = 1;
    }
  }
  if (position != RomBits + 1) return 0;

  state.lastDiscrepancy = lastZero;
  if (lastZero == 0) state.lastDevice = 1;
  std::copy(state.rom.begin(), state.rom.end(), romOut);
  return 1;
}

uint8_t OwCrc8(const uint8_t* data, int32_t length) {
  if (data == nullptr || length <= 0) {
    OwSetError(OwErrArgument);
    return 0;
  }
  OwSetError(OwErrNone);
  uint8_t crc = 0;
  for (int32_t i = 0; i < length; ++i) {
    uint8_t byte = data[i];
    for (int32_t bit = 0; bit < 8; ++bit) {
      crc = ((byte ^ crc) & 1) != 0 ? static_cast<uint8_t>(((crc ^ 0x18) >> 1) | 0x80)
                                    : static_cast<uint8_t>(crc >> 1);
      byte = static_cast<uint8_t>(byte >> 1);
    }
  }
  return crc;
}
