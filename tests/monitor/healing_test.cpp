// The bus mends itself on the in-process virtual bus, on virtual time: a late echo costs one
// reading, sensors that come back or are added show up by themselves, and an adapter
// plugged in again is used again. A healthy bus shows none of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "worker_harness.h"

namespace {

constexpr uint32_t Second = 1000;
constexpr uint32_t Minute = 60 * Second;
const std::string Exchange = "Ошибка обмена данными";

class HealingTest : public WorkerTest {
 protected:
  // The GUI's record of that sensor shows this reading with "OK".
  bool Shows(const RomCode& rom, const std::string& reading) const {
    for (const SensorRecord& record : gui)
      if (record.rom == rom)
        return record.cells[ColTemperature].text == reading && record.cells[ColStatus].text == "OK";
    return false;
  }
  const SensorRecord* Row(const RomCode& rom) const {
    for (const SensorRecord& record : gui)
      if (record.rom == rom) return &record;
    return nullptr;
  }
};

// What goes wrong in pass 2 with sensor B, and what the three sensors show after it. On
// parasite power the pass waits the whole conversion without a slot on the wire, so the
// bytes of a pass are known: a reset, Skip ROM and Convert T (17 echo bytes), then per
// sensor 153 (a reset, Match ROM, 8 ROM bytes, Read Scratchpad, 9 bytes).
struct RetryCase {
  const char* name;
  void (*arrange)(VirtualBus& bus, const RomCode& b);
  const char* statusOfB;  // in pass 2; the others read "OK"
  SensorErrors errorsOfB;
};

// Held 80 ms: past the wait of the ROM bytes, well into the next exchange without the drain.
constexpr uint64_t IntoTheRomOfB = 17 + 153 + 9 + 30;
constexpr uint64_t IntoSkipRom = 5;

const RetryCase RetryCases[] = {
    {"LateEchoInTheReadIsReadAgain",
     [](VirtualBus& bus, const RomCode&) { bus.HoldEcho(IntoTheRomOfB, 80); }, "OK",
     SensorErrors{0, 0, 1, 0, 1, 1}},
    {"LateEchoInSkipRomIsSentAgain",
     [](VirtualBus& bus, const RomCode&) { bus.HoldEcho(IntoSkipRom, 80); }, "OK", SensorErrors{}},
    {"CrcWrongTwice",
     [](VirtualBus& bus, const RomCode& b) { bus.SetScratchpadCrcDamaged(b, true); }, "Ошибка CRC",
     SensorErrors{2, 0, 0, 0, 1, 0}},
    {"AbsentReadsAllOnesTwice", [](VirtualBus& bus, const RomCode& b) { bus.SetAbsent(b, true); },
     "Нет ответа", SensorErrors{0, 2, 0, 0, 1, 0}},
};

class ReadRetry : public HealingTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ReadRetry, OneMoreTryBeforeAReadingOrThePassIsLost) {
  const RetryCase& c = GetParam();
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 21.0, PowerMode::Parasite);
  const RomCode b = AddThermometer(FamilyDS18B20, 2, 22.0, PowerMode::Parasite);
  const RomCode d = AddThermometer(FamilyDS18B20, 3, 23.0, PowerMode::Parasite);
  KnowSensors({a, b, d});
  // The start-up walk takes the gaps before passes 1 to 3: pass 4's bytes are the pass's own.
  onPublish = [&](int published) {
    if (published == 4) c.arrange(bus, b);
    if (published == 5) settings.stopRequested.store(1);
  };
  Run();
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 5u);
  const SensorSnapshot& pass = snapshots[4];
  EXPECT_EQ(pass.stats.failedPasses, 0u);
  EXPECT_EQ(pass.stats.passes, 4u);
  EXPECT_EQ(pass.stats.searches, 1u);
  const bool bRead = std::string(c.statusOfB) == "OK";
  const char* const readings[] = {"21.0 °C", "22.0 °C", "23.0 °C"};
  ASSERT_EQ(pass.records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SensorRecord& record = pass.records[i];
    const bool isB = i == 1;
    EXPECT_EQ(record.cells[ColStatus].text, isB ? c.statusOfB : "OK");
    EXPECT_EQ(record.cells[ColTemperature].text, !isB || bRead ? readings[i] : "");
    EXPECT_EQ(record.reading.valid, !isB || bRead);
    EXPECT_EQ(record.errors, isB ? c.errorsOfB : SensorErrors{});
  }
  // The counts travel to the GUI's list with the records.
  EXPECT_EQ(Row(b)->errors, c.errorsOfB);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRetry, ::testing::ValuesIn(RetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A query that failed leaves "Ошибка" only until the next pass asks again.
TEST_F(HealingTest, PowerSupplyQueryThatFailedIsMadeAgainAtTheNextPass) {
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 21.0);
  KnowSensors({a});
  bus.SetLineFault(LineFault::NoEcho);  // while the records are built at start-up
  onPublish = [&](int published) {
    if (published == 1) bus.SetLineFault(LineFault::None);
    if (published == 2) settings.stopRequested.store(1);
  };
  Run();
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].records[0].cells[ColConnection].text, "Ошибка");
  EXPECT_EQ(snapshots[1].records[0].cells[ColConnection].text, "3 вывода");
  EXPECT_TRUE(Shows(a, "21.0 °C"));
}

