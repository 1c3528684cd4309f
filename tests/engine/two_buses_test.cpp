// Two buses in one engine, each on its own in-process virtual bus, master and worker, read at
// its own pace: the sensors of both in the one list and on the one page.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <string>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "monitor/episodes.h"
#include "monitor/sensor_words.h"
#include "onewire/serial_master.h"
#include "settings/alert_channels.h"
#include "settings/settings.h"
#include "sim/virtual_bus.h"
#include "tests/channels/receiver.h"
#include "tests/engine/run_events.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "web/web.h"

namespace {

// One virtual bus with its own adapter at its own path.
struct VirtualLine {
  explicit VirtualLine(const std::string& path, SimSerialService::Pacing pacing)
      : serial(bus, pacing) {
    serial.SetOpenablePath(path);
  }
  VirtualBus bus{SystemClock()};
  SimSerialService serial;
};

const SensorRecord* Find(const SensorList& sensors, const RomCode& rom) {
  for (const SensorRecord& record : sensors)
    if (record.rom == rom) return &record;
  return nullptr;
}

std::string TemperatureOf(const SensorList& sensors, const RomCode& rom) {
  const SensorRecord* record = Find(sensors, rom);
  return record != nullptr ? record->cells[ColTemperature].text : "";
}

TEST(TwoBuses, EachReadAtItsOwnPaceIntoOneListAndOnePage) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  ServerEnable = true;  // the page is built; no server listens

  // The first bus with instant echoes and fast chips, the second in real time with
  // genuine ones: each worker keeps its own pace.
  VirtualLine first("/dev/sim-first", SimSerialService::Pacing::Instant);
  VirtualLine second("/dev/sim-second", SimSerialService::Pacing::RealTime);
  const RomCode kitchen = MakeRom(FamilyDS18B20, 0x11);
  const RomCode hall = MakeRom(FamilyDS18S20, 0x12);
  const RomCode street = MakeRom(FamilyDS18B20, 0x21);
  first.bus.AddDevice({kitchen, 21.5, PowerMode::External, false, false, 30});
  first.bus.AddDevice({hall, 19.0, PowerMode::External, false, false, 30});
  second.bus.AddDevice({street, -4.5});

  HeadlessView view;
  OwUsePlatform(first.serial, SystemClock());  // the first bus's master takes it
  {
    Engine engine(view, PathsInFolder(folder.path()));
    OwUsePlatform(PosixSerial(), SystemClock());
    Bus& other = engine.AddBus(std::make_unique<SerialLinkMaster>(second.serial, SystemClock()),
                               "/dev/sim-second");
    ASSERT_EQ(engine.busCount(), 2u);
    engine.settings().interval.store(1);
    engine.StartWorker("/dev/sim-first");
    // Nothing is known at start: each bus finds its own when its failed passes search.
    ASSERT_TRUE(RunEventsUntil([&] {
      const SensorList& sensors = engine.sensors();
      return TemperatureOf(sensors, kitchen) == "21.5 °C" &&
             TemperatureOf(sensors, hall) == "19.0 °C" &&
             TemperatureOf(sensors, street) == "-4.5 °C";
    }));
    EXPECT_EQ(engine.sensors().size(), 3u);
    EXPECT_EQ(Find(engine.sensors(), kitchen)->bus, 0);
    EXPECT_EQ(Find(engine.sensors(), street)->bus, 1);
    for (const char* reading : {"21.5 °C", "19.0 °C", "-4.5 °C"})
      EXPECT_NE(PageBuffer().find(reading), std::string::npos) << reading;

    // The second bus's adapter goes silent: its sensor shows the failure while the first
    // bus goes on measuring, and none of the first bus's sensors is missed by the second.
    second.bus.SetLineFault(LineFault::NoEcho);
    first.bus.SetTemperature(kitchen, 23.0);
    ASSERT_TRUE(RunEventsUntil([&] {
      const SensorList& sensors = engine.sensors();
      return TemperatureOf(sensors, kitchen) == "23.0 °C" &&
             Find(sensors, street)->facts.state == SensorState::BusDown;
    }));
    EXPECT_EQ(Find(engine.sensors(), hall)->facts.state, SensorState::Ok);
    EXPECT_EQ(Find(engine.sensors(), street)->cells[ColStatus].text, "Ошибка обмена данными");
    EXPECT_NE(PageBuffer().find("23.0 °C"), std::string::npos);
    EXPECT_NE(PageBuffer().find("Ошибка обмена данными"), std::string::npos);
    EXPECT_EQ(other.Options(), engine.BusOptions());
    EXPECT_TRUE(engine.Stop());
  }
  ServerEnable = false;
}

