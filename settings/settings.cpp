#include "settings/settings.h"

#include <algorithm>
#include <optional>

#include "settings/atomic_file.h"
#include "settings/ini.h"
#include "settings/alert_channels.h"
#include "settings/mqtt_settings.h"

bool ServerEnable = false;
uint16_t ServerPort = 80;
bool ServerIPv6 = false;

namespace {

constexpr std::string_view NoGroup = "";
constexpr std::string_view SensorsGroup = "Sensors";
constexpr std::string_view ServerGroup = "Server";
constexpr int64_t MaxLoadedSensors = 100;
constexpr const char* DefaultSensorName = "Новый";
constexpr std::string_view MarginKey = "Hysteresis";

// Limits outside this span are taken as damaged; -55 itself counts as damaged too.
constexpr int16_t LimitLow = -55;
constexpr int16_t LimitHigh = 130;

// Set by a load that found a file it could not read whole: the defaults then shown are not
// what the file holds, so no save of this run may replace it.
bool storedFileUnread = false;

uint16_t Low16Unsigned(int64_t value) {
  return static_cast<uint16_t>(value);
}
int16_t Low16Signed(int64_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}
uint8_t LowestBit(int64_t value) {
  return static_cast<uint8_t>(value & 1);
}

std::string IdKey(int64_t n) {
  return "ID_" + std::to_string(n);
}
std::string NameKey(int64_t n) {
  return "Name_" + std::to_string(n);
}
std::string MinKey(int64_t n) {
  return "Min_" + std::to_string(n);
}
std::string MaxKey(int64_t n) {
  return "Max_" + std::to_string(n);
}
std::string NotifyKey(int64_t n) {
  return "Notify_" + std::to_string(n);
}

// A value in tenths of a degree as the file writes it, "-30.5"; nullopt when the key is
// missing or holds anything else.
std::optional<int32_t> ReadTenths(const IniFile& file, std::string_view group,
                                  std::string_view key) {
  const std::string* text = file.Find(group, key);
  int32_t tenths = 0;
  if (text == nullptr || !ParseTenths(*text, tenths)) return std::nullopt;
  return tenths;
}

bool LimitInvalid(int16_t limit) {
  return limit <= LimitLow || limit > LimitHigh;
}

void LoadPort(const IniFile& file, SettingsControls& controls) {
  controls.SelectPort(file.ReadText(NoGroup, "Port", ""));
}

void LoadInterval(const IniFile& file, SettingsControls& controls, Settings& settings) {
  uint16_t interval = Low16Unsigned(file.ReadInt64(NoGroup, "Interval", 1));
  settings.interval.store(interval);
  controls.SetIntervalValue(interval);
}

void LoadSwitches(const IniFile& file, SettingsControls& controls, Settings& settings) {
  uint8_t thermoControl = LowestBit(file.ReadInt64(NoGroup, "ThermoControl", 0));
  settings.thermoControl.store(thermoControl);
  controls.SetThermoChecked(thermoControl != 0);

  uint8_t logEnabled = LowestBit(file.ReadInt64(NoGroup, "Log", 0));
  settings.logEnabled.store(logEnabled);
  controls.SetLogChecked(logEnabled != 0);
}

// Stored options are ORed into the link's word: a bit already on stays on.
void LoadOptions(const IniFile& file, SettingsControls& controls) {
  int32_t options = OwGetOptions();
  bool lowCpu = LowestBit(file.ReadInt64(NoGroup, "CPU_MinUsage", 0)) != 0;
  if (lowCpu) options |= OwOptionLowCpu;
  controls.SetLowCpuChecked(lowCpu);
  bool invert = file.ReadInt64(NoGroup, "Invert", 0) != 0;
  if (invert) options |= OwOptionInvertLines;
  controls.SetInvertChecked(invert);
  OwSetOptions(options);
}

// Notifications are on unless the file turns them off.
void LoadNotify(const IniFile& file, SettingsControls& controls) {
  controls.SetNotifyChecked(LowestBit(file.ReadInt64(NoGroup, "Notify", 1)) != 0);
}

// The margin has no control: a value the file does not hold whole and in range gives the
// default.
void LoadMargin(const IniFile& file, Settings& settings) {
  const std::optional<int32_t> margin = ReadTenths(file, NoGroup, MarginKey);
  const bool valid = margin && *margin >= 0 && *margin <= MaxMarginTenths;
  settings.marginTenths.store(valid ? static_cast<int16_t>(*margin) : DefaultMarginTenths);
}

void LoadLimits(const IniFile& file, SettingsControls& controls, Settings& settings) {
  int16_t thermoMin = Low16Signed(file.ReadInt64(NoGroup, "ThermoMin", 0));
  int16_t thermoMax = Low16Signed(file.ReadInt64(NoGroup, "ThermoMax", 10));
  if (LimitInvalid(thermoMin)) thermoMin = 0;
  if (LimitInvalid(thermoMax)) thermoMax = 10;
  if (thermoMin >= thermoMax) thermoMin = static_cast<int16_t>(thermoMax - 1);
  settings.thermoMin.store(thermoMin);
  settings.thermoMax.store(thermoMax);
  controls.SetMinValue(thermoMin);
  controls.SetMaxValue(thermoMax);
}

SensorRecord StoredSensor(const RomCode& rom, std::string name) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColName].text = std::move(name);
  record.cells[ColName].changed = CellTextChanged;
  record.cells[ColSerial].text = RomText(rom);
  record.cells[ColSerial].changed = CellTextChanged;
  return record;
}