TEST_F(HealingTest, SensorMissingAtAForcedSearchIsReadAgainWithinTenSecondsOfItsReturn) {
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 12.5);
  const RomCode b = AddThermometer(FamilyDS18B20, 2, 13.5);
  KnowSensors({a, b});
  onPublish = [this](int published) {
    if (published == 2) bus.SetLineFault(LineFault::NoEcho);  // the line goes for a while
  };
  // The line is back just as the forced search starts, but B is missing at that moment.
  uint32_t returnAt = 0, backAt = 0, readAt = 0;
  bool seenMissing = false;
  onSearchText = [&](const std::string& text) {
    if (text != "Поиск '1-Wire' устройств..." || returnAt != 0) return;
    bus.SetLineFault(LineFault::None);
    bus.SetAbsent(b, true);
    returnAt = clock.now() + Second;
  };
  workerClock.onStep = [&](int) {
    if (returnAt != 0 && backAt == 0 && clock.now() >= returnAt) {
      bus.SetAbsent(b, false);
      backAt = clock.now();
    }
    const SensorRecord* row = Row(b);
    seenMissing = seenMissing || (row != nullptr && row->cells[ColStatus].text == "Не найден");
    if (backAt != 0 && readAt == 0 && Shows(b, "13.5 °C")) {
      readAt = clock.now();
      settings.stopRequested.store(1);
    }
  };
  Run();
  ASSERT_NE(backAt, 0u);
  ASSERT_NE(readAt, 0u) << "B was never read again";
  EXPECT_TRUE(seenMissing);
  EXPECT_LE(readAt - backAt, 10 * Second + 2 * Second);
  EXPECT_TRUE(Shows(a, "12.5 °C"));
  EXPECT_EQ(gui.size(), 2u);
  EXPECT_EQ(Row(b)->cells[ColName].text, "Датчик 2");
}

// A sensor the user deleted as missing is no longer looked for every 10 s; only the
// routine walks go on, one Search ROM each on this bus of one device.
TEST_F(HealingTest, SensorsDeletedAsMissingAreNoLongerSearchedForEveryMinute) {
  settings.interval.store(10);
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 20.0);
  KnowSensors({a, MakeRom(FamilyDS18B20, 2)});  // the second is never on the bus
  settings.rescanRequested.store(1);            // its search leaves the second "Не найден"
  int searchSteps = 0;                          // Search ROM commands on the wire
  bus.SetTraceSink(
      [&](const std::string& line) { searchSteps += line.rfind("Search ROM", 0) == 0; });
  int stepsAtDelete = -1;
  uint64_t searchesAtDelete = 0;
  onPublish = [&](int) {
    if (stepsAtDelete < 0 && clock.now() >= 4 * Minute + 30 * Second) {
      stepsAtDelete = searchSteps;
      searchesAtDelete = log.back().snapshot.stats.searches;
      settings.missingDeleted.store(1);
    }
    if (clock.now() >= 9 * Minute + 30 * Second) settings.stopRequested.store(1);
  };
  Run();
  bus.SetTraceSink(nullptr);
  const SensorSnapshot last = Snapshots().back();
  EXPECT_GE(stepsAtDelete, static_cast<int>(searchesAtDelete) + 4)
      << "the searches, and a look every 10 s while one is missing";
  EXPECT_GT(last.stats.searches, searchesAtDelete);
  EXPECT_EQ(static_cast<uint64_t>(searchSteps - stepsAtDelete),
            last.stats.searches - searchesAtDelete)
      << "walks alone";
  EXPECT_TRUE(Shows(a, "20.0 °C"));
  EXPECT_EQ(settings.missingDeleted.load(), 0);
}

