#include "onewire/w1_master.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr const char* MasterPrefix = "w1_bus_master";
constexpr const char* SlavesFile = "w1_master_slaves";
constexpr const char* BulkFile = "therm_bulk_read";
constexpr size_t MaxFileBytes = 1 << 16;

bool WriteText(const std::string& path, const std::string& text, int& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  error = written ? 0 : errno;
  close(fd);
  return written;
}

}  // namespace

std::string W1SlaveName(const RomCode& rom) {
  char name[20];
  std::snprintf(name, sizeof name, "%02x-%02x%02x%02x%02x%02x%02x", rom[0], rom[6], rom[5], rom[4],
                rom[3], rom[2], rom[1]);
  return name;
}

bool ParseW1SlaveName(const std::string& name, RomCode& rom) {
  uint8_t bytes[7];
  if (name.size() != 15 || name[2] != '-' ||
      !OwParseHex(name.substr(0, 2) + name.substr(3), bytes, 7)) {
    return false;
  }
  rom[0] = bytes[0];
  for (int i = 1; i <= 6; ++i) rom[i] = bytes[7 - i];
  rom[7] = OwCrc8(rom.data(), 7);
  return true;
}

bool ParseW1Slave(const std::string& text, Scratchpad& scratchpad) {
  const std::string line = text.substr(0, text.find('\n'));
  size_t at = 0;
  for (uint8_t& byte : scratchpad) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at + 2 > line.size()) return false;
    const int high = OwHexDigit(line[at]);
    const int low = OwHexDigit(line[at + 1]);
    if (high < 0 || low < 0 || (at + 2 < line.size() && line[at + 2] != ' ')) return false;
    byte = static_cast<uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}

MasterFeatures W1Master::Features() const {
  return {MasterFeature::ConversionPoll, MasterFeature::WholeScratchpad, MasterFeature::PowerQuery};
}

void W1Master::SetOptions(MasterOptions options) {
  options_.store(options);
}

MasterOptions W1Master::Options() const {
  return options_.load();
}

MasterError W1Master::Open(const std::string& address) {
  Close();
  folder_ = address.empty() ? W1DevicesFolder : address;
  openProblem_ = {};
  open_ = FindMasters();
  return open_ ? MasterError::None : MasterError::NoPort;
}

// The folder is one master's, or a devices folder whose w1_bus_master* are its masters (none
// yet is no error: a master that appears is taken up at the next listing).
bool W1Master::FindMasters() {
  std::error_code error;
  std::vector<std::string> masters;
  if (fs::exists(fs::path(folder_) / SlavesFile, error)) {
    masters = {folder_};
  } else {
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
      if (entry.path().filename().string().rfind(MasterPrefix, 0) == 0) {
        masters.push_back(entry.path().string());
      }
    }
    std::sort(masters.begin(), masters.end());
  }
  if (error) {
    openProblem_ = OpenProblemOf(error.value(), folder_);
    NoteProblem(folder_, error.value());
    return false;
  }
  masters_ = std::move(masters);
  return true;
}

void W1Master::Close() {
  open_ = false;
  handedOut_.reset();
  masters_.clear();
  listing_.clear();
  listed_ = false;
  next_ = 0;
}

bool W1Master::Gone() {
  std::error_code error;
  return !open_ || !fs::is_directory(folder_, error);
}

std::string W1Master::Problem() const {
  std::lock_guard lock(problemMutex_);
  return problem_;
}

void W1Master::NoteProblem(const std::string& path, int error) {
  if (error != EACCES && error != EPERM) return;
  const std::string group = GroupOf(path);
  std::lock_guard lock(problemMutex_);
  problem_ = path + ": " + std::strerror(error) +
             (group.empty() ? std::string() : "; it is open to the group " + group);
}

MasterError W1Master::ReadFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    NoteProblem(path, errno);
    return errno == ENOENT ? MasterError::NoResponse : MasterError::Exchange;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < MaxFileBytes) {
    text.append(buffer, static_cast<size_t>(n));
  }
  const int error = errno;
  close(fd);
  if (n < 0) {
    NoteProblem(path, error);
    return MasterError::Exchange;
  }
  return MasterError::None;
}

// The slaves of every master; the masters are looked for again, so that one that appears
// is taken up.
MasterError W1Master::Listing(std::vector<RomCode>& roms) {
  roms.clear();
  if (!open_) return MasterError::NoPort;
  if (!FindMasters()) return MasterError::Exchange;
  MasterError result = MasterError::None;
  for (const std::string& master : masters_) {
    std::string text;
    const MasterError error = ReadFile(master + "/" + SlavesFile, text);
    if (error != MasterError::None) {
      result = error;
      continue;
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      RomCode rom{};
      if (ParseW1SlaveName(text.substr(start, end - start), rom) &&
          std::find(roms.begin(), roms.end(), rom) == roms.end()) {
        roms.push_back(rom);
      }
      start = end + 1;
    }
  }
  return roms.empty() && result != MasterError::None ? result : MasterError::None;
}

void W1Master::BeginSearch() {
  listing_.clear();
  listed_ = false;
  next_ = 0;
}

