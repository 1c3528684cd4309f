// The engine's settings file read again while it runs: the names and order it gives over
// the records shown, the values the worker reads, and a file it cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <set>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "onewire/serial_master.h"
#include "tests/engine/run_events.h"
#include "tests/support/child_process.h"
#include "tests/support/log_line.h"
#include "tests/support/temp_dir.h"

namespace {

// The codes differ in byte 1 alone; the closing 0x11 is fixed and not computed from the rest.
RomCode Rom(uint8_t serial) {
  return {FamilyDS18B20, serial, 0, 0, 0, 0, 0, 0x11};
}

const RomCode Kitchen = Rom(1);
const RomCode Street = Rom(2);
const RomCode Cellar = Rom(3);
const RomCode Attic = Rom(4);

std::string SettingsFile(const std::string& port, int thermoMax,
                         const std::vector<std::pair<RomCode, std::string>>& sensors) {
  std::string text = "Port = " + port + "\nInterval = 1\nThermoControl = 1\nThermoMin = 0\n" +
                     "ThermoMax = " + std::to_string(thermoMax) +
                     "\n[Sensors]\nCount = " + std::to_string(sensors.size()) + "\n";
  for (size_t n = 1; n <= sensors.size(); ++n) {
    text += "ID_" + std::to_string(n) + " = " + std::to_string(RomNumber(sensors[n - 1].first)) +
            "\nName_" + std::to_string(n) + " = " + sensors[n - 1].second + "\n";
  }
  return text;
}

SensorRecord Measured(const RomCode& rom, float celsius) {
  SensorRecord record;
  record.rom = rom;
  record.facts = {.state = SensorState::Ok,
                  .sixteenths = static_cast<int32_t>(celsius * 16),
                  .verdict = LimitVerdict::Within};
  record.reading = {true, celsius, true, false};
  return record;
}

class EngineReloadTest : public testing::Test {
 protected:
  void SetUp() override {
    Write(SettingsFile("/dev/ttyUSB0", 30,
                       {{Kitchen, "Кухня"}, {Street, "Улица"}, {Cellar, "Погреб"}}));
    ASSERT_EQ(engine.LoadSettings(), FileReadStatus::Read);
    // A merged pass: the cellar is not on the bus, the attic is and the file does not list it.
    {
      const std::lock_guard lock(engine.shared().mutex);
      engine.shared().snapshot.records = {Measured(Kitchen, 21.0f), Measured(Street, -4.0f),
                                          Measured(Attic, 30.0f)};
      engine.shared().snapshot.changes = SnapshotRecordsChanged;
    }
    engine.view().OnSnapshotReady();
    engine.history().AddReading(Kitchen, 1000, 21.0f);
  }
  void Write(const std::string& text) { std::ofstream(path) << text; }
  std::vector<std::string> Shown(int column) {
    std::vector<std::string> texts;
    for (const SensorRecord& record : engine.sensors()) texts.push_back(record.cells[column].text);
    return texts;
  }