TEST_F(HealingTest, RoutineSearchFindsANewSensorAndOtherwiseChangesNothingShown) {
  settings.interval.store(60);
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 20.0);
  const RomCode b = AddThermometer(FamilyDS18S20, 2, 21.5);
  KnowSensors({a, b});
  const RomCode c = MakeRom(FamilyDS18B20, 3);
  uint32_t addedAt = 0, shownAt = 0;
  workerClock.onStep = [&](int) {
    if (addedAt == 0 && clock.now() >= 4 * Minute) {
      bus.AddDevice(DeviceSetup{c, 5.0});
      addedAt = clock.now();
    }
    if (addedAt != 0 && shownAt == 0 && Shows(c, "5.0 °C")) shownAt = clock.now();
    if (clock.now() >= 36 * Minute) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_NE(shownAt, 0u) << "the new sensor never appeared";
  EXPECT_LE(shownAt - addedAt, 10 * Minute);
  ASSERT_EQ(gui.size(), 3u);
  EXPECT_EQ(gui[0].cells[ColName].text, "Датчик 1");
  EXPECT_EQ(gui[1].cells[ColName].text, "Датчик 2");
  EXPECT_EQ(gui[2].cells[ColName].text, "Новый");
  EXPECT_EQ(gui[2].rom, c);
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_GE(snapshots.size(), 30u);
  // One at start-up, then each 30 s after the last ended; a walk takes a pass per device.
  EXPECT_GE(snapshots.back().stats.searches, 9u);
  EXPECT_LE(snapshots.back().stats.searches, 14u);
  EXPECT_EQ(snapshots.back().stats.failedPasses, 0u);
  // No search message, and once measured the known sensors never show a progress text or
  // anything but their reading: the searches were invisible.
  for (const WorkerEvent& event : log) EXPECT_TRUE(event.isSnapshot) << event.searchText;
  for (size_t k = 1; k < snapshots.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_GE(snapshots[k].records.size(), 2u);
    EXPECT_EQ(snapshots[k].records[0].cells[ColTemperature].text, "20.0 °C");
    EXPECT_EQ(snapshots[k].records[1].cells[ColTemperature].text, "21.5 °C");
    EXPECT_EQ(snapshots[k].records[0].cells[ColStatus].text, "OK");
    EXPECT_EQ(snapshots[k].records[1].cells[ColStatus].text, "OK");
  }
}

// Listed or not, a sensor on the bus is listed within a minute: at start-up, and when it is
// plugged in later. A start with no sensor listed searches quietly and fails no pass.
TEST_F(HealingTest, SensorsAreListedWithinAMinuteAndAnEmptyStartFailsNoPass) {
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 20.0);
  const RomCode b = AddThermometer(FamilyDS18S20, 2, 21.5);
  const RomCode c = MakeRom(FamilyDS18B20, 3);
  uint32_t aListedAt = 0, bListedAt = 0, addedAt = 0, cListedAt = 0;
  workerClock.onStep = [&](int) {
    const uint32_t now = clock.now();
    if (aListedAt == 0 && Row(a) != nullptr) aListedAt = now;
    if (bListedAt == 0 && Row(b) != nullptr) bListedAt = now;
    if (addedAt == 0 && now >= 3 * Minute + 7 * Second) {
      bus.AddDevice(DeviceSetup{c, 5.0});
      addedAt = now;
    }
    if (addedAt != 0 && cListedAt == 0 && Row(c) != nullptr) cListedAt = now;
    if (cListedAt != 0 && Shows(c, "5.0 °C")) settings.stopRequested.store(1);
    if (now >= 10 * Minute) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_NE(aListedAt, 0u);
  ASSERT_NE(bListedAt, 0u);
  EXPECT_LE(std::max(aListedAt, bListedAt), 2 * Second);
  ASSERT_NE(cListedAt, 0u) << "the sensor plugged in later was never listed";
  EXPECT_LE(cListedAt - addedAt, Minute);
  EXPECT_TRUE(Shows(a, "20.0 °C"));
  EXPECT_TRUE(Shows(c, "5.0 °C"));
  EXPECT_EQ(gui[0].cells[ColName].text, "Новый");
  const SensorSnapshot last = Snapshots().back();
  EXPECT_EQ(last.stats.failedPasses, 0u);
  EXPECT_EQ(NoticeText(last.status), "Найдено 3 '1-Wire' устройства.");
  for (const WorkerEvent& event : log) EXPECT_TRUE(event.isSnapshot) << event.searchText;
}

