// LoadSettings and SaveSettings against a plain set of controls, each test in a temp
// folder of its own as the working directory (the settings file name is relative).
#include "settings/settings.h"
#include "settings/atomic_file.h"
#include "tests/settings/plain_controls.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WorkDir;
using testsupport::WriteFile;

constexpr const char* BusPort = "/dev/tty.usbserial";
constexpr const char* Bom = "\xEF\xBB\xBF";

// Behaves like the window's controls in what the settings rely on: the port list has its
// one entry, and selecting a text that is not in it leaves no entry selected.
struct FakeControls : PlainControls {
  FakeControls() { portEntries = {BusPort}; }
};

RomCode Rom(std::initializer_list<uint8_t> bytes) {
  RomCode rom{};
  std::copy(bytes.begin(), bytes.end(), rom.begin());
  return rom;
}

SensorRecord Named(const RomCode& rom, const std::string& name) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColName].text = name;
  return record;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OwResetLink();
    // The start-up defaults, as the shell sets them before loading.
    ServerEnable = false;
    ServerPort = 80;
    ServerIPv6 = false;
  }

  // A case may have taken the folder's write permission away.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(workDir_.path(), fs::perms::owner_all, ignored);
  }

  void Load(const std::string& text) {
    WriteFile(SettingsFileName, text);
    LoadSettings(controls_, settings_, sensors_, SettingsFileName, &report_);
  }

  // "line: text" of each warning of the last Load.
  std::vector<std::string> WarningLines() const {
    std::vector<std::string> lines;
    for (const SettingsWarning& warning : report_.warnings)
      lines.push_back(std::to_string(warning.line) + ": " + warning.text);
    return lines;
  }

  std::string Saved() {
    SaveSettings(controls_, settings_, sensors_);
    return ReadFile(SettingsFileName);
  }

  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(workDir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  WorkDir workDir_;  // the settings file lies in the current directory
  FakeControls controls_;
  SettingsReport report_;
  Settings settings_;
  SensorList sensors_;
};

const std::string DefaultFileTail =
    "Interval = 1\nThermoControl = 0\nThermoMin = 0\nThermoMax = 10\nLog = 0\n"
    "CPU_MinUsage = 0\nInvert = 0\nNotify = 1\n[Sensors]\nCount = 0\n[Server]\nEnable = 0\n"
    "Port = 80\nIPv6 = 0\n";

TEST_F(SettingsTest, NoFileGivesDefaultsAndTheFirstSaveWritesThem) {
  controls_.port = BusPort;  // a missing file must also clear the selection
  sensors_.push_back(Named(Rom({0x28, 1}), "stale"));
  LoadSettings(controls_, settings_, sensors_);

  EXPECT_EQ(controls_.port, "");
  EXPECT_EQ(controls_.interval, 1);
  EXPECT_EQ(settings_.interval, 1);
  EXPECT_FALSE(controls_.thermo);
  EXPECT_EQ(controls_.min, 0);
  EXPECT_EQ(controls_.max, 10);
  EXPECT_FALSE(controls_.log || controls_.lowCpu || controls_.invert);
  EXPECT_TRUE(controls_.notify);
  EXPECT_TRUE(sensors_.empty());
  EXPECT_FALSE(ServerEnable);
  EXPECT_EQ(ServerPort, 80);
  EXPECT_FALSE(ServerIPv6);

  EXPECT_EQ(Saved(), std::string(Bom) + "\nPort = \n" + DefaultFileTail);
  controls_.port = BusPort;
  EXPECT_EQ(Saved(), std::string(Bom) + "\nPort = /dev/tty.usbserial\n" + DefaultFileTail);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{SettingsFileName});
}

// The broker's group is edited by hand: every text goes back as it was read, refused values
// and all, keys the file lacked with their defaults, in the program's order.
TEST_F(SettingsTest, MqttGroupIsWrittenBackAsRead) {
  Load(
      "[MQTT]\nport = 70000\nTopic = дом/котельная\nUser = gradovik\n"
      "PasswordFile = /etc/gradovik/mqtt-password\n[Server]\nPort = 8080\n");
  EXPECT_EQ(Saved(), std::string(Bom) + "\nPort = \n" +
                         "Interval = 1\nThermoControl = 0\nThermoMin = 0\nThermoMax = 10\nLog = 0\n"
                         "CPU_MinUsage = 0\nInvert = 0\nNotify = 1\n[Sensors]\nCount = 0\n"
                         "[Server]\nEnable = 0\nPort = 8080\nIPv6 = 0\n"
                         "[MQTT]\nEnable = 0\nHost = localhost\nPort = 70000\nUser = gradovik\n"
                         "PasswordFile = /etc/gradovik/mqtt-password\nTLS = 0\nCAFile = \n"
                         "Topic = дом/котельная\nDiscovery = 1\nDiscoveryPrefix = homeassistant\n"
                         "ClientId = \n");
  Load("[Server]\nPort = 8080\n");
  EXPECT_EQ(Saved().find("[MQTT]"), std::string::npos) << "a file without the group gets none";
}

// The address to listen on goes back as read, and a file without it gets none.
TEST_F(SettingsTest, ServerAddressIsWrittenBackAsRead) {
  Load("[Server]\nEnable = 1\nAddress = 127.0.0.1\n");
  EXPECT_EQ(ServerAddress, "127.0.0.1");
  EXPECT_NE(Saved().find("[Server]\nEnable = 1\nPort = 80\nIPv6 = 0\nAddress = 127.0.0.1\n"),
            std::string::npos);
  Load("[Server]\nEnable = 1\n");
  EXPECT_EQ(ServerAddress, "");
  EXPECT_EQ(Saved().find("Address"), std::string::npos);
}

// Who may read: written back as read, none in a file without it; a setting no one could
// ever log in for is told, one out of range taken as open and told.
TEST_F(SettingsTest, LoginToReadIsWrittenBackAndAShutOutIsTold) {
  Load("[Server]\nPasswordFile = /etc/gradovik/web\nLoginToRead = 2\n");
  EXPECT_EQ(ServerLoginToRead, LoginToReadAll);
  EXPECT_TRUE(report_.warnings.empty());
  EXPECT_NE(Saved().find("PasswordFile = /etc/gradovik/web\nLoginToRead = 2\n"), std::string::npos);
  report_ = {};
  Load("[Server]\nLoginToRead = 1\n");
  EXPECT_EQ(ServerLoginToRead, LoginToReadDocuments);
  EXPECT_EQ(WarningLines(),
            std::vector<std::string>{"2: [Server] LoginToRead = «1» без PasswordFile: показания не "
                                     "прочитает никто"});
  report_ = {};
  Load("[Server]\nLoginToRead = 3\n");
  EXPECT_EQ(ServerLoginToRead, 0);
  EXPECT_EQ(WarningLines().size(), 1u);
  EXPECT_EQ(Saved().find("LoginToRead"), std::string::npos);
}

