#pragma once
// The Linux kernel's w1 subsystem over the virtual bus, as the files it shows: a folder
// shaped like /sys/bus/w1/devices with one master, w1_bus_master1, that searches the bus
// and reads its thermometers as the kernel's w1_therm driver does:
//
//   DIR/w1_bus_master1/w1_master_slaves    one slave name a line ("not found." for none)
//   DIR/w1_bus_master1/w1_master_slave_count
//   DIR/w1_bus_master1/therm_bulk_read     write "trigger": Skip ROM, Convert T; reads -1
//                                          while converting, 1 once done, 0 before any
//   DIR/w1_bus_master1/28-000005c4b3a2/    per slave: id (the eight ROM bytes), name, and
//                                          for a thermometer w1_slave, temperature, ext_power
//                                          and, where the chip's resolution can be chosen,
//                                          resolution (reads 9..12; write one to set it in
//                                          the scratchpad) and eeprom_cmd (write "save":
//                                          Copy Scratchpad, "restore": Recall E2)
//   DIR/28-000005c4b3a2                    -> w1_bus_master1/28-000005c4b3a2
//
// w1_slave in the kernel's format, the scratchpad twice, the CRC verdict and millidegrees:
//   50 05 4b 46 7f ff 0c 10 1c : crc=1c YES
//   50 05 4b 46 7f ff 0c 10 1c t=85000
// Where the kernel converts at each read of w1_slave, the model keeps the files fresh: it
// converts on all every second and reads the scratchpads twice a second, through the same
// device model (absent, damaged CRC, power-on values show as the kernel would show them).
// The bus is searched every second (the kernel: every ten). Files are replaced whole
// (written beside, then renamed), so a reader never sees half of one.
#include <cstdint>
#include <map>
#include <string>

#include "sim/virtual_bus.h"

class SimW1Folder {
 public:
  SimW1Folder(VirtualBus& bus, std::string dir);
  ~SimW1Folder();
  SimW1Folder(const SimW1Folder&) = delete;
  SimW1Folder& operator=(const SimW1Folder&) = delete;

  // Creates the folder; refuses one that exists and was not made by an earlier run.
  bool Start(std::string& error);
  // The kernel's work due by nowMs (a monotonic clock).
  void Tick(uint32_t nowMs);
  // Removes what it made (also on destruction).
  void Remove();

  const std::string& dir() const { return dir_; }
  std::string masterDir() const;

 private:
  struct Slave {
    RomCode rom{};
    int misses = 0;
  };

  void Search(uint32_t nowMs);
  void Refresh();
  void PollBulkRead(uint32_t nowMs);
  void PollSlaveCommands();
  void TakeSlaveCommands(const std::string& name, const RomCode& rom);
  void TakeResolution(const RomCode& rom, const std::string& text);
  void TakeEepromCommand(const RomCode& rom, const std::string& text);
  void ConvertAll();
  void WriteSlaveFiles(const RomCode& rom, bool create);
  void RemoveSlave(const std::string& name);
  void WriteMasterFiles();

  VirtualBus& bus_;
  std::string dir_;
  bool made_ = false;
  std::map<std::string, Slave> slaves_;                 // by the kernel's name
  std::map<std::string, std::string> shownResolution_;  // what each resolution file was given
  uint32_t nextSearchMs_ = 0;
  uint32_t nextConvertMs_ = 0;
  uint32_t nextRefreshMs_ = 0;
  bool bulkConverting_ = false;
  uint32_t bulkDoneMs_ = 0;
  bool started_ = false;
};

// The kernel's name of a slave: "28-000005c4b3a2" (family, serial most significant first).
std::string SimW1SlaveName(const RomCode& rom);