TEST_F(HealingTest, AdapterPluggedInAgainIsReopenedAndReadWithinFifteenSeconds) {
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 19.5);
  KnowSensors({a});
  uint32_t unpluggedAt = 0, pluggedAt = 0, readAt = 0;
  onPublish = [&](int published) {
    if (published != 2) return;
    serial.Unplug();
    unpluggedAt = clock.now();
  };
  bool failureShown = false;
  workerClock.onStep = [&](int) {
    failureShown = failureShown || (unpluggedAt != 0 && !Shows(a, "19.5 °C"));
    if (unpluggedAt != 0 && pluggedAt == 0 && clock.now() >= unpluggedAt + 20 * Second) {
      serial.Plug();
      pluggedAt = clock.now();
    }
    if (pluggedAt != 0 && Shows(a, "19.5 °C")) {
      readAt = clock.now();
      settings.stopRequested.store(1);
    }
  };
  Run();
  EXPECT_TRUE(failureShown);
  ASSERT_NE(readAt, 0u) << "the port was never reopened";
  EXPECT_LE(readAt - pluggedAt, 15 * Second);
  EXPECT_EQ(gui[0].cells[ColName].text, "Датчик 1");
}

}  // namespace

namespace {

// The count a status text states, or -1.
int StatedCount(const std::string& text) {
  const std::string prefix = "Найдено ";
  if (text.rfind(prefix, 0) != 0) return -1;
  return std::stoi(text.substr(prefix.size()));
}

// Under late echoes a search that had to try steps again says so instead of a count, the
// next follows within a minute, and what was found is never shown as less.
TEST_F(HealingTest, SearchUnderLateEchoesSaysItIsIncompleteUntilTheBusIsSettled) {
  std::set<RomCode> onBus;
  for (uint64_t i = 1; i <= 40; ++i)
    onBus.insert(AddThermometer(FamilyDS18B20, i * 0x9E3779B97F4Aull, 20.0));
  bus.SetLateEchoes(500, 60);
  settings.rescanRequested.store(1);  // the whole search, with its messages, at once
  int mostFound = 0, lowestStatedAfter = 1000;
  bool saidIncomplete = false;
  uint32_t allFoundAt = 0;
  const auto check = [&](const std::string& text) {
    const int stated = StatedCount(text);
    if (stated >= 0 && stated < mostFound) lowestStatedAfter = std::min(lowestStatedAfter, stated);
    saidIncomplete = saidIncomplete || text == "Ошибка при поиске '1-Wire' устройств";
  };
  onSearchText = check;
  onPublish = [&](int) {
    const SensorSnapshot& s = log.back().snapshot;
    if (s.changes & SnapshotStatusChanged) check(NoticeText(s.status));
    std::set<RomCode> shown;
    for (const SensorRecord& record : gui)
      if (record.present) shown.insert(record.rom);
    mostFound = std::max(mostFound, static_cast<int>(shown.size()));
    if (allFoundAt == 0 && shown == onBus) allFoundAt = clock.now();
    if (clock.now() >= 4 * Minute) settings.stopRequested.store(1);
  };
  Run();
  EXPECT_TRUE(saidIncomplete);
  EXPECT_EQ(lowestStatedAfter, 1000) << "a status stated fewer than had been found";
  ASSERT_NE(allFoundAt, 0u) << "not every sensor was found";
  EXPECT_LE(allFoundAt, 3 * Minute);
  EXPECT_GE(bus.heldEchoes(), 20u) << "the fault must have struck";
  const SensorSnapshot last = Snapshots().back();
  EXPECT_GE(last.stats.searches, 2u) << "a follow-up after the search that was not clean";
}

}  // namespace