// Replaces_n names the sensor the n-th took the place of: only another of its family; what
// else it holds is told, and the key is never written back.
TEST_F(SettingsTest, ReplacesNamesAnotherSensorOfTheFamilyAndIsNotWrittenBack) {
  const int64_t fresh = RomNumber(Rom({0x28, 0x22}));
  const struct {
    std::string value;
    std::optional<RomCode> replaces;
  } cases[] = {
      {std::to_string(RomNumber(Rom({0x28, 0x11}))), Rom({0x28, 0x11})},
      {std::to_string(RomNumber(Rom({0x10, 0x11}))), std::nullopt},  // another family
      {std::to_string(fresh), std::nullopt},                         // itself
      {"0", std::nullopt},
      {"28-000000000011-00", std::nullopt},
  };
  for (const auto& c : cases) {
    report_ = {};
    Load("[Sensors]\nCount = 1\nID_1 = " + std::to_string(fresh) +
         "\nName_1 = Котёл\nReplaces_1 = " + c.value + "\n");
    ASSERT_EQ(sensors_.size(), 1u) << c.value;
    EXPECT_EQ(sensors_[0].replaces, c.replaces) << c.value;
    EXPECT_EQ(WarningLines().size(), c.replaces ? 0u : 1u) << c.value;
    if (!c.replaces) {
      EXPECT_NE(WarningLines()[0].find("история не перенесена"), std::string::npos)
          << WarningLines()[0];
    }
    EXPECT_EQ(Saved().find("Replaces"), std::string::npos) << c.value;
  }
}

// What one load should give; the defaults are those of a missing key.
struct Loaded {
  std::string port{};
  int32_t interval = 1;
  bool thermo = false;
  int16_t min = 0;
  int16_t max = 10;
  bool log = false;
  bool lowCpu = false;
  bool invert = false;
  bool notify = true;
  bool serverEnable = false;
  uint16_t serverPort = 80;
  bool serverIPv6 = false;
  size_t sensors = 0;
  // The further buses, "kind address name" each.
  std::vector<std::string> buses{};
};

struct LoadCase {
  const char* name;
  std::string text;
  Loaded expected;
  // What the load says it did not take as written, "line: text" each, in the file's order.
  std::vector<std::string> warnings{};
};