// Both keys or neither: one alone, a value that is not a whole number of tenths, one out of
// range or a lower limit not below the upper leaves the sensor without limits of its own.
std::optional<OwnLimits> LoadOwnLimits(const IniFile& file, int64_t n) {
  const std::optional<int32_t> low = ReadTenths(file, SensorsGroup, MinKey(n));
  const std::optional<int32_t> high = ReadTenths(file, SensorsGroup, MaxKey(n));
  if (!low || !high || *low < OwnLimitLowest || *high > OwnLimitHighest) return std::nullopt;
  const OwnLimits limits{static_cast<int16_t>(*low), static_cast<int16_t>(*high)};
  if (!ValidOwnLimits(limits)) return std::nullopt;
  return limits;
}

// Pairs with ID 0 or without an ID are skipped; the others keep their place in the order.
void LoadSensors(const IniFile& file, SensorList& sensors) {
  int64_t count = std::min(file.ReadInt64(SensorsGroup, "Count", 0), MaxLoadedSensors);
  sensors.clear();
  for (int64_t n = 1; n <= count; ++n) {
    int64_t id = file.ReadInt64(SensorsGroup, IdKey(n), 0);
    if (id == 0) continue;
    SensorRecord& record = sensors.emplace_back(
        StoredSensor(IdToRom(id), file.ReadText(SensorsGroup, NameKey(n), DefaultSensorName)));
    record.ownLimits = LoadOwnLimits(file, n);
    record.notify = LowestBit(file.ReadInt64(SensorsGroup, NotifyKey(n), 1)) != 0;
  }
}

// The keys of a sensor beside its pair, written only where they differ from having none.
void WriteSensorChoices(IniWriter& writer, int64_t n, const SensorRecord& record) {
  if (record.ownLimits) {
    writer.WriteText(MinKey(n), TenthsText(record.ownLimits->lowTenths));
    writer.WriteText(MaxKey(n), TenthsText(record.ownLimits->highTenths));
  }
  if (!record.notify) writer.WriteInt(NotifyKey(n), 0);
}

void LoadServer(const IniFile& file) {
  ServerEnable = file.ReadInt64(ServerGroup, "Enable", 0) != 0;
  ServerPort = Low16Unsigned(file.ReadInt64(ServerGroup, "Port", 80));
  ServerIPv6 = file.ReadInt64(ServerGroup, "IPv6", 0) != 0;
}

