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

}  // namespace

// Where all remaining devices agree the direction is their bit; at a branch point follow the
// previous code below the last discrepancy, take the 1 branch at it and the 0 branch beyond.
uint8_t OwSearchDirection(OwSearchState& state, int32_t position, int32_t bit, int32_t complement,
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

bool OwSearchBegin(const OwSearchState& state, int32_t handle, uint8_t command) {
  if (state.lastDevice != 0) {
    OwSetError(OwErrNoData);
    return false;
  }
  OwFlushInput(handle);
  if (OwReset(handle) == 0) return false;
  return OwWriteBytes(&command, 1, handle) != 0 && OwLastError() == OwErrNone;
}

int32_t OwSearchFinish(uint8_t* romOut, OwSearchState& state, int32_t lastZero) {
  state.lastDiscrepancy = lastZero;
  if (lastZero == 0) state.lastDevice = 1;
  std::copy(state.rom.begin(), state.rom.end(), romOut);
  return 1;
}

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

int32_t OwSearchDone() {
  return OwThreadSearchState().lastDevice != 0 ? 1 : 0;
}

int32_t OwSearchNextRetrying(uint8_t* rom, int32_t retries, int32_t selector,
                             int32_t* failedAttempts) {
  OwSearchState& state = OwThreadSearchState();
  const OwSearchState before = state;
  for (int32_t attempt = 0;; ++attempt) {
    if (OwSearchNext(rom, selector) == 1) return 1;
    const OwError error = OwLastError();
    if (error == OwErrNoData || error == OwErrNoResponse || error == OwErrNoPort ||
        error == OwErrArgument)
      return 0;
    if (failedAttempts != nullptr) ++*failedAttempts;
    state = before;  // a failed step may have left part of a new path in the state's rom
    if (attempt >= retries) return 0;
  }
}

// The wire sees the slots of a step that exchanged each one alone, in the same order.
int32_t OwSearchStep(uint8_t* romOut, OwSearchState& state, int32_t handle, uint8_t command) {
  if (!OwSearchBegin(state, handle, command)) return 0;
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
    direction = OwSearchDirection(state, position, bit, complement, lastZero);
    slots[0] = direction != 0 ? ReadSlotByte : 0x00;
    reads = slots;
    count = 3;
  }
  // The last direction alone; as with every direction slot sent alone, its echo is not checked.
  OwWriteBit(direction, handle, OwWriteSlot);
  return OwSearchFinish(romOut, state, lastZero);
}

int32_t OwSearchVerify(const uint8_t* rom, int32_t selector) {
  if (rom == nullptr) {
    OwSetError(OwErrArgument);
    return 0;
  }
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  // Below the last discrepancy a step takes the previous code's bits; at bit 64 it takes 1,
  // and two codes equal in their first 63 bits are one code (the CRC byte follows from them).
  OwSearchState state;
  std::copy(rom, rom + sizeof(RomCode), state.rom.begin());
  state.lastDiscrepancy = RomBits;
  RomCode found{};
  if (OwSearchStep(found.data(), state, handle, CmdSearchRom) == 0) return 0;
  return std::equal(found.begin(), found.end(), rom) ? 1 : 0;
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

int OwHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool OwParseHex(const std::string& hex, uint8_t* bytes, size_t count) {
  if (hex.size() != 2 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    const int high = OwHexDigit(hex[2 * i]);
    const int low = OwHexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}