const LoadCase LoadCases[] = {
    {"interval above its span",
     "Interval = 70000",
     {.interval = 1},
     {"1: Interval = «70000»: нужно целое число от 1 до 65530; взято 1"}},
    {"interval 0",
     "Interval = 0",
     {.interval = 1},
     {"1: Interval = «0»: нужно целое число от 1 до 65530; взято 1"}},
    {"interval -1",
     "Interval = -1",
     {.interval = 1},
     {"1: Interval = «-1»: нужно целое число от 1 до 65530; взято 1"}},
    {"interval at its ends", "Interval = 65530", {.interval = 65530}},
    {"interval not a number",
     "Interval = fast",
     {.interval = 1},
     {"1: Interval = «fast»: нужно целое число от 1 до 65530; взято 1"}},
    {"interval beyond 64 bits",
     "Interval = 99999999999999999999",
     {.interval = 1},
     {"1: Interval = «99999999999999999999»: нужно целое число от 1 до 65530; взято 1"}},
    {"min -55 is invalid",
     "ThermoMin = -55",
     {.min = 0},
     {"1: ThermoMin = «-55»: нужно целое число от -54 до 130; взято 0"}},
    {"min -54 is valid", "ThermoMin = -54", {.min = -54}},
    {"min not below max",
     "ThermoMin = 20\nThermoMax = 15",
     {.min = 14, .max = 15},
     {"1: ThermoMin 20 не ниже ThermoMax 15; взято 14"}},
    {"equal limits",
     "ThermoMin = 10",
     {.min = 9},
     {"1: ThermoMin 10 не ниже ThermoMax 10; взято 9"}},
    {"130 valid, 131 not",
     "ThermoMin = 131\nThermoMax = 130",
     {.min = 0, .max = 130},
     {"1: ThermoMin = «131»: нужно целое число от -54 до 130; взято 0"}},
    {"max -55 invalid",
     "ThermoMax = -55",
     {.max = 10},
     {"1: ThermoMax = «-55»: нужно целое число от -54 до 130; взято 10"}},
    {"lowest limits",
     "ThermoMin = -54\nThermoMax = -54",
     {.min = -55, .max = -54},
     {"1: ThermoMin -54 не ниже ThermoMax -54; взято -55"}},
    {"limits beyond 16 bits",
     "ThermoMin = 65535\nThermoMax = 65556",
     {.min = 0, .max = 10},
     {"1: ThermoMin = «65535»: нужно целое число от -54 до 130; взято 0",
      "2: ThermoMax = «65556»: нужно целое число от -54 до 130; взято 10"}},
    {"switches other than 0 and 1",
     "ThermoControl = 3\nLog = yes\nCPU_MinUsage = 2\nInvert = -1\nNotify = on",
     {},
     {"1: ThermoControl = «3»: нужно 0 или 1; взято 0", "2: Log = «yes»: нужно 0 или 1; взято 0",
      "3: CPU_MinUsage = «2»: нужно 0 или 1; взято 0", "4: Invert = «-1»: нужно 0 или 1; взято 0",
      "5: Notify = «on»: нужно 0 или 1; взято 1"}},
    {"notify off", "Notify = 0", {.notify = false}},
    {"all switches on",
     "ThermoControl = 1\nLog = 1\nCPU_MinUsage = 1\nInvert = 1",
     {.thermo = true, .log = true, .lowCpu = true, .invert = true}},
    {"server values out of range",
     std::string(Bom) + "\n[Server]\nEnable = 2\nPort = 70000\nIPv6 = 4",
     {},
     {"3: [Server] Enable = «2»: нужно 0 или 1; взято 0",
      "4: [Server] Port = «70000»: нужно целое число от 1 до 65535; взято 80",
      "5: [Server] IPv6 = «4»: нужно 0 или 1; взято 0"}},
    {"server port 0",
     "[Server]\nPort = 0",
     {.serverPort = 80},
     {"2: [Server] Port = «0»: нужно целое число от 1 до 65535; взято 80"}},
    {"server port apart from serial port",
     "Port = 8080\n[Server]\nPort = /dev/tty.usbserial",
     {.serverPort = 80},
     {"3: [Server] Port = «/dev/tty.usbserial»: нужно целое число от 1 до 65535; взято 80"}},
    {"stored port selected", "Port = /dev/tty.usbserial", {.port = BusPort}},
    {"unknown port selects none", "Port = /dev/ttyS0", {.port = ""}},
    {"hand edited: no BOM, CR LF, blanks, case, comments",
     "; edited by hand\r\n  interval\t=  30 \r\n# note\r\nTHERMOMIN=5\r\nthermomax =\t25\r\n"
     "[SERVER]\r\nenable = 1\r\n[sensors]\r\ncount = 1\r\nid_1 = 40\r\n",
     {.interval = 30, .min = 5, .max = 25, .serverEnable = true, .sensors = 1}},
    {"hand edited: duplicates, first wins",
     "Interval = 5\nInterval = 6\n[Server]\nPort = 81\n"
     "[Sensors]\n[Server]\nPort = 82",
     {.interval = 5, .serverPort = 81},
     {"2: Interval повторён; читается первый, из строки 1",
      "7: [Server] Port повторён; читается первый, из строки 4"}},
    {"hand edited: keys in the wrong group",
     "[Sensors]\nInterval = 5\n[Server]\nCount = 2\n"
     "ID_1 = 40",
     {},
     {"2: [Sensors] Interval: неизвестный ключ; не прочитан",
      "4: [Server] Count: неизвестный ключ; не прочитан",
      "5: [Server] ID_1: неизвестный ключ; не прочитан"}},
    {"unknown group and key, once each",
     "[General]\nInterval = 5\nPort = x\n[Server]\nPortNumber = 8080\n[general]\nLog = 1\n"
     "[MQTT]\nHost = broker\nHots = broker",
     {},
     {"1: [General]: неизвестная группа; её ключи не прочитаны",
      "5: [Server] PortNumber: неизвестный ключ; не прочитан",
      "10: [MQTT] Hots: неизвестный ключ; не прочитан"}},
    {"lines that are no setting",
     "Interval 5\n[Sensors\n= 3",
     {},
     {"1: «Interval 5»: не «ключ = значение»; не прочитано",
      "2: «[Sensors»: не «ключ = значение»; не прочитано",
      "3: «= 3»: не «ключ = значение»; не прочитано"}},
    {"sensor keys beyond Count and of no sensor",
     "[Sensors]\nCount = 1\nID_1 = 40\nName_2 = Б\nID_01 = 41\nColour_1 = red",
     {.sensors = 1},
     {"4: [Sensors] Name_2: датчик 2 за пределами Count = 1; не прочитан",
      "5: [Sensors] ID_01: неизвестный ключ; не прочитан",
      "6: [Sensors] Colour_1: неизвестный ключ; не прочитан"}},
    {"sensor count and IDs of the wrong form",
     "[Sensors]\nCount = 250\nID_1 = 28-0000\nID_2 = 40\nNotify_2 = no",
     {.sensors = 1},
     {"3: [Sensors] ID_1 = «28-0000»: нужно целое число (как пишет программа); датчик 1 не "
      "прочитан",
      "5: [Sensors] Notify_2 = «no»: нужно 0 или 1; взято 1"}},
    {"negative sensor count",
     "[Sensors]\nCount = -3\nID_1 = 40",
     {},
     {"2: [Sensors] Count = «-3»: нужно целое число от 0; взято 0",
      "3: [Sensors] ID_1: датчик 1 за пределами Count = 0; не прочитан"}},
    {"own limits that do not hold",
     "[Sensors]\nCount = 2\nID_1 = 40\nMin_1 = 30\nID_2 = 41\nMin_2 = 5.0\nMax_2 = 200",
     {.sensors = 2},
     {"4: [Sensors] Min_1 = «30», Max_1 = «»: нужны оба, число от -55.0 до 125.0, нижний ниже "
      "верхнего; взяты общие пределы",
      "7: [Sensors] Min_2 = «5.0», Max_2 = «200»: нужны оба, число от -55.0 до 125.0, нижний "
      "ниже верхнего; взяты общие пределы"}},
    {"buses of every kind, defaults and case",
     "Port = /dev/tty.usbserial\n[Buses]\nCount = 4\nKind_1 = DS2480B\nAddress_1 = /dev/ttyUSB1\n"
     "Name_1 = Подвал\nKind_2 = w1\nAddress_2 = \nKind_3 = owserver\nAddress_3 = "
     "[::1]:4305\nkind_4 = serial\n"
     "address_4 = /dev/ttyS1",
     {.port = BusPort,
      .buses = {"ds2480b /dev/ttyUSB1 Подвал", "w1 /sys/bus/w1/devices ", "owserver [::1]:4305 ",
                "serial /dev/ttyS1 "}}},
    {"buses without a kind or an address",
     "[Buses]\nCount = 5\nKind_1 = usb\nAddress_1 = /dev/ttyUSB0\nKind_2 = ds2480b\n"
     "Kind_3 = owserver\nAddress_3 = host:99999\nAddress_4 = /dev/ttyUSB4\nKind_5 = w1",
     {.buses = {"w1 /sys/bus/w1/devices "}},
     {"3: [Buses] Kind_1 = «usb»: нужно serial, ds2480b, w1 или owserver; шина 1 не прочитана",
      "5: [Buses] Address_2: нужен путь к порту; шина 2 не прочитана",
      "6: [Buses] Address_3 = «host:99999»: нужно «узел:порт»; шина 3 не прочитана",
      "8: [Buses] Kind_4 = «»: нужно serial, ds2480b, w1 или owserver; шина 4 не прочитана"}},
    {"a bus given twice",
     "Port = /dev/tty.usbserial\n[Buses]\nCount = 3\nKind_1 = ds2480b\n"
     "Address_1 = /dev/tty.usbserial\nKind_2 = w1\nKind_3 = w1\nAddress_3 = /sys/bus/w1/devices",
     {.port = BusPort, .buses = {"w1 /sys/bus/w1/devices "}},
     {"4: [Buses] Address_1 = «/dev/tty.usbserial»: эта шина уже задана ключом Port; шина 1 не "
      "прочитана",
      "7: [Buses] Address_3 = «/sys/bus/w1/devices»: эта шина уже указана как Address_2; шина 3 "
      "не прочитана"}},
    {"bus counts out of range and keys of no bus",
     "[Buses]\nCount = 40\nKind_1 = w1\nKind_33 = w1\nPort_1 = x",
     {.buses = {"w1 /sys/bus/w1/devices "}},
     {"2: [Buses] Count = «40»: нужно не больше 32 шин; взято 32",
      "4: [Buses] Kind_33: шина 33 за пределами Count = 32; не прочитана",
      "5: [Buses] Port_1: неизвестный ключ; не прочитан"}},
    {"negative bus count",
     "[Buses]\nCount = -1\nKind_1 = w1",
     {},
     {"2: [Buses] Count = «-1»: нужно целое число от 0; взято 0",
      "3: [Buses] Kind_1: шина 1 за пределами Count = 0; не прочитана"}},
    {"margin out of range",
     "Hysteresis = 20",
     {},
     {"1: Hysteresis = «20»: нужно число от 0.0 до 10.0; взято 0.5"}},
    {"minutes of the alerts of the wrong form",
     "[Alerts]\nStaleMinutes = soon",
     {},
     {"2: [Alerts] StaleMinutes = «soon»: нужно целое число от 0 до 1440; взято 10"}},
};

void PrintTo(const LoadCase& c, std::ostream* out) {
  *out << c.name;
}

// A case's name as a test name: letters and digits, '_' for anything else.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class LoadRulesTest : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadRulesTest, FileGivesControlsAndSettings) {
  const LoadCase& c = GetParam();
  Load(c.text + "\n");
  const Loaded& e = c.expected;
  EXPECT_EQ(controls_.port, e.port);
  EXPECT_EQ(controls_.interval, e.interval);
  EXPECT_EQ(settings_.interval, e.interval);
  EXPECT_EQ(controls_.thermo, e.thermo);
  EXPECT_EQ(settings_.thermoControl, e.thermo ? 1 : 0);
  EXPECT_EQ(controls_.min, e.min);
  EXPECT_EQ(settings_.thermoMin, e.min);
  EXPECT_EQ(controls_.max, e.max);
  EXPECT_EQ(settings_.thermoMax, e.max);
  EXPECT_EQ(controls_.log, e.log);
  EXPECT_EQ(settings_.logEnabled, e.log ? 1 : 0);
  EXPECT_EQ(controls_.lowCpu, e.lowCpu);
  EXPECT_EQ(controls_.invert, e.invert);
  EXPECT_EQ(controls_.notify, e.notify);
  EXPECT_EQ(ServerEnable, e.serverEnable);
  EXPECT_EQ(ServerPort, e.serverPort);
  EXPECT_EQ(ServerIPv6, e.serverIPv6);
  EXPECT_EQ(sensors_.size(), e.sensors);
  std::vector<std::string> buses;
  for (const BusSetting& bus : controls_.buses.Get())
    buses.push_back(std::string(BusKindText(bus.kind)) + " " + bus.address + " " + bus.name);
  EXPECT_EQ(buses, e.buses);
  EXPECT_EQ(WarningLines(), c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadRulesTest, ::testing::ValuesIn(LoadCases), CaseName<LoadCase>);

