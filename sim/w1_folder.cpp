#include "sim/w1_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* MasterName = "w1_bus_master1";
constexpr const char* Marker = ".gradovik-sim-w1";
constexpr uint32_t SearchPeriodMs = 1000;
constexpr uint32_t ConvertPeriodMs = 1000;
constexpr uint32_t RefreshPeriodMs = 500;
constexpr uint32_t BulkConversionMs = 750;  // the longest a 12-bit conversion may take
constexpr int MissesBeforeRemoval = 2;

// The kernel's master, on the virtual wire: a reset pulse at 9600 baud, one time slot a byte
// at 115200, as any passive master puts them there.
class WireMaster {
 public:
  explicit WireMaster(VirtualBus& bus) : bus_(bus) {}

  bool Reset() {
    const uint8_t pulse = 0xF0;
    const auto echo = bus_.Transfer(9600, &pulse, 1);
    return !echo.empty() && echo[0] != pulse;
  }
  bool Slot(bool bit) {
    const uint8_t slot = bit ? 0xFF : 0x00;
    const auto echo = bus_.Transfer(115200, &slot, 1);
    return !echo.empty() && echo[0] == 0xFF;
  }
  void Write(uint8_t byte) {
    for (int bit = 0; bit < 8; ++bit) Slot(((byte >> bit) & 1) != 0);
  }
  uint8_t Read() {
    uint8_t byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (Slot(true)) byte = static_cast<uint8_t>(byte | (1u << bit));
    }
    return byte;
  }
  bool Select(const RomCode& rom) {
    if (!Reset()) return false;
    Write(0x55);
    for (uint8_t byte : rom) Write(byte);
    return true;
  }
  // Every code on the bus, by the search's triplets.
  std::vector<RomCode> Search() {
    std::vector<RomCode> found;
    RomCode last{};
    int lastDiscrepancy = 0;
    do {
      if (!Reset()) break;
      Write(0xF0);
      RomCode rom{};
      int lastZero = 0;
      bool failed = false;
      for (int n = 0; n < 64 && !failed; ++n) {
        const bool bit = Slot(true);
        const bool complement = Slot(true);
        failed = bit && complement;
        bool taken = bit;
        if (!bit && !complement) {
          taken = n + 1 < lastDiscrepancy ? ((last[n / 8] >> (n % 8)) & 1) != 0
                                          : n + 1 == lastDiscrepancy;
          if (!taken) lastZero = n + 1;
        }
        Slot(taken);
        if (taken) rom[n / 8] = static_cast<uint8_t>(rom[n / 8] | (1u << (n % 8)));
      }
      if (failed || SimCrc8(rom.data(), 7) != rom[7]) break;
      found.push_back(rom);
      last = rom;
      lastDiscrepancy = lastZero;
    } while (lastDiscrepancy != 0 && found.size() < 1000);
    return found;
  }

 private:
  VirtualBus& bus_;
};

