// Each sensor judged by its own limits where it has them, thermo control's otherwise: from the
// settings file through the worker on the virtual bus to the cells, the summary and the
// monitoring documents; and the margin a sensor must come back by.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/documents.h"
#include "settings/settings.h"
#include "tests/monitor/worker_harness.h"
#include "tests/settings/plain_controls.h"
#include "tests/support/work_dir.h"
#include "web/web.h"

namespace {

// The value of a sensor's sample of a metric, "" without one.
std::string Sample(const std::string& metric, const std::string& name) {
  const std::string& metrics = MetricsBuffer();
  const std::string start = metric + "{";
  const std::string label = "name=\"" + name + "\",bus=\"1\"} ";
  for (size_t at = metrics.find(start); at != std::string::npos; at = metrics.find(start, at + 1)) {
    const size_t end = metrics.find('\n', at);
    const std::string line = metrics.substr(at, end - at);
    const size_t value = line.find(label);
    if (value != std::string::npos) return line.substr(value + label.size());
  }
  return "";
}

// The sensor's object of /sensors.json, from its name on.
std::string JsonObject(const std::string& name) {
  const std::string& json = SensorsJsonBuffer();
  const size_t at = json.find("\"name\":\"" + name + "\"");
  return at == std::string::npos ? "" : json.substr(at, json.find('}', at) - at);
}

class SensorLimitsTest : public WorkerTest {
 protected:
  // The settings file with thermo control's -10..28 and the given keys of each sensor;
  // loaded into the GUI's list, which the worker's passes are merged into.
  void LoadFile(bool thermoControl, const std::vector<std::string>& sensorKeys) {
    std::string text = "ThermoControl = " + std::string(thermoControl ? "1" : "0") +
                       "\nThermoMin = -10\nThermoMax = 28\n[Sensors]\nCount = " +
                       std::to_string(sensorKeys.size()) + "\n";
    for (size_t i = 0; i < sensorKeys.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      text += "ID_" + n + " = " + std::to_string(RomNumber(roms[i])) + "\nName_" + n + " = S" + n +
              "\n" + sensorKeys[i] + "\n";
    }
    testsupport::WriteFile(SettingsFileName, text);
    LoadSettings(controls, settings, gui);
    for (const SensorRecord& record : gui) settings.knownRoms.push_back(record.rom);
  }

  testsupport::WorkDir dir;
  PlainControls controls;
  std::vector<RomCode> roms;
};

struct SensorCase {
  double celsius;
  const char* keys;  // of its own in [Sensors], n standing for its number
  bool within;       // with thermo control on
  const char* min;   // the gauges with thermo control on
  const char* max;
};

// Thermo control's limits are -10..28 whole degrees.
const SensorCase SensorCases[] = {
    {-27.5, "", false, "-10", "28"},                            // the street, by the bus's limits
    {28.9375, "", true, "-10", "28"},                           // whole degrees: 28.9 is 28
    {-27.5, "Min_n = -30.0\nMax_n = 35.0", true, "-30", "35"},  // the street, by its own
    {5.0, "Min_n = 2.0\nMax_n = 8.0", true, "2", "8"},
    {8.0625, "Min_n = 2.0\nMax_n = 8.0", false, "2", "8"},  // shown 8.1: above 8.0
    {65.0, "Min_n = 40.0\nMax_n = 80.5", true, "40", "80.5"},
    {0.0, "Min_n = 2.0\nMax_n = 8.0", false, "2", "8"},  // within the bus's, not its own
    {28.9375, "Min_n = 2.0\nMax_n = 8.0\nNotify_n = 0", false, "2", "8"},
    {65.0, "Min_n = 80.0\nMax_n = 40.0", false, "-10", "28"},  // bad: the bus's limits
    {9.5, "Min_n = 2,0\nMax_n = 9.0", true, "-10", "28"},
    {9.5, "Max_n = 9.0", true, "-10", "28"},
    {30.0, "Min_n = 2.0\nMax_n = 125.5", false, "-10", "28"},
};

class SensorLimitsTableTest : public SensorLimitsTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(SensorLimitsTableTest, EachSensorIsJudgedByItsOwnLimitsEverywhere) {
  const bool thermoControl = GetParam();
  std::vector<std::string> keys;
  int outside = 0;
  for (const SensorCase& c : SensorCases) {
    roms.push_back(AddThermometer(FamilyDS18B20, roms.size() + 1, c.celsius));
    std::string text = c.keys;
    for (size_t at = text.find("_n"); at != std::string::npos; at = text.find("_n", at))
      text.replace(at, 2, "_" + std::to_string(roms.size()));
    keys.push_back(text);
    outside += c.within ? 0 : 1;
  }
  LoadFile(thermoControl, keys);
  StopAtPublish(2);
  Run();
  ASSERT_EQ(gui.size(), std::size(SensorCases));

