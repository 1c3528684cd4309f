#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/monitor.h"

namespace {

class CountingEvents : public MonitorEvents {
 public:
  void PostSnapshotReady() override { ++posted; }
  void ShowSearchStatus(const BusNotice& notice) override {
    searchTexts.push_back(NoticeText(notice));
  }
  int posted = 0;
  std::vector<std::string> searchTexts;
};

// A described sensor on its own supply; a reading within its limits.
SensorRecord WorkerRecord(const RomCode& rom, SensorState state, int32_t sixteenths = 0) {
  SensorRecord record;
  record.rom = rom;
  record.facts.described = true;
  record.facts.power = PowerSupply::External;
  record.facts.state = state;
  if (state == SensorState::Ok) {
    record.facts.sixteenths = sixteenths;
    record.facts.verdict = LimitVerdict::Within;
  }
  return record;
}

const RomCode RomA = {0x28, 1, 0, 0, 0, 0, 0, 0xAA};
const RomCode RomB = {0x28, 2, 0, 0, 0, 0, 0, 0xBB};
const RomCode RomC = {0x10, 3, 0, 0, 0, 0, 0, 0xCC};

class PublishSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker.records.push_back(WorkerRecord(RomA, SensorState::Ok, 16));
    worker.status = {.kind = BusNoticeKind::NothingFound, .port = "first"};
  }
  SharedSnapshot shared;
  CountingEvents events;
  SensorSnapshot worker;
};

TEST_F(PublishSnapshotTest, WithoutMarksNothingIsCopiedOrPosted) {
  PublishSnapshot(worker, shared, events);
  EXPECT_EQ(events.posted, 0);
  EXPECT_TRUE(shared.snapshot.records.empty());
  EXPECT_EQ(shared.snapshot.status, BusNotice{});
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
  worker.status = {.kind = BusNoticeKind::NothingFound, .port = "second"};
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
  EXPECT_EQ(fetched.status.port, "second");
  EXPECT_EQ(fetched.stats.failedPasses, 4u);
  EXPECT_EQ(FetchSnapshot(shared).changes, 0) << "a fetch clears the pending marks";

  // The records copied by the first publish are still there for a later records mark.
  EXPECT_EQ(shared.snapshot.records.size(), 1u);
  worker.changes = SnapshotRecordsChanged;
  PublishSnapshot(worker, shared, events);
  fetched = FetchSnapshot(shared);
  EXPECT_EQ(fetched.changes, SnapshotRecordsChanged);
  EXPECT_TRUE(fetched.records.empty());
  EXPECT_EQ(fetched.status, BusNotice{});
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
      list[i].facts = WorkerRecord(roms[i], SensorState::Ok, 20 * 16).facts;
      list[i].facts.verdict = LimitVerdict::Outside;
      RenderCells(list[i]);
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
    EXPECT_EQ(record.cells[ColTemperature].color, ColorWarning) << "keeps the last background";
    EXPECT_EQ(record.cells[ColType].text, "DS18B20");
    EXPECT_TRUE(record.cells[ColType].changed & CellTextChanged);
    EXPECT_EQ(record.cells[ColSerial].text, SerialText(record.rom));
    EXPECT_EQ(record.cells[ColConnection].text, "3 вывода");
    EXPECT_TRUE(record.cells[ColConnection].changed & CellTextChanged);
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

TEST_F(MergeSnapshotTest, FoundTakesTheWorkersFactsInWordsAndNewDevicesAreAppendedInBusOrder) {
  // Bus order differs from list order; RomC is unknown to the list; RomB twice.
  fetched.records = {WorkerRecord(RomC, SensorState::Measuring),
                     WorkerRecord(RomB, SensorState::CrcError),
                     WorkerRecord(RomB, SensorState::Ok, 5 * 16)};
  MergeSnapshot(list, fetched);
  EXPECT_TRUE(fetched.records.empty());
  ASSERT_EQ(list.size(), 4u);
  ExpectNotFound(list[0], "Кухня");

  const SensorRecord& found = list[1];
  EXPECT_EQ(found.present, 1);
  EXPECT_EQ(found.cells[ColName].text, "Подвал");
  EXPECT_EQ(found.cells[ColName].changed, CellTextChanged);
  EXPECT_EQ(found.cells[ColTemperature].text, "");
  EXPECT_EQ(found.cells[ColTemperature].color, ColorDefault);
  EXPECT_EQ(found.cells[ColTemperature].changed, CellTextChanged | CellColorChanged);
  EXPECT_EQ(found.cells[ColStatus].text, "Ошибка CRC");
  EXPECT_EQ(found.cells[ColStatus].color, ColorError);

  struct Added {
    RomCode rom;
    const char* temperature;
  };
  const Added added[] = {{RomC, "Измерение"}, {RomB, "5.0 °C"}};
  for (int i = 0; i < 2; ++i) {
    const SensorRecord& record = list[2 + i];
    EXPECT_EQ(record.rom, added[i].rom);
    EXPECT_EQ(record.present, 1);
    EXPECT_EQ(record.cells[ColName].text, "Новый");
    EXPECT_EQ(record.cells[ColName].changed, CellTextChanged);
    EXPECT_EQ(record.cells[ColTemperature].text, added[i].temperature);
    EXPECT_EQ(record.cells[ColSerial].text, SerialText(added[i].rom));
    EXPECT_EQ(record.cells[ColSerial].color, ColorError) << "its ROM code's CRC is wrong";
  }
}

TEST_F(MergeSnapshotTest, SensorThatReturnsTakesTheWorkerColoursAgain) {
  MergeSnapshot(list, fetched);  // both missing
  fetched.records = {WorkerRecord(RomA, SensorState::Ok, 344)};
  MergeSnapshot(list, fetched);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].present, 1);
  EXPECT_EQ(list[0].cells[ColStatus].text, "OK");
  EXPECT_EQ(list[0].cells[ColStatus].color, ColorDefault);
  EXPECT_EQ(list[0].cells[ColStatus].changed, CellTextChanged | CellColorChanged);
  EXPECT_EQ(list[0].cells[ColTemperature].text, "21.5 °C");
  ExpectNotFound(list[1], "Подвал");
}