// The loader leaves the options to the controls: the engine hands them to its buses.
TEST_F(SettingsTest, StoredOptionsGoToTheControlsOnly) {
  OwSetOptions(OwOptionLinesUntouched);
  Load("CPU_MinUsage = 1\nInvert = 1\n");
  EXPECT_TRUE(controls_.lowCpu && controls_.invert);
  EXPECT_EQ(OwGetOptions(), OwOptionLinesUntouched) << "no link is touched";
}

TEST_F(SettingsTest, SavesWhatTheControlsShow) {
  controls_.port = BusPort;
  controls_.interval = 65530;
  controls_.thermo = true;
  controls_.min = -55;
  controls_.max = 125;
  controls_.lowCpu = true;
  settings_.logEnabled = 1;
  settings_.interval = 7;  // the worker's copy is not what gets stored
  ServerEnable = true;
  ServerPort = 8080;
  sensors_ = {Named(Rom({0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F}), "Улица")};
  EXPECT_EQ(Saved(),
            std::string(Bom) +
                "\nPort = /dev/tty.usbserial\nInterval = 65530\nThermoControl = 1\n"
                "ThermoMin = -55\nThermoMax = 125\nLog = 1\nCPU_MinUsage = 1\n"
                "Invert = 0\nNotify = 0\n[Sensors]\nCount = 1\nID_1 = 3386706944557556264\n"
                "Name_1 = Улица\n[Server]\nEnable = 1\nPort = 8080\nIPv6 = 0\n");
}

// The window's size goes in a group of its own once the user has changed it, and comes back;
// a damaged one gives the opening size.
TEST_F(SettingsTest, TheWindowsSizeRoundTripsAndADamagedOneIsNone) {
  controls_.windowSize = {1200, 700, true};
  const std::string file = Saved();
  EXPECT_NE(file.find("[Window]\nWidth = 1200\nHeight = 700\nMaximized = 1\n"), std::string::npos)
      << file;
  controls_.windowSize = SettingsControls::WindowSize{};
  LoadSettings(controls_, settings_, sensors_);
  EXPECT_EQ(controls_.windowSize, (SettingsControls::WindowSize{1200, 700, true}));
  for (const char* damaged :
       {"[Window]\nWidth = 0\nHeight = 700\n", "[Window]\nWidth = 99999999\nHeight = 700\n",
        "[Window]\nWidth = -5\nHeight = x\n"}) {
    Load(damaged);
    EXPECT_EQ(controls_.windowSize, SettingsControls::WindowSize{}) << damaged;
  }
}

// Closing to the notification area is off by default and then not written; on, it is kept
// in [Window] with or without a size of the window's own.
TEST_F(SettingsTest, ClosingToTheTrayRoundTripsAndIsWrittenOnlyWhenOn) {
  EXPECT_EQ(Saved().find("[Window]"), std::string::npos) << "the default file is unchanged";
  const struct {
    SettingsControls::WindowSize size;
    const char* group;
  } cases[] = {
      {{}, "[Window]\nTray = 1\n"},
      {{800, 500, false}, "[Window]\nWidth = 800\nHeight = 500\nMaximized = 0\nTray = 1\n"}};
  for (const auto& c : cases) {
    controls_.windowSize = c.size;
    controls_.tray = true;
    const std::string file = Saved();
    EXPECT_NE(file.find(c.group), std::string::npos) << file;
    controls_.tray = false;
    controls_.windowSize = SettingsControls::WindowSize{};
    LoadSettings(controls_, settings_, sensors_);
    EXPECT_TRUE(controls_.tray.Get()) << c.group;
    EXPECT_EQ(controls_.windowSize, c.size) << c.group;
  }
  Load("[Window]\nTray = 0\n");
  EXPECT_FALSE(controls_.tray.Get());
  EXPECT_EQ(Saved().find("[Window]"), std::string::npos) << "off is not written";
}

TEST_F(SettingsTest, SensorsRoundTripWithNegativeIdsAndCyrillic) {
  const RomCode negative = Rom({0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0xF7});
  const RomCode family10 = Rom({0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x80});
  sensors_ = {Named(negative, "Котельная №1"), Named(family10, "= [x] ; #"),
              Named(Rom({0x28, 9}), "")};
  std::string file = Saved();
  EXPECT_NE(file.find("ID_1 = -"), std::string::npos);

  SensorList loaded;
  LoadSettings(controls_, settings_, loaded);
  ASSERT_EQ(loaded.size(), sensors_.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].rom, sensors_[i].rom) << i;
    EXPECT_EQ(loaded[i].cells[ColName].text, sensors_[i].cells[ColName].text) << i;
  }
  const SensorRecord& first = loaded[0];
  EXPECT_EQ(first.cells[ColSerial].text, "28-000005C4B3A2-F7");
  EXPECT_EQ(first.cells[ColName].changed, CellTextChanged);
  EXPECT_EQ(first.cells[ColSerial].changed, CellTextChanged);
  EXPECT_EQ(first.present, 0);
  EXPECT_TRUE(first.cells[ColType].text.empty());
  EXPECT_EQ(first.cells[ColType].changed, 0);
}

// One ROM, one row: a sensor listed again under another number is taken once, with the
// first pair's name, limits and notices; the next save writes it once.
TEST_F(SettingsTest, ASensorListedTwiceIsOneSensorAndSavedOnce) {
  Load(
      "[Sensors]\nCount = 3\nID_1 = 40\nName_1 = Котельная\nMin_1 = 10.0\nMax_1 = 80.0\n"
      "ID_2 = 296\nName_2 = Подвал\nID_3 = 40\nName_3 = Двойник\nNotify_3 = 0\n");
  ASSERT_EQ(sensors_.size(), 2u);
  EXPECT_EQ(sensors_[0].rom, Rom({0x28}));
  EXPECT_EQ(sensors_[0].cells[ColName].text, "Котельная");
  EXPECT_TRUE(sensors_[0].ownLimits.has_value());
  EXPECT_TRUE(sensors_[0].notify);
  EXPECT_EQ(sensors_[1].cells[ColName].text, "Подвал");
  EXPECT_EQ(WarningLines(),
            std::vector<std::string>{"9: [Sensors] ID_3 = «40»: этот датчик уже указан в ID_1; "
                                     "взят оттуда, датчик 3 не прочитан"});
  const std::string file = Saved();
  EXPECT_NE(file.find("[Sensors]\nCount = 2\nID_1 = 40\nName_1 = Котельная\n"), std::string::npos)
      << file;
  EXPECT_EQ(file.find("Двойник"), std::string::npos) << file;
}

