#include "settings/settings.h"

#include <algorithm>
#include <map>
#include <optional>

#include "onewire/owserver_master.h"
#include "settings/alert_channels.h"
#include "settings/atomic_file.h"
#include "settings/ini.h"
#include "settings/mqtt_settings.h"

bool ServerEnable = false;
uint16_t ServerPort = 80;
bool ServerIPv6 = false;
std::string ServerAddress;
std::string ServerPasswordFile;
int ServerLoginToRead = 0;

namespace {

constexpr std::string_view NoGroup = "";
constexpr std::string_view SensorsGroup = "Sensors";
constexpr std::string_view BusesGroup = "Buses";
constexpr std::string_view ServerGroup = "Server";
constexpr std::string_view WindowGroup = "Window";
// Sizes beyond these are taken as damaged: the window opens at its own size.
constexpr int64_t LargestWindowSide = 16384;
constexpr std::string_view MarginKey = "Hysteresis";
// A DS18S20 read to 1/16 °C from its counts rather than to its register's half degrees.
constexpr std::string_view ExtendedDs18s20Key = "DS18S20Extended";

// Limits outside this span are taken as damaged; -55 itself counts as damaged too.
constexpr int16_t LimitLow = -55;
constexpr int16_t LimitHigh = 130;

// Set by a load that found a file it could not read whole: the defaults then shown are not
// what the file holds, so no save of this run may replace it.
bool storedFileUnread = false;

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
std::string OffsetKey(int64_t n) {
  return "Offset_" + std::to_string(n);
}
std::string PointsKey(int64_t n) {
  return "Points_" + std::to_string(n);
}
std::string ResolutionKey(int64_t n) {
  return "Resolution_" + std::to_string(n);
}
std::string ReplacesKey(int64_t n) {
  return "Replaces_" + std::to_string(n);
}
std::string KindKey(int64_t n) {
  return "Kind_" + std::to_string(n);
}
std::string AddressKey(int64_t n) {
  return "Address_" + std::to_string(n);
}

// What the load read the file for: its values, and the report of what it did not take as
// written (nullptr: nobody asked).
class CheckedFile {
 public:
  CheckedFile(const IniFile& file, SettingsReport* report) : file_(file), report_(report) {}

  const IniFile& ini() const { return file_; }
  const std::string* Find(std::string_view group, std::string_view key) const {
    return file_.Find(group, key);
  }

  void Warn(int line, std::string text) const {
    if (report_ != nullptr) report_->warnings.push_back({line, std::move(text)});
  }

  // The value was there but is not used: need says what would have been, used what is.
  void Replaced(std::string_view group, std::string_view key, std::string_view need,
                std::string_view used) const {
    Warn(file_.LineOf(group, key),
         Assignment(group, key) + ": нужно " + std::string(need) + "; взято " + std::string(used));
  }

  std::string Assignment(std::string_view group, std::string_view key) const {
    const std::string* value = file_.Find(group, key);
    return KeyName(group, key) + " = «" + (value != nullptr ? *value : "") + "»";
  }

  // A whole number within low..high; a missing key gives fallback silently, anything else
  // with a warning.
  int64_t Number(std::string_view group, std::string_view key, int64_t fallback, int64_t low,
                 int64_t high) const {
    const std::string* text = file_.Find(group, key);
    int64_t value = 0;
    if (text == nullptr) return fallback;
    if (ParseInt64(*text, value) && value >= low && value <= high) return value;
    Replaced(group, key, "целое число от " + std::to_string(low) + " до " + std::to_string(high),
             std::to_string(fallback));
    return fallback;
  }

  // 0 or 1.
  bool Switch(std::string_view group, std::string_view key, bool fallback) const {
    const std::string* text = file_.Find(group, key);
    int64_t value = 0;
    if (text == nullptr) return fallback;
    if (ParseInt64(*text, value) && (value == 0 || value == 1)) return value == 1;
    Replaced(group, key, "0 или 1", fallback ? "1" : "0");
    return fallback;
  }

  // A value in tenths of a degree as the file writes it, "-30.5", within low..high; nullopt
  // when the key is missing or holds anything else.
  std::optional<int32_t> Tenths(std::string_view group, std::string_view key, int32_t low,
                                int32_t high) const {
    const std::string* text = file_.Find(group, key);
    int32_t tenths = 0;
    if (text == nullptr || !ParseTenths(*text, tenths) || tenths < low || tenths > high)
      return std::nullopt;
    return tenths;
  }

