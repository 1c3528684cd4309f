#pragma once
// A DS2480B serial 1-Wire line driver as a bus master (DS9097U, LinkUSB, USB9097 and the
// like). The chip makes the time slots itself; the host speaks its command and data modes
// over the serial line:
//
//   open       master reset (a NULL at 4800 baud, the chip's "break"), the timing byte at
//              9600, then the configuration for long lines: pull-down slew rate 1.37 V/µs,
//              write-1 low time 10 µs, data sample offset 8 µs, a strong pull-up of
//              1048 ms, and the line speed switched to 115200 baud;
//   reset      the reset command at flexible speed, its answer tells presence or a short;
//   bits       single-bit commands; bytes in data mode, E3h sent twice;
//   search     the search accelerator, one round trip per device;
//   pull-up    Convert T on a bus with a parasite-powered device ends with its last time
//              slot followed by the strong pull-up; the chip answers once it has ended.
//
// Each exchange is one write and the answers it asks for, read within a bound: a chip that
// does not answer in time costs the exchange (Exchange), never a hang.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "onewire/bus_master.h"
#include "onewire/clock.h"
#include "onewire/serial_service.h"

class Ds2480bMaster : public BusMaster, private BitMaster {
 public:
  Ds2480bMaster(SerialService& serial, Clock& clock);
  ~Ds2480bMaster() override;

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
  // One write to the chip, built in the mode it leaves the chip in.
  class Request {
   public:
    explicit Request(bool dataMode) : dataMode_(dataMode) {}
    void Command(uint8_t byte, int32_t answers);
    void Data(const uint8_t* bytes, int32_t count);
    void Data(uint8_t byte) { Data(&byte, 1); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    int32_t answers() const { return answers_; }
    bool dataMode() const { return dataMode_; }

   private:
    std::vector<uint8_t> bytes_;
    int32_t answers_ = 0;
    bool dataMode_;
  };

  struct SearchPass {
    RomCode rom{};
    int32_t lastDiscrepancy = 0;  // 1..64, 0 for none
    bool failed = false;          // nobody took part to the end
  };

  MasterError Synchronize();
  MasterError Exchange(const Request& request, std::vector<uint8_t>& answers, int32_t waitMs = 0);
  void DiscardInput();
  MasterError SettlePullUp();
  MasterError ResetAnswer(uint8_t answer) const;
  void AppendReset(Request& request) const;
  MasterError AcceleratedPass(const RomCode& path, int32_t lastDiscrepancy, SearchPass& pass);
  MasterError Select(const RomCode& rom, Request& request) const;
  MasterError ParasiteOnBus(bool& parasite);

  MasterError Reset() override;
  MasterError TouchBit(uint8_t& bit) override;
  MasterError WriteBytes(const uint8_t* data, int32_t count) override;
  MasterError ReadBytes(uint8_t* buffer, int32_t count) override;
  MasterError Triplet(uint8_t preferred, uint8_t& bit, uint8_t& complement,
                      uint8_t& taken) override;
  MasterError MatchRom(const RomCode& rom) override;
  MasterError SkipRom() override;
  MasterError StrongPullUp(int32_t ms) override;

  SerialService& serial_;
  Clock& clock_;
  int32_t handle_ = 0;
  int32_t baud_ = 9600;
  bool dataMode_ = false;
  bool pullUpRunning_ = false;  // a Convert T's strong pull-up has not answered yet
  uint32_t pullUpStartMs_ = 0;
  std::atomic<MasterOptions> options_{MasterOptions{}};  // what the bus asked for; unused here
  PortOpenProblem openProblem_;
  // Enumeration.
  RomCode searchRom_{};
  int32_t searchDiscrepancy_ = 0;
  bool searchDone_ = false;
};
