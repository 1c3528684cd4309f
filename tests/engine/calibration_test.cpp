// A sensor's calibration through every outlet of one engine on an in-process virtual bus:
// the list's cells and tool tip, the status page, /metrics and /sensors.json, the log file,
// the history and its store, MQTT on a real broker, and the limits and alert episodes; a
// calibration changed while running moves the readings from the next pass, with a break in
// the history rather than a jump.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "onewire/serial_master.h"
#include "settings/settings.h"
#include "sim/virtual_bus.h"
#include "tests/engine/run_events.h"
#include "tests/store/store_fixture.h"
#include "tests/support/mosquitto_process.h"
#include "tests/support/temp_dir.h"
#include "web/web.h"

namespace {

const RomCode Boiler = MakeRom(FamilyDS18B20, 0x31);  // offset +1.5: reads 20.0, is 21.5
// The line through 0.0 -> 0.5 and 100.0 -> 99.5 has a slope of 0.99, so 20.5 becomes 20.5 * 0.99 +
// 0.5 = 20.795, shown as 20.8.
const RomCode Porch = MakeRom(FamilyDS18S20, 0x32);   // two points: 20.5 is 20.8 (20.795)
const RomCode Hall = MakeRom(FamilyDS18B20, 0x33);    // none: 20.0 stays 20.0

// The pointer leads into the list itself, so it holds only while the list is not rearranged.
const SensorRecord* Find(const SensorList& sensors, const RomCode& rom) {
  for (const SensorRecord& record : sensors)
    if (record.rom == rom) return &record;
  return nullptr;
}

// A sensor not yet in the list gives an empty text, so a wait on its cell just goes on.
std::string Cell(Engine& engine, const RomCode& rom) {
  const SensorRecord* record = Find(engine.sensors(), rom);
  return record != nullptr ? record->cells[ColTemperature].text : "";
}

// The sensor's object of /sensors.json.
std::string JsonObjectOf(const RomCode& rom) {
  // The cut runs from the rom key to the end of its line, so a match cannot come from another
  // sensor's line; what stands before the key is not seen. With no line break after it, the cut
  // runs to the end of the document.
  const std::string& json = SensorsJsonBuffer();
  const size_t at = json.find("\"rom\":\"" + RomText(rom) + "\"");
  return at == std::string::npos ? "" : json.substr(at, json.find('\n', at) - at);
}

// A file that cannot be opened reads as empty text, which then fails the searches for expected
// lines.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SettingsText(uint16_t brokerPort) {
  // The number n must match the suffix already written in keys: Offset_1 belongs to the sensor
  // given as 1.
  const auto sensor = [](int n, const RomCode& rom, const std::string& name,
                         const std::string& keys) {
    const std::string i = std::to_string(n);
    return "ID_" + i + " = " + std::to_string(RomNumber(rom)) + "\nName_" + i + " = " + name +
           "\n" + keys;
  };
  // The common maximum of 28 lies above all three readings, so only the boiler's own Max_1 of 21.0
  // can put it out of limits.
  return "Port = /dev/sim-calibration\nInterval = 1\nThermoControl = 1\nThermoMin = -10\n"
         "ThermoMax = 28\nLog = 1\n[Sensors]\nCount = 3\n" +
         sensor(1, Boiler, "Котёл", "Min_1 = 10.0\nMax_1 = 21.0\nOffset_1 = +1.5\n") +
         sensor(2, Porch, "Крыльцо", "Points_2 = 0.0 -> 0.5, 100.0 -> 99.5\n") +
         sensor(3, Hall, "Зал", "Min_3 = 10.0\nMax_3 = 21.0\n") +
         "[MQTT]\nEnable = 1\nHost = 127.0.0.1\nPort = " + std::to_string(brokerPort) +
         "\nTopic = calibration\nDiscovery = 0\n";
}

