// 1-Wire signalling over the serial line: a reset is one byte at 9600 baud, a time slot one
// byte at 115200 baud, and every byte comes back as its echo with the bits the bus held low.
#include <algorithm>
#include <new>
#include <vector>

#include "onewire/link_internal.h"

namespace {

constexpr uint8_t ResetPulseByte = 0xF0;  // echoed unchanged when no device answers
constexpr uint8_t SlotOneByte = 0xFF;     // write-1 slot, also the read slot
constexpr uint8_t SlotZeroByte = 0x00;
constexpr int32_t SlotsPerByte = 8;

constexpr int32_t ResetWaitLimitMs = 32;
constexpr int32_t ResetPollSleepMs = 2;
constexpr int32_t SlotWaitLimitMs = 36;
constexpr int32_t SlotPollSleepMs = 1;
constexpr int32_t BlockWaitBaseMs = 36;
constexpr int32_t BlockWaitPerByteMs = 2;
constexpr int32_t BlockPollSleepMs = 2;
// After a failed echo wait: the line counts as quiet after this long without a byte (a few
// byte times at 9600 baud, many at 115200), and the drain polls it at this pace.
constexpr int32_t StrayQuietMs = 3;
constexpr int32_t StrayPollSleepMs = 1;
constexpr int32_t MicrosecondsPerMs = 1000;
constexpr int32_t BitsPerUartByte = 10;  // start, 8 data, stop

constexpr uint8_t CmdSkipRom = 0xCC;
constexpr uint8_t CmdMatchRom = 0x55;
constexpr uint8_t CmdConvertT = 0x44;
constexpr uint8_t CmdReadScratchpad = 0xBE;
constexpr uint8_t CmdReadPowerSupply = 0xB4;
constexpr int32_t ScratchpadBytes = 9;

bool LowCpu() {
  return (OwGetOptions() & OwOptionLowCpu) != 0;
}

// Polls the input count until `wanted` bytes wait or limitMs have passed since startMs.
// Single-slot and reset waits look at the input before the clock, block waits the other
// way round. Between polls the wait sleeps sleepMs, or else sleeps in the serial service
// until the bytes are there or the limit has come.
void PollForEcho(int32_t handle, int32_t wanted, uint32_t startMs, int32_t limitMs, int32_t sleepMs,
                 bool clockFirst) {
  SerialService& serial = OwSerial();
  Clock& clock = OwClock();
  const uint32_t limit = static_cast<uint32_t>(limitMs);
  const bool block = sleepMs == 0;
  for (;;) {
    if (sleepMs > 0) clock.SleepMs(sleepMs);
    uint32_t elapsed = 0;
    if (clockFirst) {
      elapsed = OwElapsedMs(startMs);
      if (elapsed >= limit) return;
    }
    if (serial.BytesWaiting(handle) >= wanted) return;
    if (!clockFirst) {
      elapsed = OwElapsedMs(startMs);
      if (elapsed >= limit) return;
    }
    if (block) serial.WaitForInput(handle, wanted, static_cast<int32_t>(limit - elapsed));
  }
}

// The reset wait sleeps 2 ms a poll with the low-CPU option; without it, it sleeps in the
// serial service until the echo is there: the pulse takes 1.04 ms on the wire.
void WaitResetEcho(int32_t handle) {
  PollForEcho(handle, 1, OwClock().NowMs(), ResetWaitLimitMs, LowCpu() ? ResetPollSleepMs : 0,
              false);
}

void WaitSlotEcho(int32_t handle, int32_t slots) {
  PollForEcho(handle, slots, OwClock().NowMs(), SlotWaitLimitMs, LowCpu() ? SlotPollSleepMs : 0,
              false);
}

int32_t BlockLimitMs(int32_t count) {
  return BlockWaitBaseMs + BlockWaitPerByteMs * count;
}

void WaitBlockEcho(int32_t handle, int32_t count, uint32_t startMs) {
  PollForEcho(handle, count * SlotsPerByte, startMs, BlockLimitMs(count),
              LowCpu() ? BlockPollSleepMs : 0, true);
}

bool BlockCountValid(int32_t count) {
  return count >= 1 && count < OwMaxBlockBytes;
}

// Scratch room for the slot bytes of `count` data bytes (two spare, as the echo may run over).
bool AllocateSlots(std::vector<uint8_t>& slots, int32_t count) {
  try {
    slots.resize(static_cast<size_t>(count) * SlotsPerByte + 2);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Whole milliseconds that `bytes` bytes take on the wire at `baud`, rounded up.
int32_t WireTimeMs(int32_t bytes, int32_t baud) {
  const int64_t us = int64_t{bytes} * BitsPerUartByte * 1'000'000 / baud;
  return static_cast<int32_t>((us + MicrosecondsPerMs - 1) / MicrosecondsPerMs);
}

// Called where an echo wait ran out: the rest of that echo may still be on its way (a busy
// machine, a USB adapter's latency) and would spoil the next exchange. Drops what comes
// until `missing` more bytes have arrived and the line has then been quiet for a few byte
// times, or boundMs have passed. The failed operation keeps its own error.
void DrainStrayEcho(int32_t handle, int32_t missing, int32_t boundMs) {
  SerialService& serial = OwSerial();
  Clock& clock = OwClock();
  const uint32_t startMs = clock.NowMs();
  uint32_t lastByteMs = startMs;
  int32_t arrived = 0;
  for (;;) {
    const int32_t waiting = serial.BytesWaiting(handle);
    if (waiting > 0) {
      OwFlushInput(handle);
      arrived += waiting;
      lastByteMs = clock.NowMs();
    }
    if (arrived >= missing && OwElapsedMs(lastByteMs) >= static_cast<uint32_t>(StrayQuietMs))
      return;
    if (OwElapsedMs(startMs) >= static_cast<uint32_t>(boundMs)) break;
    clock.SleepMs(StrayPollSleepMs);
  }
  OwFlushInput(handle);
}

// The drain's bound for an exchange of `bytes` slot bytes: their wire time plus the wait's limit.
int32_t StrayBoundMs(int32_t bytes, int32_t baud, int32_t limitMs) {
  return WireTimeMs(bytes, baud) + limitMs;
}

// Reads exactly `expected` echo bytes into `into`, or fails with error 3 (the caller decides
// whether to flush).
bool ReadWholeEcho(int32_t handle, uint8_t* into, int32_t expected) {
  if (OwSerial().Read(handle, into, expected) == expected) return true;
  OwSetError(OwErrExchange);
  return false;
}

// Fails the exchange with error 3 and drops what did arrive of its echo, and the `missing`
// bytes still to come of it within boundMs.
void RejectEcho(int32_t handle, int32_t missing, int32_t boundMs) {
  OwFlushInput(handle);
  OwSetError(OwErrExchange);
  DrainStrayEcho(handle, missing, boundMs);
}

// Rejects an echo of the wrong length.
bool EchoCountIs(int32_t handle, int32_t expected, int32_t boundMs) {
  const int32_t waiting = OwSerial().BytesWaiting(handle);
  if (waiting == expected) return true;
  RejectEcho(handle, std::max(0, expected - waiting), boundMs);
  return false;
}

int32_t BlockStrayBoundMs(int32_t count) {
  return StrayBoundMs(count * SlotsPerByte, OwSlotBaud, BlockLimitMs(count));
}

// The drain's bound after a wait for the echo of `slots` single slots.
int32_t SlotStrayBoundMs(int32_t slots) {
  return StrayBoundMs(slots, OwSlotBaud, SlotWaitLimitMs);
}

// The 8 slot bytes of one data byte, least significant bit first.
void PutByteSlots(uint8_t* slots, uint8_t byte) {
  for (int32_t bit = 0; bit < SlotsPerByte; ++bit)
    slots[bit] = ((byte >> bit) & 1) != 0 ? SlotOneByte : SlotZeroByte;
}

// Data bytes from read-slot echoes: a slot byte of 0xFF is 1, anything else 0.
void DecodeSlots(const uint8_t* slots, uint8_t* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    uint8_t byte = 0;
    for (int32_t bit = 0; bit < SlotsPerByte; ++bit) {
      if (slots[i * SlotsPerByte + bit] == SlotOneByte) byte |= static_cast<uint8_t>(1 << bit);
    }
    bytes[i] = byte;
  }
}

// Writes the first slotCount bytes of `slots` in one write; a short write discards the input.
bool WriteSlots(int32_t handle, const std::vector<uint8_t>& slots, int32_t slotCount) {
  if (OwSerial().Write(handle, slots.data(), slotCount) == slotCount) return true;
  OwFlushInput(handle);
  OwSetError(OwErrExchange);
  return false;
}

// Waits for the echo of a block of slotCount / 8 data bytes timed from startMs and reads
// exactly slotCount echo bytes back into `slots`.
bool CollectBlockEcho(int32_t handle, std::vector<uint8_t>& slots, int32_t slotCount,
                      uint32_t startMs) {
  const int32_t count = slotCount / SlotsPerByte;
  WaitBlockEcho(handle, count, startMs);
  return EchoCountIs(handle, slotCount, BlockStrayBoundMs(count)) &&
         ReadWholeEcho(handle, slots.data(), slotCount);
}

// Sends `count` data bytes as slots in one write and collects the whole echo.
int32_t WriteSlotBlock(const uint8_t* data, int32_t count, int32_t selector) {
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  std::vector<uint8_t> slots;
  if (!AllocateSlots(slots, count)) {
    OwSetError(OwErrArgument);
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) PutByteSlots(&slots[i * SlotsPerByte], data[i]);
  const int32_t slotCount = count * SlotsPerByte;
  if (!WriteSlots(handle, slots, slotCount)) return 0;
  return CollectBlockEcho(handle, slots, slotCount, OwClock().NowMs()) ? 1 : 0;
}

// Match ROM and Read Scratchpad after one reset as one block: the command, the ROM, the
// command, then the read slots of the scratchpad. The block's own port check clears an
// error 4 that a reset with presence may leave, as the Match ROM command's check does. The
// Match ROM command's echo must come within that command's own limit, as when it went
// alone, so a late adapter fails here exactly where it failed before.
int32_t MatchReadScratchpadBlock(const uint8_t* rom, uint8_t* buffer, int32_t selector) {
  if (OwReset(selector) == 0) return 0;
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  constexpr int32_t selectBytes = 1 + static_cast<int32_t>(sizeof(RomCode)) + 1;
  constexpr int32_t blockBytes = selectBytes + ScratchpadBytes;
  std::vector<uint8_t> slots;
  if (!AllocateSlots(slots, blockBytes)) {
    OwSetError(OwErrArgument);
    return 0;
  }
  PutByteSlots(&slots[0], CmdMatchRom);
  for (size_t i = 0; i < sizeof(RomCode); ++i) PutByteSlots(&slots[(1 + i) * SlotsPerByte], rom[i]);
  PutByteSlots(&slots[(selectBytes - 1) * SlotsPerByte], CmdReadScratchpad);
  std::fill_n(slots.begin() + selectBytes * SlotsPerByte, ScratchpadBytes * SlotsPerByte,
              SlotOneByte);
  if (!WriteSlots(handle, slots, blockBytes * SlotsPerByte)) return 0;
  const uint32_t startMs = OwClock().NowMs();
  WaitBlockEcho(handle, 1, startMs);
  const int32_t commandEcho = OwSerial().BytesWaiting(handle);
  if (commandEcho < SlotsPerByte) {
    RejectEcho(handle, blockBytes * SlotsPerByte - commandEcho, BlockStrayBoundMs(blockBytes));
    return 0;
  }
  if (!CollectBlockEcho(handle, slots, blockBytes * SlotsPerByte, startMs)) return 0;
  DecodeSlots(&slots[selectBytes * SlotsPerByte], buffer, ScratchpadBytes);
  return 1;
}

}  // namespace

int32_t OwReset(int32_t selector) {
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  if (OwSetBaud(handle, OwResetBaud) == 0) return 0;
  OwFlushInput(handle);

  SerialService& serial = OwSerial();
  int32_t result = 0;
  if (serial.Write(handle, &ResetPulseByte, 1) != 1) {
    OwSetError(OwErrExchange);
  } else {
    WaitResetEcho(handle);
    uint8_t echo = 0;
    if (EchoCountIs(handle, 1, StrayBoundMs(1, OwResetBaud, ResetWaitLimitMs))) {
      if (!ReadWholeEcho(handle, &echo, 1)) {
        OwFlushInput(handle);
      } else if (echo == ResetPulseByte) {
        OwSetError(OwErrNoResponse);
      } else {
        result = 1;  // a presence pulse, also a bus held low
      }
    }
  }
  // Back to slot speed whatever happened; a failure here outranks the outcome's error.
  if (OwSetBaud(handle, OwSlotBaud) == 0) OwSetError(OwErrBaud);
  return result;
}

int32_t OwWriteBit(uint8_t bit, int32_t handle, int32_t mode) {
  SerialService& serial = OwSerial();
  const uint8_t slot = (bit & 1) != 0 ? SlotOneByte : SlotZeroByte;
  serial.Write(handle, &slot, 1);
  if ((mode & OwSlotWait) != 0) {
    WaitSlotEcho(handle, 1);
    if ((mode & OwSlotConsume) != 0) {
      uint8_t echo = 0;
      if (serial.BytesWaiting(handle) >= 1) {
        serial.Read(handle, &echo, 1);
      } else {
        DrainStrayEcho(handle, 1, SlotStrayBoundMs(1));  // still silent: nothing is reported
      }
    }
  }
  return 0;
}

int32_t OwReadBit(int32_t handle, int32_t mode) {
  OwSetError(OwErrNone);
  if ((mode & OwSlotFlush) != 0) OwFlushInput(handle);
  SerialService& serial = OwSerial();
  uint8_t sample = SlotOneByte;
  if ((mode & OwSlotSend) != 0 && serial.Write(handle, &SlotOneByte, 1) != 1) {
    OwSetError(OwErrExchange);
    return 0;
  }
  if ((mode & OwSlotWait) != 0) WaitSlotEcho(handle, 1);
  uint8_t echo = 0;
  if (EchoCountIs(handle, 1, SlotStrayBoundMs(1)) && ReadWholeEcho(handle, &echo, 1))
    sample = echo == SlotOneByte ? 1 : 0;
  return sample & 1;
}

int32_t OwTouchByte(uint8_t value, int32_t selector) {
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  uint8_t result = 0;
  for (int32_t bit = 0; bit < SlotsPerByte; ++bit) {
    OwWriteBit(static_cast<uint8_t>(value >> bit), handle, OwSlotWait);
    const int32_t sampled = OwReadBit(handle, 0);
    if (OwLastError() != OwErrNone) return 0xFF;
    result = static_cast<uint8_t>((result >> 1) | (sampled << 7));
  }
  return result;
}

int32_t OwWriteBytes(uint8_t value, int32_t selector) {
  return WriteSlotBlock(&value, 1, selector);
}

int32_t OwWriteBytes(const uint8_t* data, int32_t count, int32_t selector) {
  if (data == nullptr || !BlockCountValid(count)) {
    OwSetError(OwErrArgument);
    return 0;
  }
  return WriteSlotBlock(data, count, selector);
}

int32_t OwReadBytes(uint8_t* buffer, int32_t count, int32_t selector) {
  if (buffer == nullptr || !BlockCountValid(count)) {
    OwSetError(OwErrArgument);
    return 0;
  }
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  // The limit runs from before the slots are prepared and written.
  const uint32_t startMs = OwClock().NowMs();
  std::vector<uint8_t> slots;
  if (!AllocateSlots(slots, count)) {
    OwSetError(OwErrArgument);
    return 0;
  }
  const int32_t slotCount = count * SlotsPerByte;
  std::fill(slots.begin(), slots.begin() + slotCount, SlotOneByte);
  if (OwSerial().Write(handle, slots.data(), slotCount) != slotCount) {
    OwSetError(OwErrExchange);
    return 0;
  }
  if (!CollectBlockEcho(handle, slots, slotCount, startMs)) return 0;
  DecodeSlots(slots.data(), buffer, count);
  return 1;
}

int32_t OwResetSkipRom(int32_t selector) {
  OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  return OwReset(selector) != 0 && OwWriteBytes(CmdSkipRom, selector) != 0 ? 1 : 0;
}

int32_t OwMatchRom(const uint8_t* rom, int32_t selector) {
  OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  if (rom == nullptr) {
    OwSetError(OwErrArgument);
    return 0;
  }
  return OwReset(selector) != 0 && OwWriteBytes(CmdMatchRom, selector) != 0 &&
                 OwWriteBytes(rom, static_cast<int32_t>(sizeof(RomCode)), selector) != 0
             ? 1
             : 0;
}

int32_t OwStartConversion(int32_t waitMs, int32_t selector) {
  OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  if (OwWriteBytes(CmdConvertT, selector) == 0) return 0;
  if (waitMs > 0) OwClock().SleepMs(waitMs);
  return 1;
}

int32_t OwReadScratchpad(uint8_t* buffer, int32_t selector) {
  OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  if (buffer == nullptr) {
    OwSetError(OwErrArgument);
    return 0;
  }
  return OwWriteBytes(CmdReadScratchpad, selector) != 0 &&
                 OwReadBytes(buffer, ScratchpadBytes, selector) != 0
             ? 1
             : 0;
}

int32_t OwMatchReadScratchpad(const uint8_t* rom, uint8_t* buffer, int32_t selector) {
  OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  if (rom == nullptr || buffer == nullptr) {
    OwSetError(OwErrArgument);
    return 0;
  }
  return MatchReadScratchpadBlock(rom, buffer, selector);
}

int32_t OwExchangeSlots(const uint8_t* slots, uint8_t* echo, int32_t count, int32_t handle) {
  OwSetError(OwErrNone);
  OwFlushInput(handle);
  if (OwSerial().Write(handle, slots, count) != count) {
    OwSetError(OwErrExchange);
    return 0;
  }
  // Whatever the low-CPU option: the serial service's wait blocks without spinning, and a
  // millisecond's sleep for each bit would make a search several times slower.
  PollForEcho(handle, count, OwClock().NowMs(), SlotWaitLimitMs, 0, false);
  return EchoCountIs(handle, count, SlotStrayBoundMs(count)) && ReadWholeEcho(handle, echo, count)
             ? 1
             : 0;
}

int32_t OwReadPowerSupply(int32_t selector) {
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  if (OwWriteBytes(CmdReadPowerSupply, selector) == 0) return 0;
  return OwReadBit(handle, OwReadSlot);
}

int32_t OwConversionDone(int32_t selector) {
  const int32_t handle = OwCheckPort(selector);
  if (OwLastError() != OwErrNone) return 0;
  const int32_t bit = OwReadBit(handle, OwReadSlot);
  return OwLastError() == OwErrNone ? bit : 0;
}