// Own limits and Notify_n stand beside the sensor's pair, only for a sensor that has them.
TEST_F(SettingsTest, OwnLimitsNoticesAndMarginRoundTrip) {
  sensors_ = {Named(Rom({0x28, 1}), "Улица"), Named(Rom({0x28, 2}), "Кухня"),
              Named(Rom({0x28, 3}), "Холодильник"), Named(Rom({0x28, 4}), "Морозилка")};
  sensors_[0].ownLimits = OwnLimits{-305, 350};
  sensors_[0].notify = false;
  sensors_[2].ownLimits = OwnLimits{20, 80};
  sensors_[3].ownLimits = OwnLimits{-550, -1};
  settings_.marginTenths = 15;
  const std::string file = Saved();
  EXPECT_NE(file.find("Invert = 0\nNotify = 0\nHysteresis = 1.5\n[Sensors]\n"), std::string::npos)
      << file;
  EXPECT_NE(file.find("[Sensors]\nCount = 4\n"
                      "ID_1 = 296\nName_1 = Улица\nMin_1 = -30.5\nMax_1 = 35.0\nNotify_1 = 0\n"
                      "ID_2 = 552\nName_2 = Кухня\n"
                      "ID_3 = 808\nName_3 = Холодильник\nMin_3 = 2.0\nMax_3 = 8.0\n"
                      "ID_4 = 1064\nName_4 = Морозилка\nMin_4 = -55.0\nMax_4 = -0.1\n[Server]"),
            std::string::npos)
      << file;

  SensorList loaded;
  Settings fresh;
  LoadSettings(controls_, fresh, loaded);
  ASSERT_EQ(loaded.size(), sensors_.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].ownLimits, sensors_[i].ownLimits) << i;
    EXPECT_EQ(loaded[i].notify, sensors_[i].notify) << i;
  }
  EXPECT_EQ(fresh.marginTenths, 15);
  uint64_t version = 0;
  SensorLimitTable::Table table;
  ASSERT_TRUE(fresh.ownLimits.CopyIfNewer(version, table)) << "the load hands them on";
  EXPECT_EQ(table, OwnLimitsTable(sensors_));
  EXPECT_EQ(table.size(), 3u);

  // The default margin is not written, so the file of a user who never set it is as before.
  settings_.marginTenths = DefaultMarginTenths;
  EXPECT_EQ(Saved().find("Hysteresis"), std::string::npos);
}

// A bad value drops that sensor's own limits and nothing else; the other sensor keeps its own.
TEST_F(SettingsTest, BadOwnLimitsAreDroppedOneByOne) {
  const struct {
    const char* limits;  // the keys of sensor 1
    std::optional<OwnLimits> loaded;
  } cases[] = {
      {"Min_1 = 2.0\nMax_1 = 8.0", OwnLimits{20, 80}},
      {"Min_1 = 2\nMax_1 = +8.50", OwnLimits{20, 85}},
      {"Min_1 = -55.0\nMax_1 = 125.0", OwnLimits{-550, 1250}},
      {"Min_1 = 7.9\nMax_1 = 8.0", OwnLimits{79, 80}},
      {"Min_1 = abc\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 2,0\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 2.05\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = .5\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 2.\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 1e1\nMax_1 = 80", std::nullopt},
      {"Min_1 = \nMax_1 = 8.0", std::nullopt},
      {"Min_1 = -55.1\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 2.0\nMax_1 = 125.1", std::nullopt},
      {"Min_1 = 2.0\nMax_1 = 99999999999", std::nullopt},
      {"Min_1 = --2.0\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 2.0\nMax_1 = +-8.0", std::nullopt},
      {"Min_1 = 8.0\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 9.0\nMax_1 = 8.0", std::nullopt},
      {"Min_1 = 2.0", std::nullopt},
      {"Max_1 = 8.0", std::nullopt},
  };
  for (const auto& c : cases) {
    Load(std::string("ThermoControl = 1\nHysteresis = 1.0\n[Sensors]\nCount = 2\n"
                     "ID_1 = 296\nName_1 = Холодильник\n") +
         c.limits + "\nNotify_1 = 0\nID_2 = 552\nName_2 = Котёл\nMin_2 = 40.0\nMax_2 = 80.0\n");
    ASSERT_EQ(sensors_.size(), 2u) << c.limits;
    EXPECT_EQ(sensors_[0].ownLimits, c.loaded) << c.limits;
    EXPECT_EQ(sensors_[0].cells[ColName].text, "Холодильник") << c.limits;
    EXPECT_FALSE(sensors_[0].notify) << c.limits;
    EXPECT_EQ(sensors_[1].ownLimits, (OwnLimits{400, 800})) << c.limits;
    EXPECT_TRUE(sensors_[1].notify) << c.limits;
    EXPECT_EQ(settings_.marginTenths, 10) << c.limits;
    EXPECT_TRUE(controls_.thermo) << c.limits;
  }
}

