#pragma once
// The bus master seam: what a bus needs of whatever drives its wire. Two levels:
//
//   BusMaster  the operations the measurement worker uses, one device at a time: open and
//              close the master, enumerate the devices, convert on all of them, read one
//              thermometer, ask how one is powered. Every master gives these.
//   BitMaster  the 1-Wire level beneath (reset with presence, bits and bytes, the search
//              triplet, Match ROM / Skip ROM, strong pull-up): only a master that puts raw
//              time slots on the wire has it, and says so in its features.
//
// What each kind of master is expected to give:
//
//   master                        BitMaster  search      conversion poll  strong pull-up
//   passive serial adapter        yes        on the wire yes              no
//   DS2480B serial bridge         yes        on the wire yes              yes
//   kernel w1 (sysfs)             no         listed      no               no
//   owserver (TCP)                no         listed      no               no
//
// A master that lists its devices (the kernel's, owserver) enumerates by handing out its
// list one code per step; it reads a thermometer as the nine scratchpad bytes where it can,
// else as the temperature register alone (MasterFeature::WholeScratchpad clear), the chip's
// CRC then being the master's to check. Converting on all may be a no-op for a master that
// converts at each read; it says so by leaving ConversionPoll clear and the worker then
// waits the conversion time.
//
// Threads: a master belongs to the worker of its bus; only SetOptions and Features may be
// called from another thread. Nothing throws: every operation ends in a MasterError.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "onewire/onewire.h"

// Why an operation failed. The numbers are the link's error codes (OwError), so that
// OwErrorText names them.
enum class MasterError : int32_t {
  None = OwErrNone,
  NoPort = OwErrNoPort,          // the master is not open
  NoResponse = OwErrNoResponse,  // no presence pulse: nobody (or not that device) answered
  Exchange = OwErrExchange,      // a lost, late or short exchange with the master
  Baud = OwErrBaud,              // the master's line speed could not be switched
  Search = OwErrSearch,          // the search read 1 for a bit and its complement
  Argument = OwErrArgument,      // a request the master cannot carry out as asked
  NoData = OwErrNoData,          // the enumeration has handed out its last device
};

inline OwError ToOwError(MasterError error) {
  return static_cast<OwError>(error);
}
inline MasterError ToMasterError(OwError error) {
  return error >= OwErrNone && error <= OwErrNoData ? static_cast<MasterError>(error)
                                                    : MasterError::Exchange;
}

// What a master has beyond the operations every master gives.
enum class MasterFeature : uint32_t {
  Bits = 1u << 0,             // Bits() returns the 1-Wire level
  WireSearch = 1u << 1,       // the enumeration searches the wire (else the master lists)
  ConversionPoll = 1u << 2,   // ConversionDone tells the end of a conversion
  StrongPullUp = 1u << 3,     // BitMaster::StrongPullUp powers a parasite chip
  WholeScratchpad = 1u << 4,  // ReadScratchpad returns all nine bytes with their CRC
  PowerQuery = 1u << 5,       // ReadPowerSupply asks the device (else it says Unknown)
  LineOptions = 1u << 6,      // MasterOptions::invertLines means something to it
};

// A set of features.
class MasterFeatures {
 public:
  constexpr MasterFeatures() = default;
  constexpr MasterFeatures(std::initializer_list<MasterFeature> features) {
    for (MasterFeature feature : features) bits_ |= static_cast<uint32_t>(feature);
  }
  constexpr bool Has(MasterFeature feature) const {
    return (bits_ & static_cast<uint32_t>(feature)) != 0;
  }
  constexpr bool operator==(const MasterFeatures&) const = default;

 private:
  uint32_t bits_ = 0;
};

// The bus's options as a master takes them; a master ignores what it has no use for.
struct MasterOptions {
  bool lowCpu = false;       // its waits sleep between polls instead of polling without pause
  bool invertLines = false;  // DTR and RTS at the opposite levels (passive serial adapter)
  bool operator==(const MasterOptions&) const = default;
};

// Byte 0 and 1 the temperature register (least significant byte first), 8 the CRC-8.
using Scratchpad = std::array<uint8_t, 9>;
// Where a scratchpad's bytes came from: the chip, or shaped from a temperature alone.
enum class ScratchpadSource : uint8_t { Chip, Shaped };

// How a device is powered, as its answer to Read Power Supply says; Unknown until a query
// got through.
enum class PowerSupply : uint8_t { Unknown, External, Parasite };

class BitMaster;

class BusMaster {
 public:
  virtual ~BusMaster() = default;

  virtual MasterFeatures Features() const = 0;
  // Replaces the options; any thread. Takes effect at the master's next wait or line-speed
  // switch, never in the middle of an exchange.
  virtual void SetOptions(MasterOptions options) = 0;
  virtual MasterOptions Options() const = 0;