  testsupport::TempDir folder;
  std::string path = folder.path() + "/Gradovik.ini";
  HeadlessView view;
  Engine engine{view, {path, folder.path() + "/DS18B20_Gradovik.log", folder.path()}};
};

TEST_F(EngineReloadTest, NamesAndOrderFromTheFileOverTheRecordsShown) {
  ASSERT_EQ(Shown(ColName), (std::vector<std::string>{"Кухня", "Улица", "Погреб", "Новый"}));
  Write(SettingsFile("/dev/ttyUSB1", 40, {{Cellar, "Подвал"}, {Street, "Двор"}}));
  ASSERT_TRUE(engine.ReloadSettings());

  // The street keeps its reading under its new name; the kitchen, no longer listed but on
  // the bus, goes to the end as new, in the order shown, as does the attic, new already.
  EXPECT_EQ(Shown(ColName), (std::vector<std::string>{"Подвал", "Двор", "Новый", "Новый"}));
  EXPECT_EQ(Shown(ColTemperature), (std::vector<std::string>{"", "-4.0 °C", "21.0 °C", "30.0 °C"}));
  EXPECT_EQ(engine.sensors()[2].rom, Kitchen);
  EXPECT_EQ(engine.sensors()[3].rom, Attic);
  EXPECT_EQ(view.RowCount(), 4) << "redrawn";

  EXPECT_EQ(engine.settings().thermoMax.load(), 40);
  EXPECT_EQ(engine.settings().portName.Load(), "/dev/ttyUSB1");
  EXPECT_EQ(engine.settings().rescanRequested.load(), 1) << "a new port is opened and searched";
  EXPECT_TRUE(engine.history().Latest(Kitchen).has_value()) << "the history stays";
}

// The sensors' own limits and notices come from the file read again, over those shown, and
// the worker's copy follows; a sensor the file no longer lists keeps none.
TEST_F(EngineReloadTest, OwnLimitsAndNoticesFromTheFileOverThoseShown) {
  engine.sensors()[0].ownLimits = OwnLimits{-100, 100};  // the kitchen's, set in the window
  engine.sensors()[1].ownLimits = OwnLimits{-300, 350};
  Write(SettingsFile("/dev/ttyUSB0", 30, {{Street, "Улица"}, {Cellar, "Погреб"}}) +
        "Min_1 = -20.0\nMax_1 = 30.5\nNotify_2 = 0\n");
  ASSERT_TRUE(engine.ReloadSettings());
  ASSERT_EQ(engine.sensors().size(), 4u);
  EXPECT_EQ(engine.sensors()[0].rom, Street);
  EXPECT_EQ(engine.sensors()[0].ownLimits, (OwnLimits{-200, 305}));
  EXPECT_TRUE(engine.sensors()[0].notify);
  EXPECT_FALSE(engine.sensors()[1].notify) << "the cellar";
  EXPECT_EQ(engine.sensors()[2].rom, Kitchen);
  EXPECT_FALSE(engine.sensors()[2].ownLimits.has_value()) << "no longer listed: new";
  uint64_t version = 0;
  SensorLimitTable::Table table;
  ASSERT_TRUE(engine.settings().ownLimits.CopyIfNewer(version, table));
  EXPECT_EQ(table, (SensorLimitTable::Table{{Street, OwnLimits{-200, 305}}}));
}

// A calibration read again counts from the next pass and says so: the reload's words name it,
// the history's line breaks there instead of joining the old readings to the new ones, and
// the resolution read with it reaches the worker's table.
TEST_F(EngineReloadTest, ACalibrationReadAgainIsToldAndBreaksTheHistory) {
  Write(SettingsFile("/dev/ttyUSB0", 30, {{Kitchen, "Кухня"}, {Street, "Улица"}}) +
        "Offset_1 = +1.5\nResolution_1 = 11\n");
  ASSERT_TRUE(engine.ReloadSettings());
  EXPECT_EQ(engine.recalibratedText(), "калибровка изменена: Кухня — смещение +1.5 °C");
  EXPECT_EQ(engine.sensors()[0].calibration, (Calibration{.offsetTenths = 15}));
  const std::vector<HistoryPoint> series =
      engine.history().Series(Kitchen, 0, WallClockMs() + 1000, 0, INT64_MAX);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].mean, 21.0f);
  EXPECT_EQ(series[1].count, 0u) << "a break after the last reading";
  uint64_t version = 0;
  RomTable<uint8_t>::Table resolutions;
  ASSERT_TRUE(engine.settings().resolutions.CopyIfNewer(version, resolutions));
  EXPECT_EQ(resolutions, (RomTable<uint8_t>::Table{{Kitchen, 11}}));

  ASSERT_TRUE(engine.ReloadSettings());
  EXPECT_EQ(engine.recalibratedText(), "") << "the same again: nothing changed";
  Write(SettingsFile("/dev/ttyUSB0", 30, {{Kitchen, "Кухня"}, {Street, "Улица"}}) +
        "Points_2 = 0.0 -> 0.5, 100.0 -> 99.5\n");
  ASSERT_TRUE(engine.ReloadSettings());
  EXPECT_EQ(engine.recalibratedText(),
            "калибровка изменена: Кухня — без калибровки; Улица — по двум точкам: 0.0 → 0.5, "
            "100.0 → 99.5 °C");
}

// The options the file stores are ORed into every bus's: an option already on stays on,
// whether the menu or an earlier read turned it on.
TEST_F(EngineReloadTest, StoredOptionsAreOredIntoEveryBus) {
  Bus& second = engine.AddBus(std::make_unique<SerialLinkMaster>(), "/dev/ttyUSB7");
  engine.SetBusOptions({true, false});
  Write("CPU_MinUsage = 0\nInvert = 1\n" + SettingsFile("/dev/ttyUSB0", 30, {}));
  ASSERT_TRUE(engine.ReloadSettings());
  EXPECT_EQ(engine.BusOptions(), (MasterOptions{true, true}));
  EXPECT_EQ(second.Options(), (MasterOptions{true, true}));
  Write("CPU_MinUsage = 0\nInvert = 0\n" + SettingsFile("/dev/ttyUSB0", 30, {}));
  ASSERT_TRUE(engine.ReloadSettings());
  EXPECT_EQ(second.Options(), (MasterOptions{true, true}));
  EXPECT_EQ(OwGetOptions(), 0) << "no link outside the buses is touched";
}