// The list as one sign: a red cell anywhere beats a reading outside its limits, whatever
// the order of the rows; the colours are the cells' own.
TEST(WorstStateTest, ARedCellBeatsAWarningInAnyRowAndTheColoursAreTheCells) {
  struct Row {
    RomCode rom;
    SensorState state;
    LimitVerdict verdict;
  };
  const RomCode kitchen{0x28, 1, 0, 0, 0, 0, 0, 0x29};  // ROM codes with their right CRC-8
  const RomCode cellar{0x28, 2, 0, 0, 0, 0, 0, 0x70};
  const Row fine{kitchen, SensorState::Ok, LimitVerdict::Within};
  const Row warm{cellar, SensorState::Ok, LimitVerdict::Outside};
  const Row failed{cellar, SensorState::NoAnswer, LimitVerdict::None};
  const Row measuring{kitchen, SensorState::Measuring, LimitVerdict::None};
  const Row damagedRom{RomC, SensorState::Ok, LimitVerdict::Within};  // its serial cell is red
  const struct {
    std::vector<Row> rows;
    ListState worst;
  } cases[] = {
      {{}, ListState::Empty},
      {{fine, measuring}, ListState::Fine},
      {{fine, warm}, ListState::Warning},
      {{warm, failed}, ListState::Error},
      {{failed, warm}, ListState::Error},
      {{damagedRom, fine}, ListState::Error},
  };
  for (const auto& c : cases) {
    SensorList list;
    for (const Row& row : c.rows) {
      SensorRecord& record = list.emplace_back(WorkerRecord(row.rom, row.state, 20 * 16));
      record.facts.verdict = row.verdict;
      RenderCells(record);
    }
    EXPECT_EQ(WorstState(list), c.worst) << list.size() << " rows";
  }
  EXPECT_EQ(ListStateColor(ListState::Error), ColorError);
  EXPECT_EQ(ListStateColor(ListState::Warning), ColorWarning);
  EXPECT_EQ(ListStateColor(ListState::Empty), ColorDefault);
  EXPECT_NE(ListStateColor(ListState::Fine), ColorDefault);
  EXPECT_STREQ(ListStateText(ListState::Error), "Есть неисправности");
}

