#pragma once
// The Linux kernel's w1 subsystem as a bus master, through its files (/sys/bus/w1/devices by
// default; any folder of that shape, such as the simulator's):
//
//   address      a devices folder, whose w1_bus_master* folders are its masters, or one
//                master's own folder
//   listing      each master's w1_master_slaves, the kernel's latest search
//   convert      "trigger" into each master's therm_bulk_read where there is one: all its
//                thermometers convert at once, and the file reads -1 until they are done;
//                without it each read of w1_slave converts by itself
//   scratchpad   w1_slave's nine bytes (the worker's own rules judge them, whatever the
//                kernel's CRC verdict says), else the temperature file's millidegrees in
//                the scratchpad the reading rules shape for the family
//   power        ext_power, where the kernel has it
//   resolution   the configuration byte's resolution written as 9..12 into the slave's
//                resolution file (TH and TL stay as the kernel holds them); the EEPROM copy
//                is "save" into its eeprom_cmd
//
// A file the program may not read or write is said in Problem(): which file, and the group
// that may.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "onewire/bus_master.h"

inline constexpr const char* W1DevicesFolder = "/sys/bus/w1/devices";

class W1Master : public BusMaster {
 public:
  MasterFeatures Features() const override;
  void SetOptions(MasterOptions options) override;
  MasterOptions Options() const override;

  // "" opens W1DevicesFolder.
  MasterError Open(const std::string& address) override;
  PortOpenProblem OpenProblem() const override { return openProblem_; }
  void Close() override;
  bool Gone() override;

  void BeginSearch() override;
  MasterError NextDevice(RomCode& rom, int32_t retries, int32_t* failedAttempts) override;
  bool SearchDone() override;
  bool ListChanged() override;
  MasterError Verify(const RomCode& rom) override;

  MasterError ConvertAll() override;
  bool ConversionDone() override;
  MasterError ReadScratchpad(const RomCode& rom, Scratchpad& scratchpad) override;
  void SetScratchpadOfMillidegrees(ScratchpadOfMillidegrees shape) override;
  ScratchpadSource LastScratchpadSource() const override { return source_; }
  MasterError ReadPowerSupply(const RomCode& rom, PowerSupply& power) override;
  MasterError WriteScratchpad(const RomCode& rom, const std::array<uint8_t, 3>& bytes) override;
  MasterError CopyScratchpad(const RomCode& rom, PowerSupply power) override;

  // The last file that could not be read or written for want of permission, as a sentence
  // naming it and the group that has the access; "" when there was none. Any thread.
  std::string Problem() const;

 private:
  bool FindMasters();
  MasterError ReadFile(const std::string& path, std::string& text);
  MasterError WriteSlaveFile(const RomCode& rom, const char* file, const std::string& text);
  MasterError Listing(std::vector<RomCode>& roms);
  std::string SlaveFolder(const RomCode& rom) const;
  void NoteProblem(const std::string& path, int error);

  std::atomic<MasterOptions> options_{MasterOptions{}};
  std::atomic<ScratchpadOfMillidegrees> shape_{nullptr};
  ScratchpadSource source_ = ScratchpadSource::Chip;  // the last ReadScratchpad's
  PortOpenProblem openProblem_;
  std::string folder_;
  std::vector<std::string> masters_;  // the master folders
  bool open_ = false;
  std::vector<RomCode> listing_;
  size_t next_ = 0;
  bool listed_ = false;
  std::optional<std::vector<RomCode>> handedOut_;  // the last enumeration's list, sorted
  mutable std::mutex problemMutex_;
  std::string problem_;
};

// The kernel's name of a slave, "28-000005c4b3a2", and back (the CRC computed); false for any
// other name.
std::string W1SlaveName(const RomCode& rom);
bool ParseW1SlaveName(const std::string& name, RomCode& rom);
// w1_slave's first line: the nine bytes; false when they are not there.
bool ParseW1Slave(const std::string& text, Scratchpad& scratchpad);
