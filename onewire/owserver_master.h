#pragma once
// OWFS's owserver (TCP, 4304 by default) as a bus master, through its network protocol:
// a message is a header of six big-endian 32-bit words (version, payload length, type,
// flags, size, offset) and a payload; the reply's third word is the result, negative for
// an error, and a payload length of -1 is the server's keep-alive while it works.
//
//   listing      DIRALL of /uncached/: the devices the server finds now, one code per step
//   convert      a write of 1 to /uncached/simultaneous/temperature (Skip ROM, Convert T;
//                the server returns at once, so the worker waits the conversion time)
//   scratchpad   READ of /uncached/<device>/scratchpad: the nine bytes with their CRC, for
//                the worker's own rules; the server checks the CRC too and refuses a
//                damaged scratchpad, which then costs the exchange (Exchange)
//   power        READ of /uncached/<device>/power
//   resolution   READ of /uncached/<device>/temperatureN (the server sets N bits in the
//                scratchpad for it); the EEPROM copy a WRITE of tempres
//
// Every message goes on a connection of its own, opened with a bound and read with a bound:
// a server that restarts is simply reached again, one that does not answer costs the one
// message (Exchange) and marks the master gone, so that the bus opens it again.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "onewire/bus_master.h"

// The bounds of one message, in milliseconds.
struct OwserverTimeouts {
  int32_t connectMs = 2000;
  int32_t replyMs = 5000;  // between two messages from the server (keep-alives count)
  int32_t totalMs = 15000;
};

class OwserverMaster : public BusMaster {
 public:
  explicit OwserverMaster(OwserverTimeouts timeouts = {});

  MasterFeatures Features() const override;
  void SetOptions(MasterOptions options) override;
  MasterOptions Options() const override;

  // address: "host:port", "host" (port 4304) or "" for localhost:4304; an IPv6 address in
  // brackets.
  MasterError Open(const std::string& address) override;
  PortOpenProblem OpenProblem() const override { return openProblem_; }
  void Close() override;
  bool Gone() override;

  void BeginSearch() override;
  MasterError NextDevice(RomCode& rom, int32_t retries, int32_t* failedAttempts) override;
  bool SearchDone() override;
  MasterError Verify(const RomCode& rom) override;

  MasterError ConvertAll() override;
  bool ConversionDone() override;
  MasterError ReadScratchpad(const RomCode& rom, Scratchpad& scratchpad) override;
  MasterError ReadPowerSupply(const RomCode& rom, PowerSupply& power) override;
  MasterError WriteScratchpad(const RomCode& rom, const std::array<uint8_t, 3>& bytes) override;
  MasterError CopyScratchpad(const RomCode& rom, PowerSupply power) override;

 private:
  enum class Message : int32_t { Read = 2, Write = 3, Presence = 6, DirAll = 7 };
  MasterError Transact(Message type, const std::string& path, const std::string& data,
                       std::string& reply);
  MasterError ReadFile(const std::string& path, std::string& reply);

  OwserverTimeouts timeouts_;
  std::atomic<MasterOptions> options_{MasterOptions{}};
  PortOpenProblem openProblem_;
  std::string host_;
  std::string port_;
  bool open_ = false;
  bool gone_ = true;
  std::vector<RomCode> listing_;
  size_t next_ = 0;
  bool listed_ = false;
};

// OWFS's name of a device, "28.A2B3C4050000": the family, a dot, the serial number's bytes in
// bus order; and back (the CRC computed), false for any other name.
std::string OwfsDeviceName(const RomCode& rom);
bool ParseOwfsDeviceName(const std::string& name, RomCode& rom);
// Splits "host:port", "[v6]:port", "host" (port 4304); false when it is malformed.
bool ParseOwserverAddress(const std::string& address, std::string& host, std::string& port);
