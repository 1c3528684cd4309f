// The engine's settings file read again while it runs: the names and order it gives over
// the records shown, the values the worker reads, and a file it cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "settings/stored_controls.h"
#include "tests/support/temp_dir.h"

namespace {

// Loads a settings file into a real engine, merges one measured pass by hand, then rewrites or
// breaks the file and reloads it. No worker thread is started: the fixture fills the shared
// snapshot itself and calls OnSnapshotReady, as if a pass had ended. The results are read from the
// engine's own records, settings and history; the view serves just to show the row count after a
// redraw.
struct SilentView : EngineView {
  int RowCount() override { return rows; }
  void ResetRows(int count) override { rows = count; }
  std::string CellText(int, int) override { return {}; }
  void SetCellText(int, int, const std::string&) override {}
  int32_t CellColor(int, int) override { return ColorDefault; }
  void SetCellColor(int, int, int32_t) override {}
  void SetStatusText(const std::string&) override {}
  void SetServerStatusText(const std::string&) override {}
  void SetServerToolTip(const std::string&) override {}
  int rows = 0;
};

// The codes differ in byte 1 alone; the closing 0x11 is fixed and not computed from the rest.
RomCode Rom(uint8_t serial) {
  return {FamilyDS18B20, serial, 0, 0, 0, 0, 0, 0x11};
}

const RomCode Kitchen = Rom(1);
const RomCode Street = Rom(2);
const RomCode Cellar = Rom(3);
const RomCode Attic = Rom(4);

// Keys before [Sensors] belong to no section, so the general values must come first. Sensor keys
// count from 1 while the vector counts from 0: the first pair becomes ID_1 and Name_1.
std::string SettingsFile(const std::string& port, int thermoMax,
                         const std::vector<std::pair<RomCode, std::string>>& sensors) {
  std::string text = "Port = " + port + "\nInterval = 1\nThermoControl = 1\nThermoMin = 0\n" +
                     "ThermoMax = " + std::to_string(thermoMax) +
                     "\n[Sensors]\nCount = " + std::to_string(sensors.size()) + "\n";
  for (size_t n = 1; n <= sensors.size(); ++n) {
    text += "ID_" + std::to_string(n) + " = " + std::to_string(RomToId(sensors[n - 1].first)) +
            "\nName_" + std::to_string(n) + " = " + sensors[n - 1].second + "\n";
  }
  return text;
}

// The name stays empty, as the file or the merge has to supply it. The numeric reading is a fixed
// 20.0 whatever text is given, so the tests compare the text.
SensorRecord Measured(const RomCode& rom, const std::string& temperature) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColTemperature].text = temperature;
  record.cells[ColStatus].text = "OK";
  record.reading = {true, 20.0f, true, false};
  return record;
}

class EngineReloadTest : public testing::Test {
 protected:
  void SetUp() override {
    Write(SettingsFile("/dev/ttyUSB0", 30,
                       {{Kitchen, "Кухня"}, {Street, "Улица"}, {Cellar, "Погреб"}}));
    ASSERT_EQ(engine.LoadSettings(controls), FileReadStatus::Read);
    // A merged pass: the cellar is not on the bus, the attic is and the file does not list it.
    {
      // The inner block ends the lock before OnSnapshotReady is called below on this same thread.
      const std::lock_guard lock(engine.shared().mutex);
      engine.shared().snapshot.records = {Measured(Kitchen, "21.0 °C"), Measured(Street, "-4.0 °C"),
                                          Measured(Attic, "30.0 °C")};
      engine.shared().snapshot.changes = SnapshotRecordsChanged;
    }
    engine.view().OnSnapshotReady();
    engine.history().AddReading(Kitchen, 1000, 21.0f);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a reload reads it. An existing file is truncated.
  void Write(const std::string& text) { std::ofstream(path) << text; }
  std::vector<std::string> Shown(int column) {
    std::vector<std::string> texts;
    for (const SensorRecord& record : engine.sensors()) texts.push_back(record.cells[column].text);
    return texts;
  }

  // The order of these members matters: path is built from folder, and engine from view and path.
  // The folder is also destroyed last, after the engine.
  testsupport::TempDir folder;
  std::string path = folder.path() + "/Gradovik.ini";
  SilentView view;
  Engine engine{view, {path, folder.path() + "/DS18B20_Gradovik.log", folder.path()}};
  StoredControls controls;
};

TEST_F(EngineReloadTest, NamesAndOrderFromTheFileOverTheRecordsShown) {
  // Three names come from the file; the attic was appended by the merge under the name for new
  // sensors.
  ASSERT_EQ(Shown(ColName), (std::vector<std::string>{"Кухня", "Улица", "Погреб", "Новый"}));
  Write(SettingsFile("/dev/ttyUSB1", 40, {{Cellar, "Подвал"}, {Street, "Двор"}}));
  ASSERT_TRUE(engine.ReloadSettings(controls));

  // The street keeps its reading under its new name; the kitchen, no longer listed but on
  // the bus, goes to the end as new, in the order shown, as does the attic, new already.
  EXPECT_EQ(Shown(ColName), (std::vector<std::string>{"Подвал", "Двор", "Новый", "Новый"}));
  // The cellar was not in the merged pass, so it moves to the front with no temperature; the other
  // three bring theirs along.
  EXPECT_EQ(Shown(ColTemperature), (std::vector<std::string>{"", "-4.0 °C", "21.0 °C", "30.0 °C"}));
  EXPECT_EQ(engine.sensors()[2].rom, Kitchen);
  EXPECT_EQ(engine.sensors()[3].rom, Attic);
  EXPECT_EQ(view.rows, 4) << "redrawn";

  EXPECT_EQ(engine.settings().thermoMax.load(), 40);
  EXPECT_EQ(engine.settings().portName.Load(), "/dev/ttyUSB1");
  EXPECT_EQ(engine.settings().rescanRequested.load(), 1) << "a new port is opened and searched";
  // The kitchen's reading from SetUp is still found by its ROM code, though the file no longer
  // lists that sensor.
  EXPECT_TRUE(engine.history().Latest(Kitchen).has_value()) << "the history stays";
}

TEST_F(EngineReloadTest, AFileItCannotReadWholeChangesNothing) {
  const std::vector<std::string> before = Shown(ColName);
  std::remove(path.c_str());
  EXPECT_FALSE(engine.ReloadSettings(controls)) << "missing";
  // mkfifo fails on an existing path, hence the removal first. Opening a FIFO for reading normally
  // blocks until a writer comes, so a reload that simply opened it would hang here.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(engine.ReloadSettings(controls)) << "no regular file";
  EXPECT_EQ(Shown(ColName), before);
  // Still the value of the file SetUp wrote.
  EXPECT_EQ(engine.settings().thermoMax.load(), 30);
  EXPECT_EQ(engine.settings().rescanRequested.load(), 0);
}

}  // namespace