TEST_F(EngineReloadTest, AFileItCannotReadWholeChangesNothing) {
  const std::vector<std::string> before = Shown(ColName);
  std::remove(path.c_str());
  EXPECT_FALSE(engine.ReloadSettings()) << "missing";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(engine.ReloadSettings()) << "no regular file";
  EXPECT_EQ(Shown(ColName), before);
  EXPECT_EQ(engine.settings().thermoMax.load(), 30);
  EXPECT_EQ(engine.settings().rescanRequested.load(), 0);
}

// A program without a window saves what its file holds (as after a change from the web): the
// controls' values, and the window's size that the window program stored.
TEST_F(EngineReloadTest, ASaveWithoutAWindowKeepsWhatTheFileHolds) {
  const std::string window = "[Window]\nWidth = 900\nHeight = 600\nMaximized = 1\n";
  Write(SettingsFile("/dev/ttyUSB3", 35, {{Street, "Улица"}}) + window);
  ASSERT_EQ(engine.LoadSettings(), FileReadStatus::Read);
  engine.SaveSettings();
  std::ifstream saved(path);
  const std::string text{std::istreambuf_iterator<char>(saved), {}};
  EXPECT_NE(text.find("Port = /dev/ttyUSB3\nInterval = 1\nThermoControl = 1\nThermoMin = 0\n"
                      "ThermoMax = 35\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(window), std::string::npos) << text;
}

// Status field 0 as the engine sets it.
struct StatusView : HeadlessView {
  StatusView() : HeadlessView([this](const std::string& text) { texts.push_back(text); }) {}
  void SetProgressText(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// The service's status line: a task's progress over the bus's text, the bus's text again
// once the task has ended, never the last percentage for the rest of the run.
TEST(HeadlessViewTest, ProgressEndsOnTheBusTextAgain) {
  std::vector<std::string> sent;
  HeadlessView view([&](const std::string& text) { sent.push_back(text); });
  view.SetStatusText("Найдено 3 '1-Wire' устройства.");
  view.SetProgressText("Загрузка истории: 40 %");
  view.SetProgressText("Загрузка истории: 90 %");
  view.SetProgressText("");
  EXPECT_EQ(sent,
            (std::vector<std::string>{"Найдено 3 '1-Wire' устройства.", "Загрузка истории: 40 %",
                                      "Загрузка истории: 90 %", "Найдено 3 '1-Wire' устройства."}));
}

// The first start with a store imports the whole log in the background with its progress
// over status field 0, which is given back when it ends; the next start fills the history's
// day from the store, the log gone.
TEST(EngineStoreTest, FirstStartImportsTheLogAndTheNextFillsTheDayFromTheStore) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  const EnginePaths paths = PathsInFolder(folder.path());
  // Three hours of two sensors, a reading every 10 s, up to two minutes ago.
  const int64_t now = WallClockMs();
  std::string log = "\xEF\xBB\xBF";
  std::set<int64_t> minutes;
  for (int64_t t = (now - 3 * 3600000) / 1000 * 1000; t < now - 120000; t += 10000) {
    log += testsupport::LogLine(t, RomText(Kitchen), "21.5") + "\n";
    log += testsupport::LogLine(t, RomText(Street), "-3.0") + "\n";
    minutes.insert(t / 60000);
  }
  std::ofstream(paths.logFile, std::ios::binary) << log;
  StatusView view;
  {
    Engine engine{view, paths};
    engine.StartWorker("");  // no port: nothing is measured
    ASSERT_TRUE(RunEventsUntil([&] {
      return view.texts.size() >= 2 && view.texts.back().empty() &&
             view.texts.end()[-2] == "Загрузка истории: 100 %";
    }));
    EXPECT_TRUE(engine.Stop());
  }
  std::vector<int> percents;  // of the progress texts among the worker's
  for (const std::string& text : view.texts) {
    if (text.rfind("Загрузка истории: ", 0) == 0) percents.push_back(std::atoi(text.c_str() + 33));
  }
  EXPECT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  ASSERT_EQ(std::remove(paths.logFile.c_str()), 0);
  Engine engine{view, paths};
  engine.StartWorker("");
  ASSERT_TRUE(RunEventsUntil([&] {
    return engine.history().ExtentOf(Street).minutes == minutes.size();
  })) << engine.history().ExtentOf(Street).minutes
      << " of " << minutes.size();
  EXPECT_EQ(engine.history().ExtentOf(Kitchen).minutes, minutes.size());
  EXPECT_FLOAT_EQ(engine.history().Latest(Street)->celsius, -3.0f);
  EXPECT_TRUE(engine.Stop());
}

}  // namespace