MasterError W1Master::NextDevice(RomCode& rom, int32_t /*retries*/, int32_t* failedAttempts) {
  if (!listed_) {
    const MasterError error = Listing(listing_);
    if (error != MasterError::None) {
      if (failedAttempts != nullptr) ++*failedAttempts;
      return error;
    }
    listed_ = true;
    handedOut_ = listing_;
    std::sort(handedOut_->begin(), handedOut_->end());
    if (listing_.empty()) return MasterError::NoResponse;  // nobody on the bus
  }
  if (next_ >= listing_.size()) return MasterError::NoData;
  rom = listing_[next_++];
  return MasterError::None;
}

bool W1Master::SearchDone() {
  return listed_ && next_ >= listing_.size();
}

// The masters and their slave lists read again: a few small files of the kernel's.
bool W1Master::ListChanged() {
  if (!open_ || !handedOut_) return false;
  std::vector<RomCode> roms;
  if (Listing(roms) != MasterError::None) return false;
  std::sort(roms.begin(), roms.end());
  return roms != *handedOut_;
}

MasterError W1Master::Verify(const RomCode& rom) {
  std::vector<RomCode> roms;
  const MasterError error = Listing(roms);
  if (error != MasterError::None) return error;
  return std::find(roms.begin(), roms.end(), rom) != roms.end() ? MasterError::None
                                                                : MasterError::NoData;
}

// A master the program may not trigger still reads: each w1_slave then converts by itself.
MasterError W1Master::ConvertAll() {
  if (!open_) return MasterError::NoPort;
  for (const std::string& master : masters_) {
    const std::string path = master + "/" + BulkFile;
    int error = 0;
    if (access(path.c_str(), F_OK) == 0 && !WriteText(path, "trigger\n", error)) {
      NoteProblem(path, error);
    }
  }
  return MasterError::None;
}

bool W1Master::ConversionDone() {
  if (!open_) return false;
  for (const std::string& master : masters_) {
    std::string text;
    if (ReadFile(master + "/" + BulkFile, text) != MasterError::None) continue;
    // -1 while converting; a trigger the kernel has not taken yet is still to come.
    if (text.rfind("-1", 0) == 0 || text.rfind("trigger", 0) == 0) return false;
  }
  return true;
}

std::string W1Master::SlaveFolder(const RomCode& rom) const {
  const std::string name = W1SlaveName(rom);
  for (const std::string& master : masters_) {
    const std::string inMaster = master + "/" + name;
    if (access(inMaster.c_str(), F_OK) == 0) return inMaster;
  }
  return folder_ + "/" + name;
}

// A slave the kernel no longer has reads as a silent line does, all ones, for the worker's
// rules as on any bus.
MasterError W1Master::ReadScratchpad(const RomCode& rom, Scratchpad& scratchpad) {
  source_ = ScratchpadSource::Chip;
  if (!open_) return MasterError::NoPort;
  const std::string slave = SlaveFolder(rom);
  std::string text;
  MasterError error = ReadFile(slave + "/w1_slave", text);
  if (error == MasterError::None && ParseW1Slave(text, scratchpad)) return MasterError::None;
  if (error == MasterError::NoResponse && access(slave.c_str(), F_OK) != 0) {
    scratchpad.fill(0xFF);
    return MasterError::None;
  }
  error = ReadFile(slave + "/temperature", text);
  if (error != MasterError::None) return MasterError::Exchange;
  char* end = nullptr;
  const long milli = std::strtol(text.c_str(), &end, 10);
  const ScratchpadOfMillidegrees shape = shape_.load();
  if (end == text.c_str() || shape == nullptr || milli < INT32_MIN || milli > INT32_MAX ||
      !shape(rom[0], static_cast<int32_t>(milli), scratchpad))
    return MasterError::Exchange;
  source_ = ScratchpadSource::Shaped;
  return MasterError::None;
}

void W1Master::SetScratchpadOfMillidegrees(ScratchpadOfMillidegrees shape) {
  shape_.store(shape);
}

MasterError W1Master::ReadPowerSupply(const RomCode& rom, PowerSupply& power) {
  power = PowerSupply::Unknown;
  if (!open_) return MasterError::NoPort;
  std::string text;
  if (ReadFile(SlaveFolder(rom) + "/ext_power", text) != MasterError::None) {
    return MasterError::None;  // an older kernel does not say
  }
  if (text.rfind('1', 0) == 0) power = PowerSupply::External;
  if (text.rfind('0', 0) == 0) power = PowerSupply::Parasite;
  return MasterError::None;
}

// A kernel without the file (an older w1_therm, a chip it offers no choice for) cannot do it:
// Argument, as a master without the means; one the program may not write is named.
MasterError W1Master::WriteSlaveFile(const RomCode& rom, const char* file,
                                     const std::string& text) {
  if (!open_) return MasterError::NoPort;
  const std::string path = SlaveFolder(rom) + "/" + file;
  int error = 0;
  if (WriteText(path, text, error)) return MasterError::None;
  NoteProblem(path, error);
  return error == ENOENT ? MasterError::Argument : MasterError::Exchange;
}

MasterError W1Master::WriteScratchpad(const RomCode& rom, const std::array<uint8_t, 3>& bytes) {
  const int bits = 9 + ((bytes[2] >> 5) & 3);
  return WriteSlaveFile(rom, "resolution", std::to_string(bits) + "\n");
}

// The kernel's own copy holds the strong pull-up only where its bus master can; a
// parasite-powered chip is refused here as on every master.
MasterError W1Master::CopyScratchpad(const RomCode& rom, PowerSupply power) {
  if (power != PowerSupply::External) return MasterError::Argument;
  return WriteSlaveFile(rom, "eeprom_cmd", "save\n");
}