void WriteWhole(const fs::path& path, const std::string& text) {
  const fs::path partial = path.string() + ".new";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ignored;
  fs::rename(partial, path, ignored);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Millidegrees as w1_therm computes them: a DS18S20's from its count bytes, a MAX31850's
// (bit 7 of its configuration byte set) from its 1/4 °C above the fault and reserved bits,
// the others' from 1/16 °C.
int32_t Millidegrees(uint8_t family, const uint8_t* pad) {
  const auto raw = static_cast<int16_t>(pad[0] | (pad[1] << 8));
  if (family == SimFamilyDS1825 && (pad[4] & 0x80) != 0) return (raw & ~3) * 1000 / 16;
  if (family != SimFamilyDS18S20) return raw * 1000 / 16;
  if (pad[7] == 0) return 0;
  return (raw >> 1) * 1000 - 250 + 1000 * (pad[7] - pad[6]) / pad[7];
}

// w1_therm offers resolution for the chips whose configuration byte sets it: not a DS18S20's,
// not a MAX31850's.
bool ResolutionSettable(uint8_t family, const uint8_t* pad) {
  return family != SimFamilyDS18S20 && !(family == SimFamilyDS1825 && (pad[4] & 0x80) != 0);
}

std::string HexBytes(const uint8_t* bytes, int count) {
  std::string text;
  char digits[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace

std::string SimW1SlaveName(const RomCode& rom) {
  char name[20];
  std::snprintf(name, sizeof name, "%02x-%02x%02x%02x%02x%02x%02x", rom[0], rom[6], rom[5], rom[4],
                rom[3], rom[2], rom[1]);
  return name;
}

SimW1Folder::SimW1Folder(VirtualBus& bus, std::string dir) : bus_(bus), dir_(std::move(dir)) {}

SimW1Folder::~SimW1Folder() {
  Remove();
}

std::string SimW1Folder::masterDir() const {
  return (fs::path(dir_) / MasterName).string();
}

bool SimW1Folder::Start(std::string& error) {
  std::error_code code;
  const fs::path dir(dir_);
  if (fs::exists(dir, code)) {
    // Only a folder an earlier run left is taken over.
    if (!fs::is_directory(dir, code) ||
        (!fs::exists(dir / Marker, code) && !fs::is_empty(dir, code))) {
      error = dir_ + " exists and is not a w1 folder of gradovik-sim; not using it";
      return false;
    }
    for (const auto& entry : fs::directory_iterator(dir, code)) fs::remove_all(entry.path(), code);
  } else if (!fs::create_directories(dir, code)) {
    error = "cannot create " + dir_ + ": " + code.message();
    return false;
  }
  made_ = true;
  WriteWhole(dir / Marker, "");
  fs::create_directory(dir / MasterName, code);
  WriteWhole(dir / MasterName / "therm_bulk_read", "0\n");
  WriteWhole(dir / MasterName / "w1_master_name", std::string(MasterName) + "\n");
  WriteMasterFiles();
  return true;
}

void SimW1Folder::Remove() {
  if (!made_) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  made_ = false;
}

void SimW1Folder::Tick(uint32_t nowMs) {
  if (!made_) return;
  if (!started_) {
    started_ = true;
    nextSearchMs_ = nextConvertMs_ = nextRefreshMs_ = nowMs;
  }
  PollBulkRead(nowMs);
  if (bulkConverting_) return;
  PollSlaveCommands();  // the bus is the conversion's until it is done
  if (static_cast<int32_t>(nowMs - nextSearchMs_) >= 0) {
    Search(nowMs);
    nextSearchMs_ = nowMs + SearchPeriodMs;
  }
  if (static_cast<int32_t>(nowMs - nextConvertMs_) >= 0) {
    ConvertAll();
    nextConvertMs_ = nowMs + ConvertPeriodMs;
  }
  if (static_cast<int32_t>(nowMs - nextRefreshMs_) >= 0) {
    Refresh();
    nextRefreshMs_ = nowMs + RefreshPeriodMs;
  }
}

void SimW1Folder::PollBulkRead(uint32_t nowMs) {
  const fs::path file = fs::path(masterDir()) / "therm_bulk_read";
  if (bulkConverting_) {
    if (static_cast<int32_t>(nowMs - bulkDoneMs_) < 0) return;
    bulkConverting_ = false;
    Refresh();
    WriteWhole(file, "1\n");
    nextConvertMs_ = nowMs + ConvertPeriodMs;
    return;
  }
  if (ReadText(file).rfind("trigger", 0) != 0) return;
  ConvertAll();
  bulkConverting_ = true;
  bulkDoneMs_ = nowMs + BulkConversionMs;
  WriteWhole(file, "-1\n");
}

// What a program wrote into a slave's resolution or eeprom_cmd since the model last wrote
// them is done on the wire, as w1_therm does it at the write.
void SimW1Folder::PollSlaveCommands() {
  for (const auto& [name, slave] : slaves_) TakeSlaveCommands(name, slave.rom);
}

void SimW1Folder::TakeSlaveCommands(const std::string& name, const RomCode& rom) {
  const fs::path folder = fs::path(masterDir()) / name;
  const auto shown = shownResolution_.find(name);
  if (shown == shownResolution_.end()) return;  // no resolution to choose
  const std::string resolution = ReadText(folder / "resolution");
  if (resolution != shown->second) TakeResolution(rom, resolution);
  const std::string command = ReadText(folder / "eeprom_cmd");
  if (!command.empty()) TakeEepromCommand(rom, command);
}

// Write Scratchpad with TH and TL as they are and the configuration byte's resolution bits
// set; anything but 9..12 is refused, as the kernel refuses it.
void SimW1Folder::TakeResolution(const RomCode& rom, const std::string& text) {
  const int bits = std::atoi(text.c_str());
  if (bits < 9 || bits > 12) return;
  WireMaster wire(bus_);
  uint8_t pad[9] = {};
  if (!wire.Select(rom)) return;
  wire.Write(0xBE);
  for (uint8_t& byte : pad) byte = wire.Read();
  if (SimCrc8(pad, 8) != pad[8] || !wire.Select(rom)) return;
  wire.Write(0x4E);
  wire.Write(pad[2]);
  wire.Write(pad[3]);
  wire.Write(static_cast<uint8_t>((pad[4] & ~0x60) | ((bits - 9) << 5)));
}

void SimW1Folder::TakeEepromCommand(const RomCode& rom, const std::string& text) {
  const fs::path file = fs::path(masterDir()) / SimW1SlaveName(rom) / "eeprom_cmd";
  WriteWhole(file, "");
  const std::string command = text.substr(0, text.find('\n'));
  const uint8_t code = command == "save" ? 0x48 : command == "restore" ? 0xB8 : 0;
  WireMaster wire(bus_);
  if (code == 0 || !wire.Select(rom)) return;
  wire.Write(code);
}

void SimW1Folder::ConvertAll() {
  WireMaster wire(bus_);
  if (!wire.Reset()) return;
  wire.Write(0xCC);
  wire.Write(0x44);
}

// Slaves found are added; one missed by two searches in a row goes, as the kernel drops it.
void SimW1Folder::Search(uint32_t /*nowMs*/) {
  WireMaster wire(bus_);
  std::map<std::string, RomCode> found;
  for (const RomCode& rom : wire.Search()) found[SimW1SlaveName(rom)] = rom;
  for (auto it = slaves_.begin(); it != slaves_.end();) {
    if (found.count(it->first) != 0) {
      it->second.misses = 0;
      ++it;
    } else if (++it->second.misses >= MissesBeforeRemoval) {
      RemoveSlave(it->first);
      it = slaves_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, rom] : found) {
    if (slaves_.count(name) != 0) continue;
    slaves_[name] = {rom, 0};
    WriteSlaveFiles(rom, true);
  }
  WriteMasterFiles();
}

void SimW1Folder::Refresh() {
  for (const auto& [name, slave] : slaves_) WriteSlaveFiles(slave.rom, false);
}

void SimW1Folder::WriteMasterFiles() {
  std::string list;
  for (const auto& [name, slave] : slaves_) list += name + "\n";
  const fs::path master = masterDir();
  WriteWhole(master / "w1_master_slaves", list.empty() ? "not found.\n" : list);
  WriteWhole(master / "w1_master_slave_count", std::to_string(slaves_.size()) + "\n");
}

void SimW1Folder::WriteSlaveFiles(const RomCode& rom, bool create) {
  const std::string name = SimW1SlaveName(rom);
  const fs::path slave = fs::path(masterDir()) / name;
  std::error_code ignored;
  if (create) {
    fs::create_directory(slave, ignored);
    fs::create_directory_symlink(fs::path(MasterName) / name, fs::path(dir_) / name, ignored);
    WriteWhole(slave / "id", std::string(rom.begin(), rom.end()));
    WriteWhole(slave / "name", name + "\n");
  }
  if (!SimThermometerFamily(rom[0])) return;
  // A program's write since the last look is the chip's before the files are written again,
  // or the rewrite below would take it back as the kernel never does.
  if (!create) TakeSlaveCommands(name, rom);
  WireMaster wire(bus_);
  uint8_t pad[9] = {};
  wire.Select(rom);
  wire.Write(0xBE);
  for (uint8_t& byte : pad) byte = wire.Read();
  wire.Select(rom);
  wire.Write(0xB4);
  const bool external = wire.Slot(true);
  const uint8_t crc = SimCrc8(pad, 8);
  const bool good = crc == pad[8];
  char verdict[32];
  std::snprintf(verdict, sizeof verdict, ": crc=%02x %s\n", crc, good ? "YES" : "NO");
  const int32_t milli = Millidegrees(rom[0], pad);
  WriteWhole(slave / "w1_slave",
             HexBytes(pad, 9) + verdict + HexBytes(pad, 9) + "t=" + std::to_string(milli) + "\n");
  // The kernel's read of temperature fails where the CRC does.
  if (good) {
    WriteWhole(slave / "temperature", std::to_string(milli) + "\n");
  } else {
    fs::remove(slave / "temperature", ignored);
  }
  WriteWhole(slave / "ext_power", external ? "1\n" : "0\n");
  if (good && ResolutionSettable(rom[0], pad)) {
    const std::string resolution = std::to_string(9 + ((pad[4] >> 5) & 3)) + "\n";
    // A program's write stays until the bus has taken it (it may be converting), as the kernel
    // holds a write until the bus is free; an empty file is a write between its open and its
    // bytes. Only what the model wrote last is replaced by the chip's own value.
    const fs::path file = slave / "resolution";
    const std::string onFile = ReadText(file);
    const auto last = shownResolution_.find(name);
    const int bits = std::atoi(onFile.c_str());
    const bool pending =
        last != shownResolution_.end() && onFile != last->second && bits >= 9 && bits <= 12;
    if (!fs::exists(file, ignored) || (!onFile.empty() && !pending && onFile != resolution))
      WriteWhole(file, resolution);
    shownResolution_[name] = resolution;
    if (create) WriteWhole(slave / "eeprom_cmd", "");
  }
}

void SimW1Folder::RemoveSlave(const std::string& name) {
  std::error_code ignored;
  fs::remove(fs::path(dir_) / name, ignored);
  fs::remove_all(fs::path(masterDir()) / name, ignored);
  shownResolution_.erase(name);
}