// A sensor's own limits may span its family's range, never less than -55...125 °C: a
// thermocouple's to 1768 °C, the DS18B20's and DS18S20's as before; what is read is written
// back as it was, and a limit beyond the span is dropped with the family's span in the warning.
TEST_F(SettingsTest, OwnLimitsSpanTheirFamilysRange) {
  const struct {
    const char* what;
    int id;  // the ID key: the family is its low byte
    const char* limits;
    std::optional<OwnLimits> loaded;
    const char* span;  // in the warning of a dropped pair
  } cases[] = {
      {"DS18B20 at its ends", 0x128, "Min_1 = -55.0\nMax_1 = 125.0", OwnLimits{-550, 1250}, ""},
      {"DS18B20 above", 0x128, "Min_1 = 2.0\nMax_1 = 125.1", std::nullopt, "от -55.0 до 125.0"},
      {"DS18S20 below", 0x110, "Min_1 = -55.1\nMax_1 = 8.0", std::nullopt, "от -55.0 до 125.0"},
      {"DS1822 above", 0x122, "Min_1 = 2.0\nMax_1 = 130.0", std::nullopt, "от -55.0 до 125.0"},
      {"DS28EA00 keeps the common span", 0x142, "Min_1 = -55.0\nMax_1 = 125.0",
       OwnLimits{-550, 1250}, ""},
      {"a thermocouple at 500 °C", 0x13B, "Min_1 = 20.0\nMax_1 = 500.0", OwnLimits{200, 5000}, ""},
      {"a thermocouple at its ends", 0x13B, "Min_1 = -270.0\nMax_1 = 1768.0",
       OwnLimits{-2700, 17680}, ""},
      {"a thermocouple above", 0x13B, "Min_1 = 20.0\nMax_1 = 1768.1", std::nullopt,
       "от -270.0 до 1768.0"},
      {"a thermocouple below", 0x13B, "Min_1 = -270.1\nMax_1 = 20.0", std::nullopt,
       "от -270.0 до 1768.0"},
      {"a device", 0x101, "Min_1 = 20.0\nMax_1 = 500.0", std::nullopt, "от -55.0 до 125.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    report_ = {};
    Load(std::string("[Sensors]\nCount = 1\nID_1 = ") + std::to_string(c.id) + "\nName_1 = Печь\n" +
         c.limits + "\n");
    ASSERT_EQ(sensors_.size(), 1u);
    EXPECT_EQ(sensors_[0].ownLimits, c.loaded);
    std::string warnings;
    for (const std::string& line : WarningLines()) warnings += line + "\n";
    if (c.loaded) {
      EXPECT_EQ(warnings, "");
      EXPECT_NE(Saved().find(std::string(c.limits) + "\n"), std::string::npos);
    } else {
      EXPECT_NE(warnings.find(c.span), std::string::npos) << warnings;
    }
  }
}

// A calibration is written only where a sensor has one, as an offset or as two points, and
// read back as it was; the load hands it to the workers.
TEST_F(SettingsTest, CalibrationsRoundTrip) {
  sensors_ = {Named(Rom({0x28, 1}), "Улица"), Named(Rom({0x28, 2}), "Кухня"),
              Named(Rom({0x10, 3}), "Котёл")};
  sensors_[0].calibration = Calibration{.offsetTenths = -3};
  sensors_[2].calibration = TwoPointCalibration({996, 1000}, {2, 0});
  const std::string file = Saved();
  EXPECT_NE(file.find("[Sensors]\nCount = 3\n"
                      "ID_1 = 296\nName_1 = Улица\nOffset_1 = -0.3\n"
                      "ID_2 = 552\nName_2 = Кухня\n"
                      "ID_3 = 784\nName_3 = Котёл\nPoints_3 = 0.2 -> 0.0, 99.6 -> 100.0\n[Server]"),
            std::string::npos)
      << file;
  SensorList loaded;
  Settings fresh;
  LoadSettings(controls_, fresh, loaded);
  ASSERT_EQ(loaded.size(), 3u);
  for (size_t i = 0; i < loaded.size(); ++i)
    EXPECT_EQ(loaded[i].calibration, sensors_[i].calibration) << i;
  uint64_t version = 0;
  RomTable<Calibration>::Table table;
  ASSERT_TRUE(fresh.calibrations.CopyIfNewer(version, table)) << "the load hands them on";
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(sensors_[2].rom), *sensors_[2].calibration);
}

// A value that does not hold leaves that sensor as it measures, with a line that says so;
// the other sensor keeps its calibration.
TEST_F(SettingsTest, BadCalibrationsAreDroppedOneByOne) {
  const struct {
    const char* keys;  // of sensor 1
    std::optional<Calibration> loaded;
    const char* warning;  // part of the one line, "" for none
  } cases[] = {
      {"Offset_1 = +1.5", Calibration{.offsetTenths = 15}, ""},
      {"Offset_1 = -10.0", Calibration{.offsetTenths = -100}, ""},
      {"Offset_1 = 10.1", std::nullopt, "[Sensors] Offset_1 = «10.1»: нужно поправка"},
      {"Offset_1 = 0", std::nullopt, "и не 0; взято без калибровки"},
      {"Offset_1 = 0,5", std::nullopt, "Offset_1 = «0,5»"},
      {"Offset_1 = 1.25", std::nullopt, "Offset_1 = «1.25»"},
      {"Points_1 = 0.2->0.0,99.6->100.0", TwoPointCalibration({2, 0}, {996, 1000}), ""},
      {"Points_1 = 99.6 -> 100.0, 0.2 -> 0.0", TwoPointCalibration({2, 0}, {996, 1000}), ""},
      {"Points_1 = 20.0 -> 20.5, 20.5 -> 21.0", std::nullopt, "не ближе 1 °C"},  // too close
      {"Points_1 = 0.0 -> 0.0, 50.0 -> 55.0", std::nullopt, "Points_1"},  // +13.75 at 125 °C
      {"Points_1 = 0.0 -> 0.0", std::nullopt, "Points_1"},
      {"Points_1 = 0.0 -> 0.0, 99999 -> 1.0", std::nullopt, "Points_1"},
      {"Points_1 = a -> 0.0, 100.0 -> 100.0", std::nullopt, "Points_1"},
      {"Points_1 = 0.0 -> 0.0, 130.0 -> 130.0", std::nullopt, "Points_1"},  // past the range
      {"Offset_1 = 0.5\nPoints_1 = 0.0 -> 0.0, 100.0 -> 100.0", std::nullopt,
       "задано и Offset_1; нужно одно из двух"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    report_ = {};
    Load(std::string("[Sensors]\nCount = 2\nID_1 = 296\nName_1 = Улица\n") + c.keys +
         "\nID_2 = 552\nName_2 = Котёл\nOffset_2 = 2.0\n");
    ASSERT_EQ(sensors_.size(), 2u);
    EXPECT_EQ(sensors_[0].calibration, c.loaded);
    EXPECT_EQ(sensors_[1].calibration, (Calibration{.offsetTenths = 20}));
    const std::vector<std::string> lines = WarningLines();
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    }
  }
}

TEST_F(SettingsTest, AMarginThatIsNotOneGivesTheDefault) {
  const struct {
    const char* text;
    int16_t margin;
  } cases[] = {{"", DefaultMarginTenths},
               {"Hysteresis = 0", 0},
               {"Hysteresis = 2.5", 25},
               {"Hysteresis = 10.0", MaxMarginTenths},
               {"Hysteresis = 10.1", DefaultMarginTenths},
               {"Hysteresis = -0.5", DefaultMarginTenths},
               {"Hysteresis = 0,5", DefaultMarginTenths},
               {"Hysteresis = много", DefaultMarginTenths}};
  for (const auto& c : cases) {
    settings_.marginTenths = 77;
    Load(std::string(c.text) + "\n");
    EXPECT_EQ(settings_.marginTenths, c.margin) << c.text;
  }
}

// The DS18S20's reading to 1/16 °C is off unless the file turns it on, and only turned on is
// it written: a file without it stays as it was.
TEST_F(SettingsTest, Ds18s20ExtendedResolutionIsOffUnlessTurnedOn) {
  const struct {
    const char* text;
    uint8_t extended;
  } cases[] = {
      {"", 0}, {"DS18S20Extended = 0", 0}, {"DS18S20Extended = 1", 1}, {"ds18s20extended = 1", 1}};
  for (const auto& c : cases) {
    settings_.extendedDs18s20 = 1 - c.extended;
    Load(std::string(c.text) + "\n");
    EXPECT_EQ(settings_.extendedDs18s20, c.extended) << c.text;
    const std::string file = Saved();
    EXPECT_EQ(file.find("DS18S20Extended = 1\n") != std::string::npos, c.extended == 1) << file;
    EXPECT_EQ(file.find("DS18S20Extended = 0"), std::string::npos) << file;
  }
}