  // Opens the master at its address (a device path, a host and port, a folder) and readies
  // the bus; closes what was open first. NoPort when it cannot be opened.
  virtual MasterError Open(const std::string& address) = 0;
  // Why the last Open failed, as the system named it (failure None after one that worked,
  // Other where nothing more can be told).
  virtual PortOpenProblem OpenProblem() const = 0;
  // Releases the master; harmless when nothing is open.
  virtual void Close() = 0;
  // True when nothing is open or what was opened has gone for good (unplugged, the peer
  // hung up, the path now names another device): only Close and Open end it.
  virtual bool Gone() = 0;

  // Enumeration, a device per step: BeginSearch starts over, NextDevice hands out the next
  // code (NoData after the last; a failed step may be tried again up to `retries` times, and
  // each failed attempt increases *failedAttempts when given), SearchDone is true once the
  // last device has been handed out.
  virtual void BeginSearch() = 0;
  virtual MasterError NextDevice(RomCode& rom, int32_t retries, int32_t* failedAttempts) = 0;
  virtual bool SearchDone() = 0;
  // A master that lists its devices: true once its list is no longer the one its last
  // enumeration handed out (a master that appeared, a device that came or went), so that
  // the worker enumerates at once rather than at its next routine search. Cheap enough to
  // ask between passes; a master that searches the wire never knows, and says false.
  virtual bool ListChanged() { return false; }
  // Whether exactly this device is on the bus now (None), without disturbing an
  // enumeration in progress; NoData when another code or nobody answered.
  virtual MasterError Verify(const RomCode& rom) = 0;

  // Convert T on every thermometer at once (reset, Skip ROM, 0x44).
  virtual MasterError ConvertAll() = 0;
  // With ConversionPoll: true once no conversion holds the bus any more; false while one
  // does and when the look failed. Without it: always false (wait the conversion time).
  virtual bool ConversionDone() = 0;
  // Selects the device and reads its scratchpad. Without WholeScratchpad only bytes 0 and 1
  // are filled (the rest zero) and a reading the master could not vouch for is Exchange.
  virtual MasterError ReadScratchpad(const RomCode& rom, Scratchpad& scratchpad) = 0;
  // How a temperature that came without the chip's bytes (the kernel's millidegrees) becomes
  // the scratchpad the family's chip would hold (false: none holds it): the reading rules' own
  // inverse, handed to a master that may get such temperatures. Without it, or false, such a
  // reading is Exchange.
  using ScratchpadOfMillidegrees = bool (*)(uint8_t family, int32_t millidegrees,
                                            Scratchpad& scratchpad);
  virtual void SetScratchpadOfMillidegrees(ScratchpadOfMillidegrees /*shape*/) {}
  // Whether the last ReadScratchpad's bytes were shaped that way rather than the chip's own:
  // they tell the temperature and nothing else about the chip.
  virtual ScratchpadSource LastScratchpadSource() const { return ScratchpadSource::Chip; }
  // Selects the device and asks how it is powered; Unknown with the error when that failed
  // or the master cannot ask (PowerQuery clear: None and Unknown).
  virtual MasterError ReadPowerSupply(const RomCode& rom, PowerSupply& power) = 0;

  // Selects the device and writes the three bytes of its scratchpad that can be written
  // (TH, TL, configuration: Write Scratchpad, 0x4E); Argument where the master has no 1-Wire
  // level to send it with.
  virtual MasterError WriteScratchpad(const RomCode& rom, const std::array<uint8_t, 3>& bytes);
  // Selects the device and copies those bytes into its EEPROM (Copy Scratchpad, 0x48),
  // asking it until it says done (Exchange when it does not within the bound). Only a chip
  // on its own supply: a parasite-powered one, and a master without the 1-Wire level, give
  // Argument.
  virtual MasterError CopyScratchpad(const RomCode& rom, PowerSupply power);

  // The 1-Wire level, where Features() has Bits; else null.
  virtual BitMaster* Bits() { return nullptr; }
};

// Raw 1-Wire. Each operation is complete on the wire when it returns.
class BitMaster {
 public:
  virtual ~BitMaster() = default;
  // Reset pulse: None with a presence pulse, NoResponse without.
  virtual MasterError Reset() = 0;
  // One time slot: writes `bit` (a 1 is also the read slot) and returns what the bus read
  // in it in `bit`.
  virtual MasterError TouchBit(uint8_t& bit) = 0;
  virtual MasterError WriteBytes(const uint8_t* data, int32_t count) = 0;
  virtual MasterError ReadBytes(uint8_t* buffer, int32_t count) = 0;
  // One search step at one bit: reads the bit and its complement, then writes the direction
  // taken (the bit where they differ, else `preferred`). Search when both read 1.
  virtual MasterError Triplet(uint8_t preferred, uint8_t& bit, uint8_t& complement,
                              uint8_t& taken) = 0;
  // Reset, then Match ROM with the code / Skip ROM.
  virtual MasterError MatchRom(const RomCode& rom) = 0;
  virtual MasterError SkipRom() = 0;
  // With StrongPullUp: holds the bus high from the end of the last byte written for ms
  // milliseconds (a parasite chip's conversion); Argument without the feature.
  virtual MasterError StrongPullUp(int32_t ms) = 0;
};