TEST(Calibration, EveryOutletShowsTheCalibratedReadingAndTheRawOneStaysVisible) {
  // QCoreApplication keeps references to argc and argv, so both must outlive it.
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::Broker broker;
  ASSERT_TRUE(broker.Start());
  // Subscribed before the engine exists, so that its first states are not missed.
  testsupport::Subscriber states(broker, "calibration/+/state");
  ASSERT_TRUE(states.ready());
  testsupport::TempDir folder;
  const EnginePaths paths = PathsInFolder(folder.path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // engine reads it.
  std::ofstream(paths.settingsFile) << SettingsText(broker.port());

  VirtualBus bus{SystemClock()};
  SimSerialService serial(bus, SimSerialService::Pacing::Instant);
  serial.SetOpenablePath("/dev/sim-calibration");
  // The bus holds what the sensors measure; the calibrations come from the settings file alone.
  bus.AddDevice({Boiler, 20.0, PowerMode::External, false, false, 30});
  bus.AddDevice({Porch, 20.5, PowerMode::External, false, false, 30});
  bus.AddDevice({Hall, 20.0, PowerMode::External, false, false, 30});
  OwUsePlatform(serial, SystemClock());
  HeadlessView view;
  {
    // The inner scope ends the engine before its log and store are read below, while the bus and
    // the serial service, declared outside, outlive it.
    Engine engine(view, paths);
    // The real platform can come back before the worker starts because the engine took the
    // simulated one as it was constructed.
    OwUsePlatform(PosixSerial(), SystemClock());
    ASSERT_EQ(engine.LoadSettings(), FileReadStatus::Read);
    ServerEnable = true;  // the page and the documents are built; no server listens
    engine.StartWorker(engine.controls().port.Get());
    // Three passes out of its limits make the boiler's alert episode.
    ASSERT_TRUE(RunEventsUntil([&] {
      // The cells are right after the first pass but the alert needs several, so waiting for the
      // texts alone would end too early for the checks on alerts.
      return Cell(engine, Boiler) == "21.5 °C" && Cell(engine, Porch) == "20.8 °C" &&
             Cell(engine, Hall) == "20.0 °C" &&
             engine.alerts().StateOf(Boiler) != AlertState::Normal;
    })) << Cell(engine, Boiler)
        << " " << Cell(engine, Porch);

    // Judged by what it is, not by what it measured: 21.5 is above 21.0, 20.0 is not.
    const SensorRecord& boiler = *Find(engine.sensors(), Boiler);
    EXPECT_FALSE(boiler.reading.withinLimits);
    EXPECT_EQ(boiler.cells[ColTemperature].color, ColorWarning);
    EXPECT_EQ(engine.alerts().StateOf(Boiler), AlertState::OutOfLimits);
    EXPECT_TRUE(Find(engine.sensors(), Hall)->reading.withinLimits);
    EXPECT_EQ(engine.alerts().StateOf(Hall), AlertState::Normal);
    EXPECT_EQ(TemperatureToolTip(boiler, true),
              "21.5 °C\nДатчик показал 20.0 °C, калибровка: смещение +1.5 °C");
    EXPECT_EQ(TemperatureToolTip(*Find(engine.sensors(), Porch), true),
              "20.8 °C\nДатчик показал 20.5 °C, калибровка: по двум точкам: 0.0 → 0.5, "
              "100.0 → 99.5 °C");
    EXPECT_EQ(TemperatureToolTip(*Find(engine.sensors(), Hall), true), "20.0 °C");

    for (const char* shown : {"21.5 °C", "20.8 °C", "20.0 °C"})
      EXPECT_NE(PageBuffer().find(shown), std::string::npos) << shown;
    // No calibrated reading is 20.5, so finding it would mean that a raw value reached the page.
    EXPECT_EQ(PageBuffer().find("20.5 °C"), std::string::npos) << "the porch's own reading";
    // The comma closes the number, so that a longer one such as 21.53 does not match.
    EXPECT_NE(JsonObjectOf(Boiler).find("\"temperature\":21.5,"), std::string::npos)
        << JsonObjectOf(Boiler);
    EXPECT_NE(JsonObjectOf(Boiler).find("\"withinLimits\":false"), std::string::npos);
    EXPECT_NE(JsonObjectOf(Boiler).find("\"raw\":20,\"calibration\":{\"offset\":1.5}"),
              std::string::npos)
        << JsonObjectOf(Boiler);
    EXPECT_NE(JsonObjectOf(Porch).find("\"raw\":20.5,\"calibration\":{\"points\":[[0,0.5],"
                                       "[100,99.5]]}"),
              std::string::npos)
        << JsonObjectOf(Porch);
    EXPECT_NE(JsonObjectOf(Hall).find("\"raw\":20,\"calibration\":null"), std::string::npos);
    EXPECT_NE(MetricsBuffer().find("gradovik_temperature_celsius{rom=\"" + RomText(Boiler) +
                                   "\",name=\"Котёл\",bus=\"1\"} 21.5\n"),
              std::string::npos)
        << MetricsBuffer();
    EXPECT_NE(MetricsBuffer().find("gradovik_sensor_alert{rom=\"" + RomText(Boiler) +
                                   "\",name=\"Котёл\",bus=\"1\"} 1\n"),
              std::string::npos);
    ASSERT_TRUE(engine.history().Latest(Boiler).has_value());
    EXPECT_EQ(engine.history().Latest(Boiler)->celsius, 21.5f);
    // 20.795 has no exact float, hence the tolerance, which is still narrow enough to refuse the
    // rounded 20.8. The boiler's 21.5 is exact and is compared as such.
    EXPECT_NEAR(engine.history().Latest(Porch)->celsius, 20.795f, 1e-4);
    EXPECT_TRUE(states.WaitFor(
        [](const std::vector<testsupport::MqttMessage>& got) {
          // The subscription takes the states of all three sensors, so the topic picks out the
          // boiler's; one matching message is enough.
          for (const testsupport::MqttMessage& m : got)
            if (m.topic == "calibration/" + RomText(Boiler) + "/state" &&
                m.payload.find("\"temperature\":21.5,") != std::string::npos &&
                m.payload.find("\"within_limits\":false") != std::string::npos)
              return true;
          return false;
        },
        10000));

    // A new offset counts from the next pass; the history breaks its line at the change.
    const int64_t changedMs = WallClockMs();
    // The boiler is first in the file and so in the list. The offset is in tenths and replaces the
    // old one: 20.0 - 1.0 = 19.0, not 20.5.
    engine.sensors()[0].calibration = Calibration{.offsetTenths = -10};
    // The line above changes only the engine's list; this passes the choice on to the worker.
    engine.PublishSensorChoices();
    ASSERT_TRUE(RunEventsUntil([&] { return Cell(engine, Boiler) == "19.0 °C"; }));
    const std::vector<HistoryPoint> recent =
        engine.history().Series(Boiler, changedMs - 60000, WallClockMs() + 1000, 0, INT64_MAX);
    bool gap = false, before = false, after = false;
    // The flags check the order, not just the presence: a break counts only after a 21.5, and a
    // 19.0 only after such a break. A point that joined both calibrations, say with a mean of
    // 20.25, would match neither value.
    for (const HistoryPoint& point : recent) {
      if (point.count == 0) gap = before;
      if (point.count != 0 && point.mean == 21.5f) before = true;
      if (point.count != 0 && point.mean == 19.0f) after = gap;
    }
    EXPECT_TRUE(before && gap && after) << "21.5, a break, then 19.0";
    EXPECT_TRUE(engine.Stop());
  }
  // The switch is global and would otherwise stay on for later tests in the same process.
  ServerEnable = false;

  // The log holds what was shown, the store what the history kept, both calibrated.
  const std::string log = ReadAll(paths.logFile);
  for (const std::string& line :
       {RomText(Boiler) + "  —  21.5 °C", RomText(Boiler) + "  —  19.0 °C",
        RomText(Porch) + "  —  20.8 °C", RomText(Hall) + "  —  20.0 °C"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find(RomText(Porch) + "  —  20.5 °C"), std::string::npos);
  HistoryStore store({.path = folder.path() + "/Gradovik.history.db", .nowMs = WallClockMs});
  const int64_t now = WallClockMs();
  const std::vector<StoredSeries> stored = storetest::Query(
      store, now - HistoryStore::HourMs, now + HistoryStore::MinuteMs, HistoryStore::HourMs);
  // Without these flags an empty store would pass, since the loops would check nothing.
  bool porchStored = false, boilerStored = false;
  for (const StoredSeries& series : stored) {
    for (const StoredPoint& point : series.points) {
      if (series.rom == Porch) {
        porchStored = true;
        // 20.795 * 16 = 332.72, which rounds to 333.
        EXPECT_EQ(point.tally.min, 333) << "20.795 °C to the store's 1/16 °C";
        EXPECT_EQ(point.tally.max, 333);
      }
      if (series.rom == Boiler) {
        boilerStored = true;
        // The extremes span the change of calibration: the minimum 304 is the later 19.0, the
        // maximum 344 the earlier 21.5. A raw 20.0 would be 320 and lie unnoticed between them.
        EXPECT_EQ(point.tally.min, 19 * 16);
        EXPECT_EQ(point.tally.max, 21 * 16 + 8);
      }
    }
  }
  EXPECT_TRUE(porchStored && boilerStored);
}

}  // namespace