// One code on two buses (the kernel and owserver looking at one wire), or a sensor moved
// from one bus to the other: one row, its name and limits kept, read from the bus that reads
// it, and shown missing only while no bus lists it.
TEST(MergeSeveralBuses, OneCodeIsOneRowOnTheBusThatReadsIt) {
  struct Step {
    uint8_t bus;
    std::optional<SensorState> state;  // none: the bus's worker does not list the code
  };
  const SensorState Ok = SensorState::Ok, NoAnswer = SensorState::NoAnswer,
                    Down = SensorState::BusDown;
  const struct {
    const char* label;
    std::vector<Step> steps;
    uint8_t bus;  // where it is read from at the end
    SensorState state;
    std::vector<uint8_t> alsoOn;
  } cases[] = {
      {"both read it: it stays where it was found first",
       {{0, Ok}, {1, Ok}, {0, Ok}, {1, Ok}},
       0,
       Ok,
       {1}},
      {"its bus fails: the other one takes it",
       {{0, Ok}, {1, Ok}, {0, Down}, {1, Ok}, {0, Down}},
       1,
       Ok,
       {0}},
      {"moved: gone from the first, found on the second", {{0, Ok}, {0, {}}, {1, Ok}}, 1, Ok, {}},
      {"moved while the first still tries it",
       {{0, Ok}, {0, NoAnswer}, {1, Ok}, {0, NoAnswer}},
       1,
       Ok,
       {0}},
      {"both fail: it stays where it was",
       {{0, Ok}, {1, Ok}, {0, NoAnswer}, {1, NoAnswer}, {0, NoAnswer}},
       0,
       NoAnswer,
       {1}},
      {"gone from its bus while the other reads it", {{0, Ok}, {1, Ok}, {0, {}}}, 0, Ok, {1}},
      {"gone from its bus while the other reads it, then taken",
       {{0, Ok}, {1, Ok}, {0, {}}, {1, Ok}},
       1,
       Ok,
       {}},
  };
  for (const auto& c : cases) {
    SensorList list(1);
    list[0].rom = RomA;
    list[0].cells[ColName].text = "Кухня";
    list[0].ownLimits = OwnLimits{-50, 80};
    std::vector<BusCodes> codes(2);
    for (const Step& step : c.steps) {
      SensorSnapshot fetched;
      // Each bus's reading tells which bus it came from.
      if (step.state) fetched.records = {WorkerRecord(RomA, *step.state, (20 + step.bus) * 16)};
      codes[step.bus] = CodesOf(fetched);
      MergeSnapshot(list, fetched, step.bus, &codes);
      MarkSeenElsewhere(list, codes);
      const bool listed = codes[0].listed.contains(RomA) || codes[1].listed.contains(RomA);
      EXPECT_EQ(list[0].present, listed ? 1 : 0)
          << c.label << ": missing only when no bus lists it";
    }
    ASSERT_EQ(list.size(), 1u) << c.label;
    const SensorRecord& record = list[0];
    EXPECT_EQ(record.bus, c.bus) << c.label;
    EXPECT_EQ(record.facts.state, c.state) << c.label;
    if (c.state == Ok) EXPECT_EQ(record.facts.sixteenths, (20 + c.bus) * 16) << c.label;
    EXPECT_EQ(record.alsoOn, c.alsoOn) << c.label;
    EXPECT_EQ(record.cells[ColName].text, "Кухня") << c.label;
    EXPECT_EQ(record.ownLimits, (OwnLimits{-50, 80})) << c.label;
  }
}

// A code no bus lists any more is missing on the bus it was read from, and only there.
TEST(MergeSeveralBuses, GoneFromEveryBusIsMissing) {
  SensorList list(1);
  list[0].rom = RomA;
  std::vector<BusCodes> codes(2);
  SensorSnapshot fetched;
  fetched.records = {WorkerRecord(RomA, SensorState::Ok, 16)};
  codes[1] = CodesOf(fetched);
  MergeSnapshot(list, fetched, 1, &codes);
  SensorSnapshot empty;
  MergeSnapshot(list, empty, 0, &codes);
  EXPECT_EQ(list[0].present, 1) << "another bus's sensor";
  codes[1] = {};
  MergeSnapshot(list, empty, 1, &codes);
  EXPECT_EQ(list[0].present, 0);
  EXPECT_EQ(list[0].facts.state, SensorState::NotFound);
  EXPECT_EQ(list[0].bus, 1);
}

}  // namespace
