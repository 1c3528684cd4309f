// ROM search (a walk down the tree of ROM codes, one bit per step, 0 branch first) and the
// 1-Wire CRC-8.
#include <algorithm>

#include "onewire/link_internal.h"

namespace {

constexpr uint8_t CmdSearchRom = 0xF0;
constexpr int32_t RomBits = 64;
constexpr uint8_t ReadSlotByte = 0xFF;

// Bit positions count from 1 (bit 0 of byte 0) to 64 (bit 7 of byte 7).
bool RomBit(const RomCode& rom, int32_t position) {
  return (rom[(position - 1) / 8] >> ((position - 1) % 8) & 1) != 0;
}

void SetRomBit(RomCode& rom, int32_t position, uint8_t direction) {
  const auto mask = static_cast<uint8_t>(1 << ((position - 1) % 8));
  uint8_t& byte = rom[(position - 1) / 8];
  byte = direction != 0 ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// The direction at `position` from the bit and its complement (not both 1). Where all
// remaining devices agree it is their bit; at a branch point follow the previous code below
// the last discrepancy, take the 1 branch at it and the 0 branch beyond, and remember a 0
// branch as the last zero. The state's rom takes the direction.
uint8_t TakeDirection(OwSearchState& state, int32_t position, int32_t bit, int32_t complement,
                      int32_t& lastZero) {
  uint8_t direction = static_cast<uint8_t>(bit);
  if (bit == complement) {
    if (position < state.lastDiscrepancy) {
      direction = RomBit(state.rom, position) ? 1 : 0;
    } else {
      direction = position == state.lastDiscrepancy ? 1 : 0;
    }
    if (direction == 0) lastZero = position;
  }
  SetRomBit(state.rom, position, direction);
  return direction;
}

// Up to the first read slot: no step after the last device, then a reset and the command.
bool BeginStep(const OwSearchState& state, int32_t handle, uint8_t command) {
  if (state.lastDevice != 0) {
    OwSetError(OwErrNoData);
    return false;
  }
  OwFlushInput(handle);
  if (OwReset(handle) == 0) return false;
  return OwWriteBytes(&command, 1, handle) != 0 && OwLastError() == OwErrNone;
}

// All 64 bits done: the next step follows this code up to its deepest 0 branch.
int32_t FinishStep(uint8_t* romOut, OwSearchState& state, int32_t lastZero) {
  state.lastDiscrepancy = lastZero;
  if (lastZero == 0) state.lastDevice = 1;
  std::copy(state.rom.begin(), state.rom.end(), romOut);
  return 1;
}

// One round trip a bit: the direction slot of a bit travels in the write that carries the
// two read slots of the next one, so the wire sees the plain step's slots in its order.
int32_t SearchStepBatched(uint8_t* romOut, OwSearchState& state, int32_t handle, uint8_t command) {
  if (!BeginStep(state, handle, command)) return 0;
  int32_t lastZero = 0;
  uint8_t slots[3] = {ReadSlotByte, ReadSlotByte, ReadSlotByte};
  const uint8_t* reads = slots + 1;  // the first bit has no direction before its reads
  int32_t count = 2;
  uint8_t direction = 0;
  for (int32_t position = 1; position <= RomBits; ++position) {
    uint8_t echo[3];
    if (OwExchangeSlots(reads, echo, count, handle) == 0) return 0;
    const int32_t bit = echo[count - 2] == ReadSlotByte ? 1 : 0;
    const int32_t complement = echo[count - 1] == ReadSlotByte ? 1 : 0;
    if (bit == 1 && complement == 1) {
      OwSetError(OwErrSearch);  // nobody takes part any more
      return 0;
    }
    direction = TakeDirection(state, position, bit, complement, lastZero);
    slots[0] = direction != 0 ? ReadSlotByte : 0x00;
    reads = slots;
    count = 3;
  }
  // The last direction alone, and as in the plain step its echo is not checked.
  OwWriteBit(direction, handle, OwWriteSlot);
  return FinishStep(romOut, state, lastZero);
}

// Three round trips a bit: each read slot and the direction slot wait for their own echo.
int32_t SearchStepPlain(uint8_t* romOut, OwSearchState& state, int32_t handle, uint8_t command) {
  if (!BeginStep(state, handle, command)) return 0;
  int32_t lastZero = 0;
  for (int32_t position = 1; position <= RomBits; ++position) {
    const int32_t bit = OwReadBit(handle, OwReadSlot);
    if (OwLastError() != OwErrNone) return 0;
    const int32_t complement = OwReadBit(handle, OwReadSlot);
    if (OwLastError() != OwErrNone) return 0;
    if (bit == 1 && complement == 1) {
      OwSetError(OwErrSearch);  // nobody takes part any more
      return 0;
    }
    // Devices whose bit differs drop out of the search.
    OwWriteBit(TakeDirection(state, position, bit, complement, lastZero), handle, OwWriteSlot);
  }
  return FinishStep(romOut, state, lastZero);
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
  return OwExchangesInUse() == OwExchanges::Batched
             ? SearchStepBatched(romOut, state, handle, command)
             : SearchStepPlain(romOut, state, handle, command);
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