std::string SettingsText(SettingsControls& controls, const Settings& settings,
                         const SensorList& sensors) {
  IniWriter writer;
  writer.WriteText("Port", controls.PortText());
  writer.WriteInt("Interval", controls.IntervalValue());
  writer.WriteInt("ThermoControl", controls.ThermoChecked() ? 1 : 0);
  writer.WriteInt("ThermoMin", controls.MinValue());
  writer.WriteInt("ThermoMax", controls.MaxValue());
  writer.WriteInt("Log", settings.logEnabled.load());
  writer.WriteInt("CPU_MinUsage", controls.LowCpuChecked() ? 1 : 0);
  writer.WriteInt("Invert", controls.InvertChecked() ? 1 : 0);
  writer.WriteInt("Notify", controls.NotifyChecked() ? 1 : 0);
  // Only a margin changed by hand: the default file stays as it always was.
  const int16_t margin = settings.marginTenths.load(std::memory_order_relaxed);
  if (margin != DefaultMarginTenths) writer.WriteText(MarginKey, TenthsText(margin));

  writer.BeginGroup(SensorsGroup);
  writer.WriteInt("Count", static_cast<int64_t>(sensors.size()));
  int64_t n = 0;
  for (const SensorRecord& record : sensors) {
    ++n;
    writer.WriteInt(IdKey(n), RomToId(record.rom));
    writer.WriteText(NameKey(n), record.cells[ColName].text);
    WriteSensorChoices(writer, n, record);
  }

  writer.BeginGroup(ServerGroup);
  writer.WriteInt("Enable", ServerEnable ? 1 : 0);
  writer.WriteInt("Port", ServerPort);
  writer.WriteInt("IPv6", ServerIPv6 ? 1 : 0);
  SaveMqttGroup(MqttFileGroup, writer);
  SaveAlertChannelsGroup(AlertChannelsFileGroup, writer);
  return writer.Text();
}

}  // namespace

namespace {

// Everything but the server group, which only a start reads.
void LoadValues(const IniFile& file, SettingsControls& controls, Settings& settings,
                SensorList& sensors) {
  LoadPort(file, controls);
  LoadInterval(file, controls, settings);
  LoadSwitches(file, controls, settings);
  LoadOptions(file, controls);
  LoadNotify(file, controls);
  LoadMargin(file, settings);
  LoadLimits(file, controls, settings);
  LoadSensors(file, sensors);
  settings.ownLimits.Replace(OwnLimitsTable(sensors));
}

}  // namespace

FileReadStatus LoadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                            const std::string& path) {
  const FileReadStatus status = ReadSettings(controls, settings, sensors, path);
  RemoveLeftoverTemporaryFiles(path);
  return status;
}

FileReadStatus ReadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                            const std::string& path) {
  // A missing or unreadable file parses as empty, so every read takes its default.
  const FileRead read = ReadFileText(path);
  storedFileUnread = read.status == FileReadStatus::Unreadable;
  IniFile file = IniFile::Parse(read.text);
  LoadValues(file, controls, settings, sensors);
  LoadServer(file);
  LoadMqttGroup(file, MqttFileGroup);
  LoadAlertChannelsGroup(file, AlertChannelsFileGroup);
  return read.status;
}

bool ReloadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                    const std::string& path) {
  const FileRead read = ReadFileText(path);
  if (read.status != FileReadStatus::Read) return false;
  LoadValues(IniFile::Parse(read.text), controls, settings, sensors);
  return true;
}

std::string SettingsNotSavedText(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  return "Настройки не сохраняются: файл " + name + " не прочитан";
}

void SaveSettings(SettingsControls& controls, const Settings& settings, const SensorList& sensors,
                  const std::string& path) {
  if (storedFileUnread) return;
  ReplaceFileAtomically(path, SettingsText(controls, settings, sensors));
}