  BuildMonitoringDocuments(BuildSensorRows(gui, nullptr, &settings), {});
  for (size_t i = 0; i < gui.size(); ++i) {
    const SensorCase& c = SensorCases[i];
    const std::string name = gui[i].cells[ColName].text;
    SCOPED_TRACE(name + " " + c.keys);
    const bool within = !thermoControl || c.within;
    EXPECT_EQ(gui[i].reading.withinLimits, within);
    EXPECT_EQ(gui[i].cells[ColTemperature].color, within ? ColorDefault : ColorWarning);
    EXPECT_NE(JsonObject(name).find(within ? "\"withinLimits\":true" : "\"withinLimits\":false"),
              std::string::npos)
        << JsonObject(name);
    const std::string min = thermoControl ? c.min : "null";
    const std::string max = thermoControl ? c.max : "null";
    EXPECT_NE(JsonObject(name).find("\"min\":" + min + ",\"max\":" + max), std::string::npos)
        << JsonObject(name);
    EXPECT_EQ(Sample("gradovik_sensor_min_celsius", name), thermoControl ? c.min : "");
    EXPECT_EQ(Sample("gradovik_sensor_max_celsius", name), thermoControl ? c.max : "");
  }
  const std::string summary = NoticeText(Snapshots().back().status);
  if (thermoControl) {
    EXPECT_NE(summary.find("В " + std::to_string(outside) + " датчиках зафиксирован выход"),
              std::string::npos)
        << summary;
  } else {
    EXPECT_EQ(summary.find("выход за пределы"), std::string::npos) << summary;
  }
}

INSTANTIATE_TEST_SUITE_P(ThermoControl, SensorLimitsTableTest, ::testing::Bool());

// One sensor's readings, pass by pass, and whether each counts as within.
struct Step {
  double celsius;
  bool within;
};

struct HysteresisCase {
  const char* name;
  const char* keys;  // of sensor 1
  int16_t margin;
  std::vector<Step> steps;
};

const HysteresisCase HysteresisCases[] = {
    {"upper own limit",
     "Min_1 = 2.0\nMax_1 = 8.0",
     5,
     {{7.0, true},
      {8.0, true},      // on the limit: within
      {8.0625, false},  // shown 8.1: out
      {8.0, false},     // back on the limit: still out
      {7.625, false},   // 7.6: inside by less than the margin
      {7.5, true},      // inside by the margin: back
      {8.0, true}}},    // within again, on the limit
    {"lower own limit",
     "Min_1 = -25.0\nMax_1 = -15.0",
     5,
     {{-25.0, true}, {-25.0625, false}, {-24.5625, false}, {-24.5, true}}},
    {"thermo control's whole degrees",
     "",
     5,
     {{28.9375, true},  // 28.9 truncates to 28
      {29.0, false},
      {28.9375, false},   // inside by a sixteenth
      {28.5, false},      // inside by 0.5 of the tenths shown: 28.9 - 28.5 is only 0.4
      {28.4375, true}}},  // 28.4: inside 28.9 by 0.5
    {"thermo control's lower limit",
     "",
     5,
     {{-10.9375, true}, {-11.0, false}, {-10.5, false}, {-10.4375, true}}},
    {"no margin flaps", "Min_1 = 2.0\nMax_1 = 8.0", 0, {{8.0625, false}, {8.0, true}}},
    {"a margin wider than half the limits",
     "Min_1 = 2.0\nMax_1 = 2.5",
     10,
     {{2.5625, false}, {2.375, false}, {2.3125, true}}},  // 2.3: the middle, less a tenth
};

class HysteresisTest : public SensorLimitsTest,
                       public ::testing::WithParamInterface<HysteresisCase> {};

TEST_P(HysteresisTest, ASensorOutOfItsLimitsIsBackOnlyInsideByTheMargin) {
  const HysteresisCase& c = GetParam();
  roms.push_back(AddThermometer(FamilyDS18B20, 1, c.steps[0].celsius));
  LoadFile(true, {c.keys});
  settings.marginTenths = c.margin;
  // Publication 1 is the start; publication n + 1 ends pass n, read at step n's reading.
  std::vector<bool> within;
  std::vector<int32_t> colors;
  onPublish = [&](int published) {
    if (published >= 2) {
      within.push_back(gui[0].reading.withinLimits);
      colors.push_back(gui[0].cells[ColTemperature].color);
    }
    if (static_cast<size_t>(published) <= c.steps.size())
      bus.SetTemperature(roms[0], c.steps[published - 1].celsius);
    if (static_cast<size_t>(published) > c.steps.size()) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_EQ(within.size(), c.steps.size());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    EXPECT_EQ(within[i], c.steps[i].within) << "pass " << i << " at " << c.steps[i].celsius;
    EXPECT_EQ(colors[i], c.steps[i].within ? ColorDefault : ColorWarning) << "pass " << i;
  }
}

void PrintTo(const HysteresisCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Readings, HysteresisTest, ::testing::ValuesIn(HysteresisCases));

// Thermo control switched off forgets who was out: switched on again, a reading on the limit
// is within.
TEST_F(SensorLimitsTest, ThermoControlOffEndsTheWayBack) {
  roms.push_back(AddThermometer(FamilyDS18B20, 1, 8.0625));
  LoadFile(true, {"Min_1 = 2.0\nMax_1 = 8.0"});
  std::vector<bool> within;
  onPublish = [&](int published) {
    if (published >= 2) within.push_back(gui[0].reading.withinLimits);
    if (published == 2) settings.thermoControl = 0;
    if (published == 3) {
      settings.thermoControl = 1;
      bus.SetTemperature(roms[0], 8.0);
    }
    if (published == 4) settings.stopRequested.store(1);
  };
  Run();
  EXPECT_EQ(within, (std::vector<bool>{false, true, true}));
}

// The GUI replaces the table while the worker measures: the next pass judges by it.
TEST_F(SensorLimitsTest, LimitsChangedWhileMeasuringCountFromTheNextPass) {
  roms.push_back(AddThermometer(FamilyDS18B20, 1, 65.0));
  LoadFile(true, {""});
  std::vector<bool> within;
  onPublish = [&](int published) {
    if (published >= 2) within.push_back(gui[0].reading.withinLimits);
    if (published == 2) {
      gui[0].ownLimits = OwnLimits{400, 800};
      settings.ownLimits.Replace(OwnLimitsTable(gui));
    }
    if (published == 3) settings.stopRequested.store(1);
  };
  Run();
  EXPECT_EQ(within, (std::vector<bool>{false, true}));
}

}  // namespace