// The serial cells' tips as the synchronisation sets them.
class TipView : public HeadlessView {
 public:
  void SetCellText(int row, int column, const std::string& text) override {
    if (column == ColSerial) tips[row] = text;  // a text is its own tip
  }
  void SetCellToolTip(int row, int column, const std::string& text) override {
    if (column == ColSerial) tips[row] = text;
  }
  std::map<int, std::string> tips;
};

size_t RowsOf(const SensorList& sensors, const RomCode& rom) {
  return static_cast<size_t>(std::count_if(sensors.begin(), sensors.end(),
                                           [&](const SensorRecord& r) { return r.rom == rom; }));
}

// A sensor carried from one bus to the other keeps its row, name, own limits, history and
// alert episode; one code that two buses see (two masters on one wire) is one row with a
// word on it in its serial number's tip and in /sensors.json.
TEST(TwoBuses, ASensorMovedKeepsEverythingAndOneCodeOnTwoBusesIsOneRow) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  ServerEnable = true;

  VirtualLine first("/dev/sim-first", SimSerialService::Pacing::Instant);
  VirtualLine second("/dev/sim-second", SimSerialService::Pacing::Instant);
  const RomCode kitchen = MakeRom(FamilyDS18B20, 0x11);
  const RomCode hall = MakeRom(FamilyDS18B20, 0x12);
  const RomCode street = MakeRom(FamilyDS18B20, 0x21);
  first.bus.AddDevice({kitchen, 31.0, PowerMode::External, false, false, 30});
  first.bus.AddDevice({hall, 19.0, PowerMode::External, false, false, 30});
  second.bus.AddDevice({street, -4.5, PowerMode::External, false, false, 30});

  TipView view;
  OwUsePlatform(first.serial, SystemClock());
  {
    Engine engine(view, PathsInFolder(folder.path()));
    OwUsePlatform(PosixSerial(), SystemClock());
    engine.AddBus(std::make_unique<SerialLinkMaster>(second.serial, SystemClock()),
                  "/dev/sim-second");
    // The kitchen as the settings file names it, above its own limits of 0 to 25 °C.
    SensorRecord& named = engine.sensors().emplace_back();
    named.rom = kitchen;
    named.cells[ColName].text = "Кухня";
    named.ownLimits = OwnLimits{0, 250};
    engine.settings().ownLimits.Replace(OwnLimitsTable(engine.sensors()));
    engine.settings().thermoControl.store(1);
    engine.settings().thermoMin.store(-50);
    engine.settings().thermoMax.store(50);
    engine.settings().interval.store(1);
    engine.StartWorker("/dev/sim-first");
    ASSERT_TRUE(RunEventsUntil([&] {
      return engine.alerts().StateOf(kitchen) == AlertState::OutOfLimits &&
             TemperatureOf(engine.sensors(), street) == "-4.5 °C";
    }));
    const auto readings = [&] {
      size_t count = 0;
      for (const HistoryPoint& point : engine.history().Series(kitchen, 0, INT64_MAX, 0, INT64_MAX))
        count += point.count;
      return count;
    };
    const size_t before = readings();
    ASSERT_GT(before, 0u);

    // Carried over; the second bus finds it at a search ("Найти датчики" there).
    first.bus.RemoveDevice(kitchen);
    second.bus.AddDevice({kitchen, 30.0, PowerMode::External, false, false, 30});
    engine.bus(1).requests().rescanRequested.store(1, std::memory_order_release);
    ASSERT_TRUE(RunEventsUntil([&] {
      const SensorRecord* record = Find(engine.sensors(), kitchen);
      return record->bus == 1 && record->cells[ColTemperature].text == "30.0 °C";
    }));
    const SensorRecord& moved = *Find(engine.sensors(), kitchen);
    EXPECT_EQ(RowsOf(engine.sensors(), kitchen), 1u);
    EXPECT_EQ(moved.cells[ColName].text, "Кухня");
    EXPECT_EQ(moved.ownLimits, (OwnLimits{0, 250}));
    EXPECT_EQ(engine.alerts().StateOf(kitchen), AlertState::OutOfLimits)
        << "the episode goes on: no new alert for the same trouble";
    EXPECT_GT(readings(), before) << "the history goes on from the old readings";
    EXPECT_NE(SensorsJsonBuffer().find("\"name\":\"Кухня\""), std::string::npos);

    // The hall seen by both buses: still one row, read from the first, with the word.
    second.bus.AddDevice({hall, 19.0, PowerMode::External, false, false, 30});
    engine.bus(1).requests().rescanRequested.store(1, std::memory_order_release);
    ASSERT_TRUE(RunEventsUntil([&] { return !Find(engine.sensors(), hall)->alsoOn.empty(); }));
    EXPECT_EQ(RowsOf(engine.sensors(), hall), 1u);
    EXPECT_EQ(Find(engine.sensors(), hall)->bus, 0);
    const auto row = static_cast<int>(Find(engine.sensors(), hall) - engine.sensors().data());
    EXPECT_NE(view.tips[row].find("Этот же код виден и на шине 2"), std::string::npos)
        << view.tips[row];
    ASSERT_TRUE(RunEventsUntil([&] {
      return SensorsJsonBuffer().find("\"bus\":1,\"alsoOnBuses\":[2]") != std::string::npos;
    }));
    EXPECT_TRUE(engine.Stop());
  }
  ServerEnable = false;
}

