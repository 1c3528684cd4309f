#pragma once
// One fixed run of the 1-Wire link as the program uses it: open, discovery (ROM search with
// Match ROM and Read Power Supply per device), one measurement pass, the block and slot
// primitives, close. Whatever the port answers, every result must be in range, every error
// code 0 to 7 with its text, and output buffers untouched by a failed operation.
//
// Port is a SerialService with two counters the checks read: `writes` (Write calls) and
// `speed` (the line speed now). The fuzz target runs it on a hostile adapter; the seed
// recorder runs it on the virtual bus.
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "onewire/clock.h"
#include "onewire/onewire.h"

namespace link_drive {

inline constexpr const char* PortPath = "/dev/ttyUSB-fuzz";
inline constexpr int MaxSearchSteps = 8;
inline constexpr size_t MaxMeasured = 3;
// Taken when the search found nothing, so that a measurement pass still runs.
inline constexpr RomCode FallbackRom = {0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};

inline OwError CheckedError() {
  const OwError error = OwLastError();
  FUZZ_CHECK(error >= OwErrNone && error <= OwErrNoData);
  FUZZ_CHECK(!OwErrorText(error).empty());
  return error;
}

// Operations that answer 1 or 0: 1 leaves no error, 0 always names one.
inline void CheckSuccessFlag(int32_t result) {
  FUZZ_CHECK(result == 0 || result == 1);
  const OwError error = CheckedError();
  FUZZ_CHECK(result == 1 ? error == OwErrNone : error != OwErrNone);
}

template <class Port>
void CheckReset(Port& port) {
  const int32_t result = OwReset(OwCurrentPort);
  FUZZ_CHECK(result == 0 || result == 1);
  const OwError error = CheckedError();
  if (result == 1) FUZZ_CHECK(error == OwErrNone || error == OwErrBaud);
  if (result == 0) FUZZ_CHECK(error != OwErrNone && error != OwErrArgument);
  FUZZ_CHECK(port.speed == 115200 || error == OwErrBaud);  // back at slot speed
}

// The enumeration of device discovery, bounded; each code found is asked for its power.
template <class Port>
std::vector<RomCode> SearchBus(Port& port) {
  std::vector<RomCode> found;
  FUZZ_CHECK(OwSearchReset() == 1 && OwLastError() == OwErrNone);
  for (int step = 0; step < MaxSearchSteps; ++step) {
    RomCode rom;
    rom.fill(0xA5);
    const int32_t writesBefore = port.writes;
    const int32_t result = OwSearchNext(rom.data(), OwCurrentPort);
    FUZZ_CHECK(result == 0 || result == 1);
    const OwError error = CheckedError();
    if (result == 0) {
      FUZZ_CHECK(rom == RomCode{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5});
      FUZZ_CHECK(error != OwErrNone && error != OwErrArgument);
      if (error == OwErrNoData) FUZZ_CHECK(port.writes == writesBefore);
      break;
    }
    FUZZ_CHECK(error == OwErrNone);
    found.push_back(rom);
    CheckSuccessFlag(OwMatchRom(rom.data(), OwCurrentPort));
    const int32_t power = OwReadPowerSupply(OwCurrentPort);
    FUZZ_CHECK(power == 0 || power == 1);
    CheckedError();
  }
  return found;
}

// Convert T for all, then Match ROM and Read Scratchpad for each.
inline void MeasureOnce(std::vector<RomCode> roms) {
  if (roms.empty()) roms.push_back(FallbackRom);
  if (roms.size() > MaxMeasured) roms.resize(MaxMeasured);
  CheckSuccessFlag(OwResetSkipRom(OwCurrentPort));
  CheckSuccessFlag(OwStartConversion(0, OwCurrentPort));
  for (const RomCode& rom : roms) {
    CheckSuccessFlag(OwMatchRom(rom.data(), OwCurrentPort));
    std::array<uint8_t, 9> pad;
    pad.fill(0x5A);
    const int32_t result = OwReadScratchpad(pad.data(), OwCurrentPort);
    CheckSuccessFlag(result);
    if (result == 1) {
      OwCrc8(pad.data(), 8);
      FUZZ_CHECK(OwLastError() == OwErrNone);
    } else {
      for (uint8_t b : pad) FUZZ_CHECK(b == 0x5A);
    }
  }
}

inline void ExerciseSlotsAndBlocks() {
  CheckSuccessFlag(OwWriteBytes(uint8_t{0x00}, OwCurrentPort));
  const uint8_t block[3] = {0x4E, 0x7D, 0x00};
  CheckSuccessFlag(OwWriteBytes(block, 3, OwCurrentPort));
  uint8_t read[2] = {0x5A, 0x5A};
  const int32_t result = OwReadBytes(read, 2, OwCurrentPort);
  CheckSuccessFlag(result);
  if (result == 0) FUZZ_CHECK(read[0] == 0x5A && read[1] == 0x5A);
  const int32_t touched = OwTouchByte(0xA5, OwCurrentPort);
  FUZZ_CHECK(touched >= 0 && touched <= 0xFF);
  const OwError error = CheckedError();
  FUZZ_CHECK(error == OwErrNone || error == OwErrExchange);
  if (error == OwErrExchange) FUZZ_CHECK(touched == 0xFF);
}

// options: the link's options word for the run (bits 0 to 2).
template <class Port>
void DriveLink(Port& port, Clock& clock, int32_t options) {
  OwResetLink();
  OwUsePlatform(port, clock);
  OwSetOptions(options);
  FUZZ_CHECK(OwOpen(PortPath, OwCurrentPort) != 0 && OwLastError() == OwErrNone);
  const std::vector<RomCode> found = SearchBus(port);
  MeasureOnce(found);
  CheckReset(port);
  ExerciseSlotsAndBlocks();
  FUZZ_CHECK(OwClose(OwCurrentPort) == 1 && OwLastError() == OwErrNone);
}

}  // namespace link_drive