TEST_F(SettingsTest, ZeroOrMissingIdsAreSkippedAndPairsRenumbered) {
  Load(
      "[Sensors]\nCount = 4\nID_1 = 40\nName_1 = один\nID_2 = 0\nName_2 = нет\n"
      "Name_3 = без номера\nID_4 = 296\n");
  ASSERT_EQ(sensors_.size(), 2u);
  EXPECT_EQ(sensors_[0].rom, Rom({0x28}));
  EXPECT_EQ(sensors_[0].cells[ColName].text, "один");
  EXPECT_EQ(sensors_[1].rom, Rom({0x28, 0x01}));
  EXPECT_EQ(sensors_[1].cells[ColName].text, "Новый");

  std::string file = Saved();
  EXPECT_NE(file.find("[Sensors]\nCount = 2\nID_1 = 40\nName_1 = один\nID_2 = 296\n"
                      "Name_2 = Новый\n[Server]"),
            std::string::npos)
      << file;
}

// Files as the program writes them come back byte for byte: one passive bus (no group of
// buses at all), several buses of every kind, and far more than a hundred sensors.
TEST_F(SettingsTest, ProgramWrittenFilesRoundTripByteForByte) {
  std::string manySensors = "[Sensors]\nCount = 250\n";
  for (int n = 1; n <= 250; ++n) {
    manySensors += "ID_" + std::to_string(n) + " = " + std::to_string(0x2800 + n * 256) + "\n";
    manySensors += "Name_" + std::to_string(n) + " = s" + std::to_string(n) + "\n";
  }
  const std::string head = std::string(Bom) +
                           "\nPort = /dev/tty.usbserial\nInterval = 5\nThermoControl = 1\n"
                           "ThermoMin = 2\nThermoMax = 8\nLog = 1\nCPU_MinUsage = 0\nInvert = 1\n"
                           "Notify = 1\n";
  const std::string server = "[Server]\nEnable = 1\nPort = 8080\nIPv6 = 0\n";
  const std::string buses =
      "[Buses]\nCount = 3\nKind_1 = ds2480b\nAddress_1 = /dev/ttyUSB0\nName_1 = Подвал\n"
      "Kind_2 = w1\nAddress_2 = /sys/bus/w1/devices\nName_2 = \nKind_3 = owserver\n"
      "Address_3 = localhost:4304\nName_3 = Чердак\n";
  const struct {
    const char* name;
    std::string text;
    size_t sensors;
    size_t buses;
  } cases[] = {
      {"one bus", head + "[Sensors]\nCount = 1\nID_1 = 40\nName_1 = Кухня\n" + server, 1, 0},
      {"several buses", head + buses + "[Sensors]\nCount = 0\n" + server, 0, 3},
      {"250 sensors", head + manySensors + server, 250, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report_ = {};
    Load(c.text);
    EXPECT_EQ(report_.warnings.size(), 0u) << report_.warnings.front().text;
    EXPECT_EQ(sensors_.size(), c.sensors);
    EXPECT_EQ(controls_.buses.Get().size(), c.buses);
    EXPECT_EQ(Saved(), c.text);
  }
  EXPECT_EQ(sensors_.back().cells[ColName].text, "s250");
}

TEST_F(SettingsTest, SaveReplacesTheFileAndKeepsItsPermissions) {
  WriteFile(SettingsFileName, "hand edited, longer than what replaces it ...........\n");
  chmod(SettingsFileName, 0640);
  EXPECT_EQ(Saved(), std::string(Bom) + "\nPort = \n" +
                         "Interval = 1\nThermoControl = 0\nThermoMin = -55\nThermoMax = -55\n"
                         "Log = 0\nCPU_MinUsage = 0\nInvert = 0\nNotify = 0\n[Sensors]\n"
                         "Count = 0\n[Server]\nEnable = 0\nPort = 80\nIPv6 = 0\n");
  struct stat info {};
  ASSERT_EQ(stat(SettingsFileName, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{SettingsFileName});
}

TEST_F(SettingsTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old = std::string(Bom) + "\nInterval = 42\n";
  WriteFile(SettingsFileName, old);
  controls_.interval = 7;

  // Read-only folder: the temporary file cannot be created. Root writes there anyway.
  fs::permissions(workDir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (access(workDir_.path().c_str(), W_OK) != 0) {
    SaveSettings(controls_, settings_, sensors_);
    EXPECT_EQ(ReadFile(SettingsFileName), old);
  }
  fs::permissions(workDir_.path(), fs::perms::owner_all);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{SettingsFileName});

  // Disk full (here: a file size limit): the write fails half way.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 16;
  auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SaveSettings(controls_, settings_, sensors_);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(ReadFile(SettingsFileName), old);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{SettingsFileName});

  // A folder under the file's name: the rename fails after a complete write.
  fs::remove(SettingsFileName);
  fs::create_directory(SettingsFileName);
  WriteFile(fs::path(SettingsFileName) / "inside", "kept");
  SaveSettings(controls_, settings_, sensors_);
  EXPECT_EQ(ReadFile(fs::path(SettingsFileName) / "inside"), "kept");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{SettingsFileName});
}

TEST_F(SettingsTest, HostileFilesLoadWithinTheRules) {
  std::mt19937 random(2024);
  std::uniform_int_distribution<int> byte(0, 255);
  auto junk = [&](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(byte(random));
    return text;
  };
  std::string lines;
  while (lines.size() < 10 * 1024 * 1024) lines += "[Sensors]\nID_1 = " + junk(20) + "\nCount=1\n";
  const std::string inputs[] = {
      "",
      Bom,
      std::string("\0\0\0Interval\0= 5\n\0", 16),
      "=\n[\n]\n[]\n[]=x\n= value\n[Sensors\nCount\n",
      "[Sensors]\nCount = 9223372036854775807\n",
      "[Sensors]\nCount = -9223372036854775808\nID_1 = 40\n",
      "[Sensors]\nCount = 1\nID_1 = -9223372036854775808\nName_1 = " + junk(5000) + "\n",
      "ThermoMin = -9223372036854775808\nThermoMax = 9223372036854775807\n",
      std::string(1 << 20, 'x'),
      std::string(1 << 20, '\n'),
      junk(64 * 1024),
      lines,
  };
  for (const std::string& input : inputs) {
    SensorList sensors;
    WriteFile(SettingsFileName, input);
    LoadSettings(controls_, settings_, sensors);
    EXPECT_LT(settings_.thermoMin, settings_.thermoMax);
    EXPECT_GE(settings_.thermoMin, -55);
    EXPECT_LE(settings_.thermoMax, 130);
    EXPECT_LE(controls_.buses.Get().size(), MostFurtherBuses);
    for (const SensorRecord& record : sensors) EXPECT_NE(RomNumber(record.rom), 0);
  }
  // An unreadable name (a folder) is a missing file.
  fs::remove(SettingsFileName);
  fs::create_directory(SettingsFileName);
  LoadSettings(controls_, settings_, sensors_);
  EXPECT_EQ(settings_.interval, 1);
}

// The files a user may have under the settings file's name, or beside it. The program runs
// as an ordinary user (in a child process), so that permissions hold for it.
const std::string StoredText = std::string(Bom) + "\nInterval = 42\n[Server]\nPort = 8080\n";

