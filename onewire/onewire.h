#pragma once
// The 1-Wire bus master over a serial port with a passive TX/RX adapter.
// Every operation leaves an OwError in the calling thread's error field (OwLastError).
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

class Clock;
class SerialService;

using OwError = int32_t;
inline constexpr OwError OwErrNone = 0;
inline constexpr OwError OwErrNoPort = 1;
inline constexpr OwError OwErrNoResponse = 2;
inline constexpr OwError OwErrExchange = 3;
inline constexpr OwError OwErrBaud = 4;
inline constexpr OwError OwErrSearch = 5;
inline constexpr OwError OwErrArgument = 6;
inline constexpr OwError OwErrNoData = 7;

// Port selectors.
inline constexpr int32_t OwCurrentPort = -10;
inline constexpr int32_t OwNoPort = -2;
inline constexpr int32_t OwNewHandle = -1;

// Bits of the options word.
inline constexpr int32_t OwOptionLowCpu = 1;
inline constexpr int32_t OwOptionInvertLines = 2;
inline constexpr int32_t OwOptionLinesUntouched = 4;

// Family code, 48-bit serial (least significant byte first), CRC-8: bus order.
using RomCode = std::array<uint8_t, 8>;
// The code as one number, the one conversion of the program: byte 0 (the family) is the
// least significant byte, so the number is the little-endian signed 64-bit reading of the
// eight bytes in bus order, on any host. The settings file's IDs and the history store's
// `rom` column hold this number.
inline int64_t RomNumber(const RomCode& rom) {
  uint64_t number = 0;
  for (int i = 7; i >= 0; --i) number = (number << 8) | rom[static_cast<size_t>(i)];
  return static_cast<int64_t>(number);
}
inline RomCode RomOfNumber(int64_t number) {
  RomCode rom{};
  auto bits = static_cast<uint64_t>(number);
  for (uint8_t& byte : rom) {
    byte = static_cast<uint8_t>(bits & 0xFF);
    bits >>= 8;
  }
  return rom;
}
// The same number as a key of a look-up table of sensors.
inline uint64_t RomKey(const RomCode& rom) {
  return static_cast<uint64_t>(RomNumber(rom));
}

// Platform seam: which serial service and clock the link uses. Defaults are
// PosixSerial() and SystemClock(). Call before the worker starts (tests: per test).
void OwUsePlatform(SerialService& serial, Clock& clock);
// Back to the start state: no current port, options 0, applied options 0.
void OwResetLink();

// Why a port did not open, as the system said it.
enum class PortOpenFailure : uint8_t {
  None,
  PermissionDenied,  // the device is there but this user may not open it
  NoSuchDevice,      // nothing by that name, or a name whose device has gone
  Busy,              // another program holds the port
  NotATerminal,      // it opened but is no serial port
  Other,
};
struct PortOpenProblem {
  PortOpenFailure failure = PortOpenFailure::None;
  std::string group;  // PermissionDenied: the group the device belongs to ("" unknown)
  bool operator==(const PortOpenProblem&) const = default;
};
// The problem the system's error number names for path, and the group that owns path (its
// number when it has no name, "" when path cannot be looked at).
PortOpenProblem OpenProblemOf(int error, const std::string& path);
std::string GroupOf(const std::string& path);

int32_t OwOpen(const std::string& portName, int32_t selector);
// Why the calling thread's last OwOpen failed (None after one that worked).
PortOpenProblem OwLastOpenProblem();
int32_t OwClose(int32_t selector);
// 1 when the port's device has gone (unplugged, the path now names another device, the
// far end hung up) or no port is open: it has to be closed and opened again by its path.
int32_t OwPortGone(int32_t selector);
int32_t OwGetOptions();
void OwSetOptions(int32_t word);
OwError OwLastError();
std::string OwErrorText(int32_t code);

int32_t OwReset(int32_t selector);
// Value form: one byte sent as itself.
int32_t OwWriteBytes(uint8_t value, int32_t selector);
// Address form: count bytes from data.
int32_t OwWriteBytes(const uint8_t* data, int32_t count, int32_t selector);
int32_t OwReadBytes(uint8_t* buffer, int32_t count, int32_t selector);
int32_t OwTouchByte(uint8_t value, int32_t selector);
int32_t OwResetSkipRom(int32_t selector);
int32_t OwMatchRom(const uint8_t* rom, int32_t selector);
int32_t OwStartConversion(int32_t waitMs, int32_t selector);
int32_t OwReadScratchpad(uint8_t* buffer, int32_t selector);
int32_t OwReadPowerSupply(int32_t selector);
// One read slot after Convert T: 1 once the bus reads 1, that is when no device on its own
// supply holds the line low any more (every conversion has ended); 0 while one does, and 0
// with the error when the slot failed. A parasite-powered device cannot tell: it reads 1.
int32_t OwConversionDone(int32_t selector);
// OwMatchRom, then OwReadScratchpad, with their results and errors; the link sends both
// after the one reset as a single block where it batches its exchanges.
int32_t OwMatchReadScratchpad(const uint8_t* rom, uint8_t* buffer, int32_t selector);

int32_t OwSearchReset();
int32_t OwSearchNext(uint8_t* rom, int32_t selector);
// 1 once the calling thread's enumeration has found its last device (the next step would
// end it with error 7), until the next OwSearchReset.
int32_t OwSearchDone();
// OwSearchNext that tries a failed step again from the state it began with, at most
// `retries` times: a late or lost echo costs that step, not the rest of the enumeration.
// The end of the enumeration (7), no presence pulse (2: nobody is on the bus), no port (1)
// and a bad argument (6) are final at once.
// failedAttempts, when given, is increased by each attempt that failed on the link.
int32_t OwSearchNextRetrying(uint8_t* rom, int32_t retries, int32_t selector,
                             int32_t* failedAttempts = nullptr);
// One search step that follows `rom` to its end (a state of its own: the thread's search is
// left as it was). 1 when a device with exactly this code took part to the end, else 0 with
// the step's error (none when another code came back).
int32_t OwSearchVerify(const uint8_t* rom, int32_t selector);
uint8_t OwCrc8(const uint8_t* data, int32_t length);
// A hex digit's value (either case), -1 for any other character; and `count` bytes from
// exactly twice as many hex digits (false for anything else): the ROM's names in text.
int OwHexDigit(char c);
bool OwParseHex(const std::string& hex, uint8_t* bytes, size_t count);
