// The settings reader on arbitrary bytes: IniFile::Parse directly, then LoadSettings on
// the bytes as Gradovik.ini, checked against the load rules; then SaveSettings and a
// second load must give back what the first load produced.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "onewire/onewire.h"
#include "settings/ini.h"
#include "settings/settings.h"
#include "tests/settings/plain_controls.h"

namespace {

struct Loaded {
  PlainControls controls;
  Settings settings;
  SensorList sensors;
  int32_t options = 0;
};

std::filesystem::path workDir;

void RemoveWorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
}

// LoadSettings reads the current directory, so the target works in a directory of its
// own, on tmpfs when there is one: every save flushes the file to the disk.
void EnterWorkDir() {
  std::string base =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/gradovik-fuzz-settings-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  workDir = pattern;
  FUZZ_CHECK(chdir(pattern.c_str()) == 0);
  std::atexit(RemoveWorkDir);
}

void WriteSettingsFile(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(SettingsFileName, "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
  FUZZ_CHECK(std::fclose(file) == 0);
}

void Load(Loaded& loaded) {
  OwResetLink();
  LoadSettings(loaded.controls, loaded.settings, loaded.sensors);
  loaded.options = OwGetOptions();
}

// The load rules: limits valid and ordered, sensors with non-zero IDs, further buses that
// can be read as such, the controls showing what the settings hold, and no link's options
// word touched.
void CheckLoadRules(const Loaded& loaded) {
  const int16_t min = loaded.settings.thermoMin.load();
  const int16_t max = loaded.settings.thermoMax.load();
  FUZZ_CHECK(max > -55 && max <= 130);
  FUZZ_CHECK(min >= -55 && min < max);
  FUZZ_CHECK(loaded.controls.min == min && loaded.controls.max == max);
  FUZZ_CHECK(loaded.controls.interval == loaded.settings.interval.load());
  FUZZ_CHECK(loaded.settings.thermoControl.load() <= 1 && loaded.settings.logEnabled.load() <= 1);
  FUZZ_CHECK(loaded.controls.thermo == (loaded.settings.thermoControl.load() == 1));
  FUZZ_CHECK(loaded.controls.log == (loaded.settings.logEnabled.load() == 1));
  FUZZ_CHECK(loaded.options == 0);  // the options go to the controls, never to a link
  const BusSettings buses = loaded.controls.buses;
  FUZZ_CHECK(buses.size() <= MostFurtherBuses);
  FUZZ_CHECK(BusListProblem(buses, "").empty());
  for (const SensorRecord& record : loaded.sensors) {
    FUZZ_CHECK(RomNumber(record.rom) != 0);
    FUZZ_CHECK(record.cells[ColSerial].text == RomText(record.rom));
    FUZZ_CHECK(record.present == 0);
    FUZZ_CHECK(!record.ownLimits || ValidOwnLimits(*record.ownLimits, record.rom[0]));
    FUZZ_CHECK(!record.calibration || ValidCalibration(*record.calibration));
    const FamilyFacts& family = FamilyOf(record.rom[0]);
    FUZZ_CHECK(!record.resolution ||
               (*record.resolution >= family.minBits && *record.resolution <= family.maxBits &&
                family.resolutionSettable()));
  }
  const int16_t margin = loaded.settings.marginTenths.load();
  FUZZ_CHECK(margin >= 0 && margin <= MaxMarginTenths);
}

// A text after one save and load: the writer turns line breaks into blanks, the reader
// drops blanks around a value.
std::string AfterRoundTrip(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsOneTrimmedLine(const std::string& value) {
  if (value.find('\n') != std::string::npos) return false;
  return value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back()));
}

void CheckSameAfterReload(const Loaded& first, const Loaded& second) {
  FUZZ_CHECK(second.controls.port == AfterRoundTrip(first.controls.port));
  FUZZ_CHECK(second.controls.interval == first.controls.interval);
  FUZZ_CHECK(second.controls.min == first.controls.min &&
             second.controls.max == first.controls.max);
  FUZZ_CHECK(second.controls.thermo == first.controls.thermo &&
             second.controls.log == first.controls.log);
  FUZZ_CHECK(second.options == first.options);
  FUZZ_CHECK(second.sensors.size() == first.sensors.size());
  for (size_t i = 0; i < first.sensors.size(); ++i) {
    FUZZ_CHECK(second.sensors[i].rom == first.sensors[i].rom);
    FUZZ_CHECK(second.sensors[i].cells[ColName].text ==
               AfterRoundTrip(first.sensors[i].cells[ColName].text));
    FUZZ_CHECK(second.sensors[i].ownLimits == first.sensors[i].ownLimits &&
               second.sensors[i].notify == first.sensors[i].notify);
    FUZZ_CHECK(second.sensors[i].calibration == first.sensors[i].calibration &&
               second.sensors[i].resolution == first.sensors[i].resolution);
  }
  FUZZ_CHECK(second.settings.marginTenths.load() == first.settings.marginTenths.load());
  const BusSettings firstBuses = first.controls.buses;
  const BusSettings secondBuses = second.controls.buses;
  FUZZ_CHECK(secondBuses.size() == firstBuses.size());
  for (size_t i = 0; i < firstBuses.size() && i < secondBuses.size(); ++i) {
    FUZZ_CHECK(secondBuses[i].kind == firstBuses[i].kind);
    FUZZ_CHECK(secondBuses[i].address == AfterRoundTrip(firstBuses[i].address));
    FUZZ_CHECK(secondBuses[i].name == AfterRoundTrip(firstBuses[i].name));
  }
}

struct ServerGlobals {
  bool enable;
  uint16_t port;
  bool ipv6;
  bool operator==(const ServerGlobals&) const = default;
};

ServerGlobals CurrentServerGlobals() {
  return {ServerEnable, ServerPort, ServerIPv6};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader's own promise: values come trimmed and never span a line.
  const IniFile parsed = IniFile::Parse(text);
  const std::string* port = parsed.Find("", "Port");
  if (port != nullptr) FUZZ_CHECK(IsOneTrimmedLine(*port));

  WriteSettingsFile(data, size);
  Loaded first;
  Load(first);
  CheckLoadRules(first);
  const ServerGlobals server = CurrentServerGlobals();

  SaveSettings(first.controls, first.settings, first.sensors);
  Loaded second;
  Load(second);
  CheckLoadRules(second);
  CheckSameAfterReload(first, second);
  FUZZ_CHECK(CurrentServerGlobals() == server);
  return 0;
}