// StoredText's keys with a comment between them, `size` bytes in all: the server group lies
// at the end, beyond the bound when the file is bigger than it.
std::string PaddedStoredText(size_t size) {
  const std::string head = std::string(Bom) + "\nInterval = 42\n; ";
  const std::string tail = "\n[Server]\nPort = 8080\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

void Store(const fs::path& path, const std::string& text, fs::perms mode) {
  WriteFile(path, text);
  fs::permissions(path, mode);
}

// The bytes at path whatever its mode, which stays as it was.
std::string ReadAnyway(const char* path) {
  struct stat info {};
  if (stat(path, &info) != 0) return "";
  chmod(path, (info.st_mode & 07777) | S_IRUSR);
  std::string text = ReadFile(path);
  chmod(path, info.st_mode & 07777);
  return text;
}

// A process id that is certainly gone: a child that has ended and been reaped.
pid_t EndedProcessId() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string TemporaryName(pid_t pid, int attempt) {
  return std::string(SettingsFileName) + ".tmp-" + std::to_string(pid) + "-" +
         std::to_string(attempt);
}

// Temporary files of saves killed half way (ended processes), one of a save running right now
// (this process), and names that only look alike. Returns the names that must go.
std::set<std::string> ArrangeLeftovers() {
  Store(SettingsFileName, StoredText, fs::perms(0644));
  const pid_t ended = EndedProcessId();
  const std::set<std::string> leftovers = {TemporaryName(ended, 0), TemporaryName(ended, 17)};
  for (const std::string& name : leftovers) WriteFile(name, "[Sensors]\nCount");
  for (const std::string& name :
       {TemporaryName(getpid(), 0), std::string(SettingsFileName) + ".tmp-notes",
        std::string(SettingsFileName) + ".tmp-" + std::to_string(ended) + "-1.bak",
        "Other.ini.tmp-" + std::to_string(ended) + "-0"}) {
    WriteFile(name, "not a leftover");
  }
  return leftovers;
}

enum class Steps { LoadAndSave, LoadOnly, SaveOnly };

struct KeptFileCase {
  const char* name;
  // Sets the folder up; returns the entries that must be gone afterwards, or appear.
  std::function<std::set<std::string>()> arrange;
  Steps steps = Steps::LoadAndSave;
  bool fromFile = false;    // the load takes the stored values; else it gives the defaults
  bool replaced = false;    // the save replaces what the name leads to
  bool otherOwner = false;  // the file stays the superuser's; the program runs as another
};

const KeptFileCase KeptFileCases[] = {
    {"unreadable",
     [] {
       Store(SettingsFileName, StoredText, fs::perms::none);
       return std::set<std::string>{};
     }},
    {"read only",
     [] {
       Store(SettingsFileName, StoredText, fs::perms(0444));
       return std::set<std::string>{};
     },
     Steps::LoadAndSave, true},
    {"another user's",
     [] {
       Store(SettingsFileName, StoredText, fs::perms(0644));
       return std::set<std::string>{};
     },
     Steps::LoadAndSave, true, false, true},
    {"over the size bound",
     [] {
       Store(SettingsFileName, PaddedStoredText(MaxReadFileBytes + 1), fs::perms(0644));
       return std::set<std::string>{};
     }},
    {"at the size bound",
     [] {
       Store(SettingsFileName, PaddedStoredText(MaxReadFileBytes), fs::perms(0644));
       return std::set<std::string>{};
     },
     Steps::LoadAndSave, true, true},
    {"a chain of links",
     [] {
       // An absolute link to a link whose relative target is read from its own folder.
       fs::create_directory("conf");
       Store("conf/real.ini", StoredText, fs::perms(0600));
       fs::create_symlink("real.ini", "conf/alias.ini");
       fs::create_symlink(fs::absolute("conf/alias.ini"), SettingsFileName);
       return std::set<std::string>{};
     },
     Steps::LoadAndSave, true, true},
    {"a link to a missing file",
     [] {
       fs::create_directory("conf");
       fs::create_symlink("conf/new.ini", SettingsFileName);
       return std::set<std::string>{"conf/new.ini"};
     },
     Steps::LoadAndSave, false, true},
    {"leftovers, next start", ArrangeLeftovers, Steps::LoadOnly, true},
    {"leftovers, next save", ArrangeLeftovers, Steps::SaveOnly, false, true},
};

void PrintTo(const KeptFileCase& c, std::ostream* out) {
  *out << c.name;
}

// Every entry below the current folder; links with their targets.
struct FolderState {
  std::set<std::string> entries;
  std::map<std::string, std::string> links;
};

FolderState CurrentFolderState() {
  FolderState state;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    const std::string name = entry.path().lexically_relative(".").string();
    state.entries.insert(name);
    if (entry.is_symlink()) state.links[name] = fs::read_symlink(entry.path()).string();
  }
  return state;
}

class KeptFileTest : public SettingsTest, public ::testing::WithParamInterface<KeptFileCase> {
 protected:
  // The program's steps as an ordinary user; the interval the load gave (0 without a load).
  int RunProgramSteps(Steps steps) {
    return testsupport::RunAsOrdinaryUser([&] {
      if (steps != Steps::SaveOnly) LoadSettings(controls_, settings_, sensors_);
      const int loaded = settings_.interval;
      controls_.interval = 7;  // the user's change, which a save would write
      if (steps != Steps::LoadOnly) SaveSettings(controls_, settings_, sensors_);
      return loaded;
    });
  }
};

TEST_P(KeptFileTest, NothingTheUserHadIsLost) {
  const KeptFileCase& c = GetParam();
  if (c.otherOwner && geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file away";
  const std::set<std::string> gone = c.arrange();
  const FolderState before = CurrentFolderState();
  testsupport::HandToOrdinaryUser(".");
  for (const std::string& entry : before.entries) {
    if (!(c.otherOwner && entry == SettingsFileName)) testsupport::HandToOrdinaryUser(entry);
  }
  struct stat stored {};
  const bool existed = stat(SettingsFileName, &stored) == 0;
  const std::string storedText = ReadAnyway(SettingsFileName);

  const int loadedInterval = c.steps == Steps::SaveOnly ? 0 : c.fromFile ? 42 : 1;
  EXPECT_EQ(RunProgramSteps(c.steps), loadedInterval) << "the interval the load gave";

  const FolderState after = CurrentFolderState();
  std::set<std::string> expected;
  std::set_symmetric_difference(before.entries.begin(), before.entries.end(), gone.begin(),
                                gone.end(), std::inserter(expected, expected.begin()));
  EXPECT_EQ(after.entries, expected) << "no temporary file stays, no leftover survives";
  EXPECT_EQ(after.links, before.links) << "links stay as they were";

  struct stat now {};
  ASSERT_EQ(stat(SettingsFileName, &now), 0);
  const std::string text = ReadAnyway(SettingsFileName);
  if (!c.replaced) {
    EXPECT_EQ(now.st_mode, stored.st_mode);
    EXPECT_TRUE(text == storedText) << "the stored file was replaced";
    return;
  }
  EXPECT_EQ(text.rfind(std::string(Bom) + "\nPort = \nInterval = 7\n", 0), 0u) << text;
  if (existed) {
    EXPECT_EQ(now.st_mode & 07777, stored.st_mode & 07777);
  }
  // What lay beyond the comment was read: the server's port is written back.
  const std::string serverPort = c.fromFile ? "8080" : "80";
  EXPECT_NE(text.find("[Server]\nEnable = 0\nPort = " + serverPort + "\n"), std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptFileTest, ::testing::ValuesIn(KeptFileCases),
                         CaseName<KeptFileCase>);

}  // namespace