// The journal's lines as the service writes them.
struct JournalLines : EpisodeSink {
  void OnEpisode(const EpisodeFact& episode) override { lines.push_back(EpisodeText(episode)); }
  bool Has(const std::string& start) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }
  std::vector<std::string> lines;
};

// One bus silent while the other reads on is that bus's own episode, in the journal and on
// the alert channels, and so is its recovery; the bus that reads has none.
TEST(TwoBuses, OneBusDownWhileTheOtherReadsIsThatBussEpisode) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  channeltest::Receiver http({"http"});
  ASSERT_NE(http.port(), 0);
  AlertChannelsFileGroup.texts = {
      {{"Count", "1"},
       {"Kind_1", "webhook"},
       {"Address_1", "http://127.0.0.1:" + std::to_string(http.port()) + "/bus"},
       {"Events_1", "bus"}}};

  VirtualLine first("/dev/sim-first", SimSerialService::Pacing::Instant);
  VirtualLine second("/dev/sim-second", SimSerialService::Pacing::Instant);
  const RomCode kitchen = MakeRom(FamilyDS18B20, 0x11);
  const RomCode street = MakeRom(FamilyDS18B20, 0x21);
  first.bus.AddDevice({kitchen, 21.5, PowerMode::External, false, false, 30});
  second.bus.AddDevice({street, -4.5, PowerMode::External, false, false, 30});

  HeadlessView view;
  JournalLines journal;
  OwUsePlatform(first.serial, SystemClock());
  {
    Engine engine(view, PathsInFolder(folder.path()));
    OwUsePlatform(PosixSerial(), SystemClock());
    engine.AddBus(std::make_unique<SerialLinkMaster>(second.serial, SystemClock()),
                  "/dev/sim-second");
    engine.AddEpisodeSink(journal);
    engine.settings().interval.store(1);
    engine.StartWorker("/dev/sim-first");
    ASSERT_NE(engine.channels(), nullptr);
    ASSERT_TRUE(RunEventsUntil([&] {
      return TemperatureOf(engine.sensors(), kitchen) == "21.5 °C" &&
             TemperatureOf(engine.sensors(), street) == "-4.5 °C";
    }));
    journal.lines.clear();  // the start's failed passes before the first search

    second.bus.SetLineFault(LineFault::NoEcho);
    ASSERT_TRUE(RunEventsUntil([&] { return journal.Has("Шина 2 не отвечает: "); }))
        << ::testing::PrintToString(journal.lines);
    // The channel hears of it after the passes that confirm it; the merges go on meanwhile.
    const auto received = [&](size_t count) {
      return RunEventsUntil([&] { return http.WaitFor(count, 20).size() >= count; });
    };
    ASSERT_TRUE(received(1));
    const auto& down = http.records();
    EXPECT_EQ(down[0]["path"].toString(), "/bus");
    EXPECT_EQ(QJsonDocument::fromJson(down[0]["body"].toString().toUtf8())["title"].toString(),
              "Шина 2 не отвечает");
    EXPECT_EQ(TemperatureOf(engine.sensors(), kitchen), "21.5 °C") << "the first reads on";

    second.bus.SetLineFault(LineFault::None);
    ASSERT_TRUE(RunEventsUntil([&] { return journal.Has("Шина 2 снова отвечает: "); }))
        << ::testing::PrintToString(journal.lines);
    ASSERT_TRUE(received(2));
    const auto& back = http.records();
    EXPECT_EQ(QJsonDocument::fromJson(back[1]["body"].toString().toUtf8())["title"].toString(),
              "Шина 2 снова отвечает");
    EXPECT_FALSE(journal.Has("Шина 1")) << ::testing::PrintToString(journal.lines);
    EXPECT_FALSE(journal.Has("Шина не")) << "no line for the buses as a whole";
    EXPECT_TRUE(engine.Stop());
  }
  AlertChannelsFileGroup.texts.reset();
}

}  // namespace
