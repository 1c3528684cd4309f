#include "tests/support/plain_exchanges.h"

namespace testsupport {
namespace {

constexpr uint8_t CmdSearchRom = 0xF0;
constexpr int32_t RomBits = 64;

}  // namespace

int32_t PlainMatchReadScratchpad(const uint8_t* rom, uint8_t* buffer, int32_t selector) {
  return OwMatchRom(rom, selector) != 0 && OwReadScratchpad(buffer, selector) != 0 ? 1 : 0;
}

int32_t PlainSearchStep(uint8_t* romOut, OwSearchState& state, int32_t handle, uint8_t command) {
  if (!OwSearchBegin(state, handle, command)) return 0;
  int32_t lastZero = 0;
  for (int32_t position = 1; position <= RomBits; ++position) {
    const int32_t bit = OwReadBit(handle, OwReadSlot);
    if (OwLastError() != OwErrNone) return 0;
    const int32_t complement = OwReadBit(handle, OwReadSlot);
    if (OwLastError() != OwErrNone) return 0;
    if (bit == 1 && complement == 1) {
      OwSetError(OwErrSearch);
      return 0;
    }
    OwWriteBit(OwSearchDirection(state, position, bit, complement, lastZero), handle, OwWriteSlot);
  }
  return OwSearchFinish(romOut, state, lastZero);
}

int32_t PlainSearchNext(uint8_t* rom, int32_t selector) {
  if (rom == nullptr) {
    OwSetError(OwErrArgument);
    return 0;
  }
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  return PlainSearchStep(rom, OwThreadSearchState(), handle, CmdSearchRom);
}

int32_t MatchReadScratchpadIn(Exchanges exchanges, const uint8_t* rom, uint8_t* buffer,
                              int32_t selector) {
  return exchanges == Exchanges::Plain ? PlainMatchReadScratchpad(rom, buffer, selector)
                                       : OwMatchReadScratchpad(rom, buffer, selector);
}

int32_t SearchNextIn(Exchanges exchanges, uint8_t* rom, int32_t selector) {
  return exchanges == Exchanges::Plain ? PlainSearchNext(rom, selector)
                                       : OwSearchNext(rom, selector);
}

const char* ExchangesName(Exchanges exchanges) {
  return exchanges == Exchanges::Plain ? "plain" : "batched";
}

}  // namespace testsupport
