#pragma once
// The passive serial adapter as a bus master: the link of onewire.h behind the BusMaster
// seam, with the 1-Wire level of its time slots. Each master is a link of its own (its port,
// its options word); its operations run on the link bound to the calling thread for their
// duration, so two masters on two threads never meet.
#include <memory>
#include <string>

#include "onewire/bus_master.h"

class Clock;
class SerialService;
struct LinkState;

class SerialLinkMaster : public BusMaster, private BitMaster {
 public:
  // On the platform OwUsePlatform gave the threads that bind no link (the defaults unless a
  // test chose others).
  SerialLinkMaster();
  SerialLinkMaster(SerialService& serial, Clock& clock);
  ~SerialLinkMaster() override;

  MasterFeatures Features() const override;
  void SetOptions(MasterOptions options) override;
  MasterOptions Options() const override;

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

  BitMaster* Bits() override { return this; }

 private:
  MasterError Reset() override;
  MasterError TouchBit(uint8_t& bit) override;
  MasterError WriteBytes(const uint8_t* data, int32_t count) override;
  MasterError ReadBytes(uint8_t* buffer, int32_t count) override;
  MasterError Triplet(uint8_t preferred, uint8_t& bit, uint8_t& complement,
                      uint8_t& taken) override;
  MasterError MatchRom(const RomCode& rom) override;
  MasterError SkipRom() override;
  MasterError StrongPullUp(int32_t ms) override;

  std::unique_ptr<LinkState> link_;
  PortOpenProblem openProblem_;
};
