#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/monitor.h"

namespace {

class CountingEvents : public MonitorEvents {
 public:
  void PostSnapshotReady() override { ++posted; }
  void ShowSearchStatus(const std::string& text) override { searchTexts.push_back(text); }
  int posted = 0;
  std::vector<std::string> searchTexts;
};

SensorRecord WorkerRecord(const RomCode& rom, const std::string& temperature,
                          const std::string& status, int32_t statusColor) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColType] = {"DS18B20", 0, CellTextChanged};
  record.cells[ColSerial] = {RomText(rom), 0, CellTextChanged};
  record.cells[ColConnection] = {"3 вывода", 0, CellTextChanged};
  record.cells[ColTemperature] = {temperature, ColorDefault, CellColorChanged};
  record.cells[ColStatus] = {status, statusColor, CellColorChanged};
  return record;
}

const RomCode RomA = {0x28, 1, 0, 0, 0, 0, 0, 0xAA};
const RomCode RomB = {0x28, 2, 0, 0, 0, 0, 0, 0xBB};
const RomCode RomC = {0x10, 3, 0, 0, 0, 0, 0, 0xCC};

class PublishSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker.records.push_back(WorkerRecord(RomA, "1.0 °C", "OK", ColorDefault));
    worker.statusText = "first";
  }
  SharedSnapshot shared;
  CountingEvents events;
  SensorSnapshot worker;
};

TEST_F(PublishSnapshotTest, WithoutMarksNothingIsCopiedOrPosted) {
  PublishSnapshot(worker, shared, events);
  EXPECT_EQ(events.posted, 0);
  EXPECT_TRUE(shared.snapshot.records.empty());
  EXPECT_EQ(shared.snapshot.statusText, "");
  EXPECT_EQ(FetchSnapshot(shared).changes, 0);
}

// A failed pass publishes every 100 ms: the records of the bus marked failed must not be
// lost to the figures-only publications that follow before the GUI fetches.
TEST_F(PublishSnapshotTest, MarksAccumulateUntilFetchedAndFetchTakesThemOnce) {
  worker.changes = SnapshotRecordsChanged | SnapshotStatusChanged;
  PublishSnapshot(worker, shared, events);
  EXPECT_EQ(worker.changes, 0);
  EXPECT_EQ(events.posted, 1);

  // More publications before the GUI fetched: each adds its marks, the newest data wins.
  worker.records.clear();
  worker.statusText = "second";
  worker.changes = SnapshotStatusChanged;
  PublishSnapshot(worker, shared, events);
  worker.stats.failedPasses = 4;
  worker.changes = SnapshotStatsChanged;
  PublishSnapshot(worker, shared, events);
  EXPECT_EQ(events.posted, 3);

  SensorSnapshot fetched = FetchSnapshot(shared);
  EXPECT_EQ(fetched.changes, SnapshotRecordsChanged | SnapshotStatusChanged | SnapshotStatsChanged);
  ASSERT_EQ(fetched.records.size(), 1u) << "the records of the first publication";
  EXPECT_EQ(fetched.records[0].rom, RomA);
  EXPECT_EQ(fetched.statusText, "second");
  EXPECT_EQ(fetched.stats.failedPasses, 4u);
  EXPECT_EQ(FetchSnapshot(shared).changes, 0) << "a fetch clears the pending marks";

  // The records copied by the first publish are still there for a later records mark.
  EXPECT_EQ(shared.snapshot.records.size(), 1u);
  worker.changes = SnapshotRecordsChanged;
  PublishSnapshot(worker, shared, events);
  fetched = FetchSnapshot(shared);
  EXPECT_EQ(fetched.changes, SnapshotRecordsChanged);
  EXPECT_TRUE(fetched.records.empty());
  EXPECT_EQ(fetched.statusText, "");
}

class MergeSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.resize(2);
    const char* names[] = {"Кухня", "Подвал"};
    const RomCode roms[] = {RomA, RomB};
    for (int i = 0; i < 2; ++i) {
      list[i].rom = roms[i];
      list[i].cells[ColName] = {names[i], 0, CellTextChanged};
      list[i].cells[ColType] = {"DS18B20", ColorDefault, 0};
      list[i].cells[ColSerial] = {RomText(roms[i]), 0, CellTextChanged};
      list[i].cells[ColConnection] = {"3 вывода", 0, 0};
      list[i].cells[ColTemperature] = {"20.0 °C", ColorWarning, CellColorChanged};
      list[i].cells[ColStatus] = {"OK", ColorDefault, CellColorChanged};
    }
  }

  static void ExpectNotFound(const SensorRecord& record, const std::string& name) {
    EXPECT_EQ(record.present, 0);
    EXPECT_EQ(record.cells[ColName].text, name);
    EXPECT_EQ(record.cells[ColName].changed, CellTextChanged);
    EXPECT_EQ(record.cells[ColStatus].text, "Не найден");
    EXPECT_EQ(record.cells[ColStatus].color, ColorError);
    EXPECT_EQ(record.cells[ColStatus].changed, CellTextChanged | CellColorChanged);
    EXPECT_EQ(record.cells[ColTemperature].text, "");
    EXPECT_EQ(record.cells[ColTemperature].changed, CellTextChanged);
    EXPECT_EQ(record.cells[ColType].text, "DS18B20");
    EXPECT_EQ(record.cells[ColType].changed, CellTextChanged);
    EXPECT_EQ(record.cells[ColSerial].text, RomText(record.rom));
    EXPECT_EQ(record.cells[ColConnection].text, "3 вывода");
    EXPECT_EQ(record.cells[ColConnection].changed, CellTextChanged);
  }

  SensorList list;
  SensorSnapshot fetched;
};

TEST_F(MergeSnapshotTest, EmptySnapshotMarksEverySensorNotFound) {
  MergeSnapshot(list, fetched);
  ASSERT_EQ(list.size(), 2u);
  ExpectNotFound(list[0], "Кухня");
  ExpectNotFound(list[1], "Подвал");
}

TEST_F(MergeSnapshotTest, FoundTakesWorkerCellsAndNewDevicesAreAppendedInBusOrder) {
  // Bus order differs from list order; RomC is unknown to the list; RomB twice.
  fetched.records = {WorkerRecord(RomC, "85.0 °C", "Инициализация", 0),
                     WorkerRecord(RomB, "-10.1 °C", "Ошибка CRC", ColorError),
                     WorkerRecord(RomB, "5.0 °C", "OK", ColorDefault)};
  MergeSnapshot(list, fetched);
  EXPECT_TRUE(fetched.records.empty());
  ASSERT_EQ(list.size(), 4u);
  ExpectNotFound(list[0], "Кухня");

  const SensorRecord& found = list[1];
  EXPECT_EQ(found.present, 1);
  EXPECT_EQ(found.cells[ColName].text, "Подвал");
  EXPECT_EQ(found.cells[ColName].changed, CellTextChanged);
  EXPECT_EQ(found.cells[ColTemperature].text, "-10.1 °C");
  EXPECT_EQ(found.cells[ColTemperature].color, ColorDefault);
  EXPECT_EQ(found.cells[ColTemperature].changed, CellTextChanged | CellColorChanged);
  EXPECT_EQ(found.cells[ColStatus].text, "Ошибка CRC");
  EXPECT_EQ(found.cells[ColStatus].color, ColorError);

  struct Added {
    RomCode rom;
    const char* temperature;
  };
  const Added added[] = {{RomC, "85.0 °C"}, {RomB, "5.0 °C"}};
  for (int i = 0; i < 2; ++i) {
    const SensorRecord& record = list[2 + i];
    EXPECT_EQ(record.rom, added[i].rom);
    EXPECT_EQ(record.present, 1);
    EXPECT_EQ(record.cells[ColName].text, "Новый");
    EXPECT_EQ(record.cells[ColName].changed, CellTextChanged);
    EXPECT_EQ(record.cells[ColTemperature].text, added[i].temperature);
    EXPECT_EQ(record.cells[ColSerial].text, RomText(added[i].rom));
    EXPECT_EQ(record.cells[ColSerial].changed, CellTextChanged);
  }
}

TEST_F(MergeSnapshotTest, SensorThatReturnsTakesTheWorkerColoursAgain) {
  MergeSnapshot(list, fetched);  // both missing
  fetched.records = {WorkerRecord(RomA, "21.5 °C", "OK", ColorDefault)};
  MergeSnapshot(list, fetched);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].present, 1);
  EXPECT_EQ(list[0].cells[ColStatus].text, "OK");
  EXPECT_EQ(list[0].cells[ColStatus].color, ColorDefault);
  EXPECT_EQ(list[0].cells[ColStatus].changed, CellTextChanged | CellColorChanged);
  EXPECT_EQ(list[0].cells[ColTemperature].text, "21.5 °C");
  ExpectNotFound(list[1], "Подвал");
}

}  // namespace