  static std::string KeyName(std::string_view group, std::string_view key) {
    return group.empty() ? std::string(key) : "[" + std::string(group) + "] " + std::string(key);
  }

 private:
  const IniFile& file_;
  SettingsReport* report_;
};

std::string TenthsSpan(int32_t low, int32_t high) {
  return "число от " + TenthsText(low) + " до " + TenthsText(high);
}

void LoadPort(const CheckedFile& file, SettingsControls& controls) {
  controls.port.Set(file.ini().ReadText(NoGroup, "Port", ""));
}

constexpr std::string_view BusKeyStems[] = {"Kind_", "Address_", "Name_"};

// n of a numbered key stem + n ("ID_" + n and the like): a decimal without leading zeros,
// else 0.
int64_t StemNumber(std::string_view stem, std::string_view key) {
  if (key.size() <= stem.size() || !SameKey(key.substr(0, stem.size()), stem)) return 0;
  const std::string_view digits = key.substr(stem.size());
  int64_t n = 0;
  if (digits.front() == '0' || digits.front() == '+' || !ParseInt64(digits, n)) return 0;
  return n;
}

// The numbers n within 1..count of the group's keys stem + n, ascending and each once: a
// Count far beyond the keys the file holds costs nothing.
std::vector<int64_t> ListedNumbers(const IniFile& ini, std::string_view group,
                                   std::string_view stem, int64_t count) {
  std::vector<int64_t> numbers;
  for (const IniFile::Entry& entry : ini.Entries()) {
    if (entry.repeated || !SameKey(entry.group, group)) continue;
    const int64_t n = StemNumber(stem, entry.key);
    if (n >= 1 && n <= count) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// The number of buses the group lists, at most MostFurtherBuses.
int64_t BusCount(const CheckedFile& file) {
  const std::string* text = file.Find(BusesGroup, "Count");
  int64_t count = 0;
  if (text == nullptr) return 0;
  if (!ParseInt64(*text, count) || count < 0) {
    file.Replaced(BusesGroup, "Count", "целое число от 0", "0");
    return 0;
  }
  if (count <= static_cast<int64_t>(MostFurtherBuses)) return count;
  const std::string most = std::to_string(MostFurtherBuses);
  file.Replaced(BusesGroup, "Count", "не больше " + most + " шин", most);
  return static_cast<int64_t>(MostFurtherBuses);
}

// Why the bus n cannot be read as the file gives it; "" when it can.
std::string BusProblem(const CheckedFile& file, int64_t n, BusSetting& bus) {
  const std::string* kind = file.Find(BusesGroup, KindKey(n));
  if (kind == nullptr || !ParseBusKindName(*kind, bus.kind))
    return file.Assignment(BusesGroup, KindKey(n)) + ": нужно serial, ds2480b, w1 или owserver";
  bus.address = file.ini().ReadText(BusesGroup, AddressKey(n), "");
  if (bus.address.empty()) bus.address = DefaultBusAddress(bus.kind);
  std::string host, port;
  if (bus.address.empty())
    return CheckedFile::KeyName(BusesGroup, AddressKey(n)) + ": нужен путь к порту";
  if (bus.kind == BusKind::Owserver && !ParseOwserverAddress(bus.address, host, port))
    return file.Assignment(BusesGroup, AddressKey(n)) + ": нужно «узел:порт»";
  bus.name = file.ini().ReadText(BusesGroup, NameKey(n), "");
  return "";
}

// The numbers within 1..count that any key of a bus has, ascending.
std::vector<int64_t> BusNumbers(const IniFile& ini, int64_t count) {
  std::vector<int64_t> numbers;
  for (const std::string_view stem : BusKeyStems) {
    const std::vector<int64_t> listed = ListedNumbers(ini, BusesGroup, stem, count);
    numbers.insert(numbers.end(), listed.begin(), listed.end());
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// The line a bus's warning points at: its first key in the file, else Count's.
int BusLine(const CheckedFile& file, int64_t n) {
  for (const std::string& key : {KindKey(n), AddressKey(n), NameKey(n)}) {
    const int line = file.ini().LineOf(BusesGroup, key);
    if (line > 0) return line;
  }
  return file.ini().LineOf(BusesGroup, "Count");
}

// Numbers with no key are skipped, like sensors without an ID; those without a kind, or
// with a wrong kind or address, are left out with a line each;
// so is a bus already given (by the port or an earlier number): two workers on one wire
// would spoil each other's exchanges.
void LoadBuses(const CheckedFile& file, SettingsControls& controls) {
  const int64_t count = BusCount(file);
  const BusSetting portBus{BusKind::Serial, file.ini().ReadText(NoGroup, "Port", ""), ""};
  BusSettings buses;
  std::vector<int64_t> numbers;
  for (const int64_t n : BusNumbers(file.ini(), count)) {
    const std::string left = "; шина " + std::to_string(n) + " не прочитана";
    BusSetting bus;
    const std::string problem = BusProblem(file, n, bus);
    if (!problem.empty()) {
      file.Warn(BusLine(file, n), problem + left);
      continue;
    }
    const auto same = std::find_if(buses.begin(), buses.end(),
                                   [&bus](const BusSetting& other) { return SameBus(bus, other); });
    if (!portBus.address.empty() && SameBus(bus, portBus)) {
      file.Warn(BusLine(file, n), file.Assignment(BusesGroup, AddressKey(n)) +
                                      ": эта шина уже задана ключом Port" + left);
      continue;
    }
    if (same != buses.end()) {
      file.Warn(BusLine(file, n),
                file.Assignment(BusesGroup, AddressKey(n)) + ": эта шина уже указана как " +
                    AddressKey(numbers[static_cast<size_t>(same - buses.begin())]) + left);
      continue;
    }
    buses.push_back(std::move(bus));
    numbers.push_back(n);
  }
  controls.buses.Set(buses);
}

// Only a file with further buses has the group: a file of one bus stays as it always was.
void SaveBuses(IniWriter& writer, const SettingsControls& controls) {
  const BusSettings buses = controls.buses.Get();
  if (buses.empty()) return;
  writer.BeginGroup(BusesGroup);
  writer.WriteInt("Count", static_cast<int64_t>(buses.size()));
  int64_t n = 0;
  for (const BusSetting& bus : buses) {
    ++n;
    writer.WriteText(KindKey(n), BusKindText(bus.kind));
    writer.WriteText(AddressKey(n), bus.address);
    writer.WriteText(NameKey(n), bus.name);
  }
}

void LoadInterval(const CheckedFile& file, SettingsControls& controls, Settings& settings) {
  const auto interval =
      static_cast<uint16_t>(file.Number(NoGroup, "Interval", 1, IntervalLowest, IntervalHighest));
  settings.interval.store(interval);
  controls.interval.Set(interval);
}

void LoadSwitches(const CheckedFile& file, SettingsControls& controls, Settings& settings) {
  const bool thermoControl = file.Switch(NoGroup, "ThermoControl", false);
  settings.thermoControl.store(thermoControl ? 1 : 0);
  controls.thermo.Set(thermoControl);

  const bool logEnabled = file.Switch(NoGroup, "Log", false);
  settings.logEnabled.store(logEnabled ? 1 : 0);
  controls.log.Set(logEnabled);
}

// The controls hold the stored options; the engine hands them to its buses.
void LoadOptions(const CheckedFile& file, SettingsControls& controls) {
  controls.lowCpu.Set(file.Switch(NoGroup, "CPU_MinUsage", false));
  controls.invert.Set(file.Switch(NoGroup, "Invert", false));
}

// Notifications are on unless the file turns them off.
void LoadNotify(const CheckedFile& file, SettingsControls& controls) {
  controls.notify.Set(file.Switch(NoGroup, "Notify", true));
}

// The margin has no control: a value the file does not hold whole and in range gives the
// default.
void LoadMargin(const CheckedFile& file, Settings& settings) {
  const std::optional<int32_t> margin = file.Tenths(NoGroup, MarginKey, 0, MaxMarginTenths);
  if (!margin && file.Find(NoGroup, MarginKey) != nullptr) {
    file.Replaced(NoGroup, MarginKey, TenthsSpan(0, MaxMarginTenths),
                  TenthsText(DefaultMarginTenths));
  }
  settings.marginTenths.store(margin ? static_cast<int16_t>(*margin) : DefaultMarginTenths);
}

// Off unless the file turns it on: the half degrees of the register are the default.
void LoadExtendedDs18s20(const CheckedFile& file, Settings& settings) {
  settings.extendedDs18s20.store(file.Switch(NoGroup, ExtendedDs18s20Key, false) ? 1 : 0);
}

void LoadLimits(const CheckedFile& file, SettingsControls& controls, Settings& settings) {
  auto thermoMin =
      static_cast<int16_t>(file.Number(NoGroup, "ThermoMin", 0, LimitLow + 1, LimitHigh));
  const auto thermoMax =
      static_cast<int16_t>(file.Number(NoGroup, "ThermoMax", 10, LimitLow + 1, LimitHigh));
  if (thermoMin >= thermoMax) {
    const auto lowered = static_cast<int16_t>(thermoMax - 1);
    file.Warn(file.ini().LineOf(NoGroup, "ThermoMin"),
              "ThermoMin " + std::to_string(thermoMin) + " не ниже ThermoMax " +
                  std::to_string(thermoMax) + "; взято " + std::to_string(lowered));
    thermoMin = lowered;
  }
  settings.thermoMin.store(thermoMin);
  settings.thermoMax.store(thermoMax);
  controls.min.Set(thermoMin);
  controls.max.Set(thermoMax);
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
std::optional<OwnLimits> LoadOwnLimits(const CheckedFile& file, int64_t n, const RomCode& rom) {
  const std::string minKey = MinKey(n);
  const std::string maxKey = MaxKey(n);
  const bool given =
      file.Find(SensorsGroup, minKey) != nullptr || file.Find(SensorsGroup, maxKey) != nullptr;
  const OwnLimitSpan span = OwnLimitSpanOf(rom[0]);
  const std::optional<int32_t> low =
      file.Tenths(SensorsGroup, minKey, span.lowTenths, span.highTenths);
  const std::optional<int32_t> high =
      file.Tenths(SensorsGroup, maxKey, span.lowTenths, span.highTenths);
  if (low && high) {
    const OwnLimits limits{static_cast<int16_t>(*low), static_cast<int16_t>(*high)};
    if (ValidOwnLimits(limits, rom[0])) return limits;
  }
  if (given) {
    const int line =
        std::max(file.ini().LineOf(SensorsGroup, minKey), file.ini().LineOf(SensorsGroup, maxKey));
    file.Warn(line, file.Assignment(SensorsGroup, minKey) + ", " + maxKey + " = «" +
                        file.ini().ReadText(SensorsGroup, maxKey, "") + "»: нужны оба, " +
                        TenthsSpan(span.lowTenths, span.highTenths) +
                        ", нижний ниже верхнего; взяты общие пределы");
  }
  return std::nullopt;
}

// An offset or two points, not both; a value that does not hold leaves the sensor as it
// measures, with a warning.
std::optional<Calibration> LoadCalibration(const CheckedFile& file, int64_t n) {
  const std::string offsetKey = OffsetKey(n);
  const std::string pointsKey = PointsKey(n);
  const std::string* offset = file.Find(SensorsGroup, offsetKey);
  const std::string* points = file.Find(SensorsGroup, pointsKey);
  if (offset == nullptr && points == nullptr) return std::nullopt;
  if (offset != nullptr && points != nullptr) {
    file.Warn(file.ini().LineOf(SensorsGroup, pointsKey),
              file.Assignment(SensorsGroup, pointsKey) + ": задано и " + offsetKey +
                  "; нужно одно из двух; датчик без калибровки");
    return std::nullopt;
  }
  const std::optional<Calibration> calibration =
      offset != nullptr ? ParseOffset(*offset) : ParsePoints(*points);
  if (calibration) return calibration;
  const std::string range = TenthsText(MaxCorrectionTenths);
  file.Replaced(SensorsGroup, offset != nullptr ? offsetKey : pointsKey,
                offset != nullptr
                    ? "поправка в десятых градуса, не больше ±" + range + " °C и не 0"
                    : "две точки «показал -> должно быть» через запятую, в десятых градуса, "
                      "показания от -55 до 125 °C не ближе 1 °C, поправка не больше ±" +
                          range + " °C",
                "без калибровки");
  return std::nullopt;
}

// 9 to 12 bits, where the sensor's family can be set to them; else the sensor keeps what it
// has, with a warning.
std::optional<uint8_t> LoadResolution(const CheckedFile& file, int64_t n, const RomCode& rom) {
  const std::string key = ResolutionKey(n);
  const FamilyFacts& family = FamilyOf(rom[0]);
  if (!family.resolutionSettable()) {
    if (file.Find(SensorsGroup, key) != nullptr)
      file.Replaced(SensorsGroup, key, "датчик, разрешение которого задаётся", "как есть");
    return std::nullopt;
  }
  const std::string* text = file.Find(SensorsGroup, key);
  int64_t bits = 0;
  if (text == nullptr) return std::nullopt;
  if (ParseInt64(*text, bits) && bits >= family.minBits && bits <= family.maxBits)
    return static_cast<uint8_t>(bits);
  file.Replaced(
      SensorsGroup, key,
      "целое число от " + std::to_string(family.minBits) + " до " + std::to_string(family.maxBits),
      "как есть");
  return std::nullopt;
}

// The number of pairs the file lists. Every pair is read, however many: a name is never
// dropped.
int64_t SensorCount(const CheckedFile& file) {
  const std::string* text = file.Find(SensorsGroup, "Count");
  int64_t count = 0;
  if (text == nullptr) return 0;
  if (!ParseInt64(*text, count) || count < 0) {
    file.Replaced(SensorsGroup, "Count", "целое число от 0", "0");
    return 0;
  }
  return count;
}

// The sensor the n-th was put in place of: the ID of one of its family, not its own.
std::optional<RomCode> LoadReplaced(const CheckedFile& file, int64_t n, const RomCode& rom) {
  const std::string key = ReplacesKey(n);
  const std::string* text = file.Find(SensorsGroup, key);
  int64_t id = 0;
  if (text == nullptr) return std::nullopt;
  if (ParseInt64(*text, id) && id != 0 && id != RomNumber(rom) && RomOfNumber(id)[0] == rom[0])
    return RomOfNumber(id);
  file.Warn(file.ini().LineOf(SensorsGroup, key),
            file.Assignment(SensorsGroup, key) + ": нужен ID другого датчика того же семейства; " +
                "история не перенесена");
  return std::nullopt;
}

// Pairs with ID 0 or without an ID are skipped; the others keep their place in the order. A
// sensor listed again is one sensor: the first pair holds, the later one is told and left.
void LoadSensors(const CheckedFile& file, SensorList& sensors) {
  const int64_t count = SensorCount(file);
  sensors.clear();
  std::map<int64_t, int64_t> firstOf;  // ID -> the number of the pair that has it
  for (const int64_t n : ListedNumbers(file.ini(), SensorsGroup, "ID_", count)) {
    const std::string idKey = IdKey(n);
    const std::string* idText = file.Find(SensorsGroup, idKey);
    int64_t id = 0;
    if (idText != nullptr && !ParseInt64(*idText, id)) {
      id = 0;
      file.Warn(file.ini().LineOf(SensorsGroup, idKey),
                file.Assignment(SensorsGroup, idKey) +
                    ": нужно целое число (как пишет программа); датчик " + std::to_string(n) +
                    " не прочитан");
    }
    if (id == 0) continue;
    const auto [first, isNew] = firstOf.try_emplace(id, n);
    if (!isNew) {
      file.Warn(file.ini().LineOf(SensorsGroup, idKey),
                file.Assignment(SensorsGroup, idKey) + ": этот датчик уже указан в " +
                    IdKey(first->second) + "; взят оттуда, датчик " + std::to_string(n) +
                    " не прочитан");
      continue;
    }
    SensorRecord& record = sensors.emplace_back(StoredSensor(
        RomOfNumber(id), file.ini().ReadText(SensorsGroup, NameKey(n), DefaultSensorName)));
    record.ownLimits = LoadOwnLimits(file, n, record.rom);
    record.calibration = LoadCalibration(file, n);
    record.resolution = LoadResolution(file, n, record.rom);
    record.notify = file.Switch(SensorsGroup, NotifyKey(n), true);
    record.replaces = LoadReplaced(file, n, record.rom);
  }
}

struct ServerValues {
  bool enable = false;
  uint16_t port = 80;
  bool ipv6 = false;
  std::string address;
  std::string passwordFile;
  int loginToRead = 0;
  bool operator==(const ServerValues&) const = default;
};

ServerValues ReadServer(const CheckedFile& file) {
  ServerValues values{
      file.Switch(ServerGroup, "Enable", false),
      static_cast<uint16_t>(file.Number(ServerGroup, "Port", 80, 1, 65535)),
      file.Switch(ServerGroup, "IPv6", false),
      file.ini().ReadText(ServerGroup, "Address", ""),
      file.ini().ReadText(ServerGroup, "PasswordFile", ""),
      static_cast<int>(file.Number(ServerGroup, "LoginToRead", 0, 0, LoginToReadAll))};
  if (values.loginToRead != 0 && values.passwordFile.empty())
    file.Warn(file.ini().LineOf(ServerGroup, "LoginToRead"),
              file.Assignment(ServerGroup, "LoginToRead") +
                  " без PasswordFile: показания не прочитает никто");
  return values;
}

constexpr std::string_view UngroupedKeys[] = {
    "Port",         "Interval", "ThermoControl", "ThermoMin", "ThermoMax",        "Log",
    "CPU_MinUsage", "Invert",   "Notify",        MarginKey,   ExtendedDs18s20Key,
};
constexpr std::string_view ServerKeys[] = {"Enable",  "Port",         "IPv6",
                                           "Address", "PasswordFile", "LoginToRead"};
constexpr std::string_view WindowKeys[] = {"Width", "Height", "Maximized", "Tray"};
constexpr std::string_view SensorKeyStems[] = {
    "ID_", "Name_", "Min_", "Max_", "Notify_", "Offset_", "Points_", "Resolution_", "Replaces_"};

template <size_t N>
bool Listed(const std::string_view (&keys)[N], std::string_view key) {
  return std::any_of(std::begin(keys), std::end(keys),
                     [key](std::string_view known) { return SameKey(key, known); });
}

template <size_t N>
int64_t KeyNumber(const std::string_view (&stems)[N], std::string_view key) {
  for (std::string_view stem : stems) {
    const int64_t n = StemNumber(stem, key);
    if (n != 0) return n;
  }
  return 0;
}

// One line per key that no rule reads: the group is known but the key is not, a sensor key
// beyond Count, or a later copy of a key.
void WarnUnreadKey(const CheckedFile& file, const IniFile::Entry& entry, int64_t count,
                   int64_t busCount) {
  const std::string name = CheckedFile::KeyName(entry.group, entry.key);
  if (entry.repeated) {
    file.Warn(entry.line, name + " повторён; читается первый, из строки " +
                              std::to_string(file.ini().LineOf(entry.group, entry.key)));
    return;
  }
  const std::string_view group = entry.group;
  bool known = false;
  if (SameKey(group, NoGroup)) known = Listed(UngroupedKeys, entry.key);
  if (SameKey(group, ServerGroup)) known = Listed(ServerKeys, entry.key);
  if (SameKey(group, WindowGroup)) known = Listed(WindowKeys, entry.key);
  if (SameKey(group, MqttGroupName)) known = IsMqttKey(entry.key);
  if (SameKey(group, AlertChannelsGroupName)) known = IsAlertChannelsKey(entry.key);
  if (SameKey(group, SensorsGroup)) {
    const int64_t n = KeyNumber(SensorKeyStems, entry.key);
    if (n > count) {
      file.Warn(entry.line, name + ": датчик " + std::to_string(n) +
                                " за пределами Count = " + std::to_string(count) + "; не прочитан");
      return;
    }
    known = n > 0 || SameKey(entry.key, "Count");
  }
  if (SameKey(group, BusesGroup)) {
    const int64_t n = KeyNumber(BusKeyStems, entry.key);
    if (n > busCount) {
      file.Warn(entry.line, name + ": шина " + std::to_string(n) + " за пределами Count = " +
                                std::to_string(busCount) + "; не прочитана");
      return;
    }
    known = n > 0 || SameKey(entry.key, "Count");
  }
  if (!known) file.Warn(entry.line, name + ": неизвестный ключ; не прочитан");
}

bool KnownGroup(std::string_view group) {
  return SameKey(group, NoGroup) || SameKey(group, SensorsGroup) || SameKey(group, BusesGroup) ||
         SameKey(group, ServerGroup) || SameKey(group, WindowGroup) ||
         SameKey(group, MqttGroupName) || SameKey(group, AlertChannelsGroupName);
}

// Unknown groups (each once, with its keys), unknown keys and lines that are no setting.
void WarnUnread(const CheckedFile& file, int64_t count, int64_t busCount) {
  std::vector<std::string> told;
  for (const IniFile::Line& group : file.ini().Groups()) {
    if (KnownGroup(group.text)) continue;
    const bool again = std::any_of(told.begin(), told.end(), [&](const std::string& name) {
      return SameKey(name, group.text);
    });
    if (again) continue;
    told.push_back(group.text);
    file.Warn(group.line, "[" + group.text + "]: неизвестная группа; её ключи не прочитаны");
  }
  for (const IniFile::Entry& entry : file.ini().Entries()) {
    if (KnownGroup(entry.group)) WarnUnreadKey(file, entry, count, busCount);
  }
  for (const IniFile::Line& line : file.ini().Unread()) {
    file.Warn(line.line, "«" + line.text + "»: не «ключ = значение»; не прочитано");
  }
}

// The keys of a sensor beside its pair, written only where they differ from having none.
void WriteSensorChoices(IniWriter& writer, int64_t n, const SensorRecord& record) {
  if (record.ownLimits) {
    writer.WriteText(MinKey(n), TenthsText(record.ownLimits->lowTenths));
    writer.WriteText(MaxKey(n), TenthsText(record.ownLimits->highTenths));
  }
  if (!record.notify) writer.WriteInt(NotifyKey(n), 0);
  if (record.calibration && record.calibration->twoPoint)
    writer.WriteText(PointsKey(n), PointsText(*record.calibration));
  if (record.calibration && !record.calibration->twoPoint)
    writer.WriteText(OffsetKey(n), OffsetText(record.calibration->offsetTenths));
  if (record.resolution) writer.WriteInt(ResolutionKey(n), *record.resolution);
}

void LoadWindowSize(const CheckedFile& file, SettingsControls& controls) {
  const int64_t width = file.Number(WindowGroup, "Width", 0, 0, LargestWindowSide);
  const int64_t height = file.Number(WindowGroup, "Height", 0, 0, LargestWindowSide);
  const bool both = width > 0 && height > 0;
  controls.windowSize.Set({both ? static_cast<int32_t>(width) : 0,
                           both ? static_cast<int32_t>(height) : 0,
                           file.Switch(WindowGroup, "Maximized", false)});
  controls.tray.Set(file.Switch(WindowGroup, "Tray", false));
}

// Only a window the user has resized or lets close to the notification area: the default
// file stays as it always was.
void SaveWindowSize(IniWriter& writer, const SettingsControls& controls) {
  const SettingsControls::WindowSize size = controls.windowSize.Get();
  const bool tray = controls.tray.Get();
  if (size == SettingsControls::WindowSize{} && !tray) return;
  writer.BeginGroup(WindowGroup);
  if (size != SettingsControls::WindowSize{}) {
    writer.WriteInt("Width", size.width);
    writer.WriteInt("Height", size.height);
    writer.WriteInt("Maximized", size.maximised ? 1 : 0);
  }
  if (tray) writer.WriteInt("Tray", 1);
}

}  // namespace

std::string SettingsFileText(const SettingsControls& controls, const Settings& settings,
                             const SensorList& sensors) {
  IniWriter writer;
  writer.WriteText("Port", controls.port.Get());
  writer.WriteInt("Interval", controls.interval.Get());
  writer.WriteInt("ThermoControl", controls.thermo.Get() ? 1 : 0);
  writer.WriteInt("ThermoMin", controls.min.Get());
  writer.WriteInt("ThermoMax", controls.max.Get());
  writer.WriteInt("Log", settings.logEnabled.load());
  writer.WriteInt("CPU_MinUsage", controls.lowCpu.Get() ? 1 : 0);
  writer.WriteInt("Invert", controls.invert.Get() ? 1 : 0);
  writer.WriteInt("Notify", controls.notify.Get() ? 1 : 0);
  // Only a margin changed by hand: the default file stays as it always was.
  const int16_t margin = settings.marginTenths.load(std::memory_order_relaxed);
  if (margin != DefaultMarginTenths) writer.WriteText(MarginKey, TenthsText(margin));
  if (settings.extendedDs18s20.load(std::memory_order_relaxed) != 0)
    writer.WriteInt(ExtendedDs18s20Key, 1);

  SaveBuses(writer, controls);
  writer.BeginGroup(SensorsGroup);
  writer.WriteInt("Count", static_cast<int64_t>(sensors.size()));
  int64_t n = 0;
  for (const SensorRecord& record : sensors) {
    ++n;
    writer.WriteInt(IdKey(n), RomNumber(record.rom));
    writer.WriteText(NameKey(n), record.cells[ColName].text);
    WriteSensorChoices(writer, n, record);
  }

  writer.BeginGroup(ServerGroup);
  writer.WriteInt("Enable", ServerEnable ? 1 : 0);
  writer.WriteInt("Port", ServerPort);
  writer.WriteInt("IPv6", ServerIPv6 ? 1 : 0);
  if (!ServerAddress.empty()) writer.WriteText("Address", ServerAddress);
  if (!ServerPasswordFile.empty()) writer.WriteText("PasswordFile", ServerPasswordFile);
  if (ServerLoginToRead != 0) writer.WriteInt("LoginToRead", ServerLoginToRead);
  SaveMqttGroup(MqttFileGroup, writer);
  SaveAlertChannelsGroup(AlertChannelsFileGroup, writer);
  SaveWindowSize(writer, controls);
  return writer.Text();
}

namespace {

// Everything but the server group, which only a start reads.
void LoadValues(const CheckedFile& file, SettingsControls& controls, Settings& settings,
                SensorList& sensors) {
  LoadPort(file, controls);
  LoadBuses(file, controls);
  LoadInterval(file, controls, settings);
  LoadSwitches(file, controls, settings);
  LoadOptions(file, controls);
  LoadNotify(file, controls);
  LoadMargin(file, settings);
  LoadExtendedDs18s20(file, settings);
  LoadLimits(file, controls, settings);
  LoadSensors(file, sensors);
  PublishSensorChoices(settings, sensors);
  const CheckedFile quiet(file.ini(), nullptr);
  WarnUnread(file, SensorCount(quiet), BusCount(quiet));
}

// The warnings in the file's order.
void SortWarnings(SettingsReport* report) {
  if (report == nullptr) return;
  std::stable_sort(
      report->warnings.begin(), report->warnings.end(),
      [](const SettingsWarning& a, const SettingsWarning& b) { return a.line < b.line; });
}

// The groups a running program keeps from its start, where the file now says otherwise.
std::vector<std::string> ChangedStartGroups(const IniFile& file) {
  std::vector<std::string> changed;
  const ServerValues running{ServerEnable,  ServerPort,         ServerIPv6,
                             ServerAddress, ServerPasswordFile, ServerLoginToRead};
  if (ReadServer(CheckedFile(file, nullptr)) != running) changed.emplace_back(ServerGroup);
  MqttGroup mqtt;
  LoadMqttGroup(file, mqtt);
  if (mqtt.texts != MqttFileGroup.texts) changed.emplace_back(MqttGroupName);
  AlertChannelsGroup alerts;
  LoadAlertChannelsGroup(file, alerts);
  if (alerts.texts != AlertChannelsFileGroup.texts) changed.emplace_back(AlertChannelsGroupName);
  return changed;
}

}  // namespace

std::string SettingsWarningLine(const std::string& path, const SettingsWarning& warning) {
  return path + (warning.line > 0 ? ":" + std::to_string(warning.line) : "") + ": " + warning.text;
}

FileReadStatus LoadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                            const std::string& path, SettingsReport* report) {
  const FileReadStatus status = ReadSettings(controls, settings, sensors, path, report);
  RemoveLeftoverTemporaryFiles(path);
  return status;
}

namespace {

// The group's own value, which the channels take at their start, told like every other.
void CheckAlertsGroup(const CheckedFile& file) {
  AlertChannelsGroup group;
  LoadAlertChannelsGroup(file.ini(), group);
  if (AlertChannelsFrom(group).problem.empty()) return;
  file.Replaced(AlertChannelsGroupName, "StaleMinutes",
                "целое число от 0 до " + std::to_string(MostAlertMinutes),
                std::to_string(DefaultStaleMinutes));
}

}  // namespace

FileReadStatus ReadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                            const std::string& path, SettingsReport* report) {
  // A missing or unreadable file parses as empty, so every read takes its default.
  const FileRead read = ReadFileText(path);
  storedFileUnread = read.status == FileReadStatus::Unreadable;
  const IniFile ini = IniFile::Parse(read.text);
  const CheckedFile file(ini, report);
  LoadValues(file, controls, settings, sensors);
  LoadWindowSize(file, controls);
  const ServerValues server = ReadServer(file);
  ServerEnable = server.enable;
  ServerPort = server.port;
  ServerIPv6 = server.ipv6;
  ServerAddress = server.address;
  ServerPasswordFile = server.passwordFile;
  ServerLoginToRead = server.loginToRead;
  LoadMqttGroup(ini, MqttFileGroup);
  LoadAlertChannelsGroup(ini, AlertChannelsFileGroup);
  CheckAlertsGroup(file);
  SortWarnings(report);
  return read.status;
}

bool ReloadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                    const std::string& path, SettingsReport* report) {
  const FileRead read = ReadFileText(path);
  if (read.status != FileReadStatus::Read) return false;
  const IniFile ini = IniFile::Parse(read.text);
  const CheckedFile file(ini, report);
  LoadValues(file, controls, settings, sensors);
  ReadServer(file);  // for its warnings
  CheckAlertsGroup(file);
  if (report != nullptr) report->restartGroups = ChangedStartGroups(ini);
  SortWarnings(report);
  return true;
}

std::string SettingsNotSavedText(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  return "Настройки не сохраняются: файл " + name + " не прочитан";
}

void SaveSettings(const SettingsControls& controls, const Settings& settings,
                  const SensorList& sensors, const std::string& path) {
  if (storedFileUnread) return;
  ReplaceFileAtomically(path, SettingsFileText(controls, settings, sensors));
}
