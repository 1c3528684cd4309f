// The view side of the hand-over: page rows, the cell-by-cell redraw and the update modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/documents.h"
#include "engine/view_sync.h"
#include "monitor/alerts.h"
#include "monitor/monitor.h"
#include "settings/settings.h"
#include "sim/virtual_bus.h"
#include "web/web.h"

namespace {

// The list view as a grid of texts and colours that counts what was written to it.
class RecordingView : public SensorView {
 public:
  int RowCount() override { return static_cast<int>(texts.size()); }
  void ResetRows(int count) override {
    ++resets;
    texts.assign(count, std::vector<std::string>(ShownColumns));
    colors.assign(count, std::vector<int32_t>(ShownColumns, ColorDefault));
  }
  std::string CellText(int row, int column) override { return texts.at(row).at(column); }
  void SetCellText(int row, int column, const std::string& text) override {
    ++textSets;
    texts.at(row).at(column) = text;
  }
  int32_t CellColor(int row, int column) override { return colors.at(row).at(column); }
  void SetCellColor(int row, int column, int32_t color) override {
    ++colorSets;
    colors.at(row).at(column) = color;
  }
  void SetCellToolTip(int row, int column, const std::string& text) override {
    tips[{row, column}] = text;
  }
  void SetStatusText(const std::string& text) override {
    status = text;
    if (onStatus) onStatus();
  }
  void SetBusLines(const std::vector<BusLine>& lines) override {
    busLines = lines;
    ++busLineSets;
  }

  std::map<std::pair<int, int>, std::string> tips;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<int32_t>> colors;
  std::string status;
  std::vector<BusLine> busLines;
  int busLineSets = 0;
  int resets = 0;
  int textSets = 0;
  int colorSets = 0;
  std::function<void()> onStatus;
};

// The state whose words the status is.
SensorState StateNamed(const std::string& status) {
  if (status == "OK") return SensorState::Ok;
  if (status == "Ошибка CRC") return SensorState::CrcError;
  if (status == "Не найден") return SensorState::NotFound;
  return SensorState::NoReading;
}

// A row of the list as loaded and then shown: its cells, and the facts they are the words of.
SensorRecord Record(uint8_t serial, const std::string& name, const std::string& status) {
  SensorRecord record;
  record.rom = {FamilyDS18B20, serial, 0, 0, 0, 0, 0, 0x11};
  record.cells[ColName] = {name, ColorDefault, CellTextChanged};
  record.cells[ColSerial] = {RomText(record.rom), ColorDefault, CellTextChanged};
  record.cells[ColTemperature] = {"21.5 °C", ColorWarning, CellTextChanged | CellColorChanged};
  record.cells[ColStatus] = {status, ColorDefault, CellTextChanged | CellColorChanged};
  record.facts.state = StateNamed(status);
  record.facts.sixteenths = 344;
  record.facts.verdict = LimitVerdict::Outside;
  record.reading.failed = status != "OK";  // as the worker leaves it
  return record;
}

// A worker record as the worker publishes it: facts only, a reading within the limits.
SensorRecord WorkerRecord(uint8_t serial, int32_t sixteenths) {
  SensorRecord record;
  record.rom = {FamilyDS18B20, serial, 0, 0, 0, 0, 0, 0x11};
  record.facts = {.state = SensorState::Ok,
                  .described = true,
                  .power = PowerSupply::External,
                  .sixteenths = sixteenths,
                  .verdict = LimitVerdict::Within};
  record.reading.failed = false;
  return record;
}

void Publish(SharedSnapshot& shared, uint8_t changes, std::vector<SensorRecord> records,
             const BusNotice& status) {
  const std::lock_guard lock(shared.mutex);
  shared.snapshot.changes = changes;
  shared.snapshot.records = std::move(records);
  shared.snapshot.status = status;
}

// Whether a sensor failed is its record's state, never a reading of the status text: the
// page, /metrics and the alert episodes tell it by one rule, whatever the text says.
TEST(FailedSensor, PageDocumentsAndAlertsTellItByTheRecordsState) {
  const struct {
    bool failed;
    bool valid;
    const char* status;
    const char* pageValue;
    bool ok;
    AlertState alert;
  } cases[] = {
      {false, true, "OK", "21.5 °C", true, AlertState::Normal},
      {false, false, "OK", "21.5 °C", false, AlertState::Failed},  // outside the sensor's range
      {true, true, "Ошибка CRC", "Ошибка CRC", false, AlertState::Failed},
      {true, false, "OK", "OK", false, AlertState::Failed},
      {true, false, "Не найден", "Не найден", false, AlertState::Failed},
      {true, false, "", "", false, AlertState::Failed},
  };
  SensorList sensors;
  for (const auto& c : cases) {
    SensorRecord& record = sensors.emplace_back(Record(1, "Кухня", c.status));
    record.rom[1] = static_cast<uint8_t>(sensors.size());
    record.present = 1;
    record.reading = {c.valid, 21.5f, true, c.failed};
  }
  Settings settings;
  FakeClock clock{0};
  SensorAlerts alerts(settings, clock);
  BusStats stats;
  for (int pass = 0; pass < AlertPasses; ++pass) {
    ++stats.passes;
    NotePass(sensors, 0, stats);
    alerts.OnSnapshot(sensors, stats);
  }
  const std::vector<PageRow> page = BuildPageRows(sensors);
  const std::vector<SensorRow> rows = BuildSensorRows(sensors, &alerts);
  ASSERT_EQ(page.size(), std::size(cases));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ", status \"" << cases[i].status << '"');
    EXPECT_EQ(page[i].name, "Кухня");
    EXPECT_EQ(page[i].value, cases[i].pageValue);
    EXPECT_EQ(rows[i].ok, cases[i].ok);
    EXPECT_EQ(rows[i].alert, static_cast<uint8_t>(cases[i].alert));
  }
}

// A temperature only from a true reading.
TEST(BuildSensorRows, GiveATemperatureOnlyForATrueReading) {
  const struct {
    bool valid;
    const char* status;
    bool hasTemperature;
  } cases[] = {{true, "OK", true}, {false, "OK", false}, {true, "Ошибка CRC", true}};
  SensorList sensors;
  for (const auto& c : cases) {
    SensorRecord& record = sensors.emplace_back(Record(3, "Кухня", c.status));
    record.facts.described = true;
    record.facts.power = PowerSupply::Parasite;
    record.reading = {c.valid, -0.5f, false};
  }
  const std::vector<SensorRow> rows = BuildSensorRows(sensors);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    EXPECT_EQ(rows[i].rom, "28-000000000003-11");
    EXPECT_EQ(rows[i].name, "Кухня");
    EXPECT_EQ(rows[i].type, "DS18B20");
    EXPECT_EQ(rows[i].connection, "2 вывода ('паразитное' питание)");
    EXPECT_EQ(rows[i].status, cases[i].status);
    EXPECT_EQ(rows[i].celsius, cases[i].hasTemperature ? std::optional(-0.5f) : std::nullopt);
    EXPECT_FALSE(rows[i].withinLimits);
    EXPECT_EQ(rows[i].alert, 0) << "alerts not followed";
  }
}

// The status cell tells the read errors since start in its tip; the monitoring rows carry
// them with whether the ROM code's CRC is right.
TEST(BuildSensorRows, CarryTheReadErrorsAndTheRomCheckAndTheTipTellsThem) {
  SensorList sensors = {Record(3, "Кухня", "OK"), Record(4, "Улица", "Ошибка CRC")};
  sensors[0].rom = {FamilyDS18B20, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};  // a right CRC
  sensors[1].errors = {2, 1, 3, 4, 5, 6, 7};
  const std::vector<SensorRow> rows = BuildSensorRows(sensors);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].romCrcOk);
  EXPECT_FALSE(rows[1].romCrcOk);
  EXPECT_EQ(rows[0].errors.crc + rows[0].errors.retries, 0u);
  EXPECT_EQ(rows[1].errors.crc, 2u);
  EXPECT_EQ(rows[1].errors.noAnswer, 1u);
  EXPECT_EQ(rows[1].errors.exchange, 3u);
  EXPECT_EQ(rows[1].errors.powerOn, 4u);
  EXPECT_EQ(rows[1].errors.retries, 5u);
  EXPECT_EQ(rows[1].errors.recovered, 6u);

  RecordingView view;
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.tips.count(std::pair(0, ColStatus)), 0u) << "no errors: the text is its own tip";
  EXPECT_EQ(view.tips[std::pair(1, ColStatus)],
            "Ошибка CRC\nОшибки чтения с запуска: CRC 2, нет ответа 1, обмен 3, после включения "
            "4; повторных чтений 5, из них удачных 6; преобразование затянулось 7 раз");
}

// A thermocouple converter's cold junction goes into the temperature's tip and the row; the
// verdict of genuine or clone into the row with its reason and warning.
TEST(BuildSensorRows, CarryTheColdJunctionAndTheGenuineVerdict) {
  SensorList sensors = {Record(3, "Печь", "OK"), Record(4, "Улица", "OK"),
                        Record(5, "Чердак", "OK")};
  sensors[0].rom[0] = FamilyDS1825;
  sensors[0].facts.model = SensorModel::MAX31850;
  sensors[0].facts.coldJunctionSixteenths = 24 * 16 + 8;
  sensors[0].facts.described = true;
  sensors[1].facts.genuine = {Genuineness::Clone, GenuineReason::ReservedBytes, 0, true};
  sensors[2].facts.genuine = {Genuineness::Genuine, GenuineReason::AllRulesHold};
  const std::vector<SensorRow> rows = BuildSensorRows(sensors);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].type, "MAX31850");
  EXPECT_EQ(rows[0].coldJunction, 24.5f);
  EXPECT_EQ(rows[1].coldJunction, std::nullopt);
  EXPECT_EQ(rows[0].genuine, std::nullopt);
  EXPECT_EQ(rows[1].genuine, false);
  EXPECT_EQ(rows[2].genuine, true);
  EXPECT_EQ(rows[1].genuineReason, GenuineText(sensors[1].facts.genuine));
  EXPECT_FALSE(rows[1].warning.empty());
  EXPECT_TRUE(rows[2].warning.empty());

  RecordingView view;
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.tips[std::pair(0, ColTemperature)], "21.5 °C\nХолодный спай: 24.5 °C");
  EXPECT_EQ(view.tips[std::pair(1, ColTemperature)], "21.5 °C") << "no cold junction";
  EXPECT_EQ(view.tips.count(std::pair(0, ColSerial)), 0u) << "not judged: the text is its tip";
  EXPECT_EQ(view.tips[std::pair(1, ColSerial)],
            RomText(sensors[1].rom) + "\nПодлинность: " + GenuineText(sensors[1].facts.genuine) +
                "\n" + ParasiteWarningText(sensors[1].facts.genuine));
  EXPECT_EQ(view.tips[std::pair(2, ColSerial)],
            RomText(sensors[2].rom) + "\nПодлинность: " + GenuineText(sensors[2].facts.genuine));
}

TEST(RedrawSensorView, RebuildsRowsOnlyWhenTheirNumberDiffersAndWritesOnlyChanges) {
  RecordingView view;
  SensorList sensors{Record(1, "A", "OK"), Record(2, "B", "OK")};
  // The view starts with no rows against two records, so this first redraw must reset it.
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.resets, 1);
  EXPECT_EQ(view.texts[1][ColName], "B");
  EXPECT_EQ(view.texts[0][ColSerial], RomText(sensors[0].rom));
  EXPECT_EQ(view.colors[0][ColTemperature], ColorWarning);

  // Taken after the first redraw, so the counts below cover only what later redraws write.
  const int textsBefore = view.textSets;
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.resets, 1) << "same number of rows: reused";
  EXPECT_EQ(view.textSets, textsBefore) << "nothing changed: no text written";

  sensors[1].cells[ColStatus].text = "Ошибка CRC";
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.textSets, textsBefore + 1);
  EXPECT_EQ(view.texts[1][ColStatus], "Ошибка CRC");

  // Three records against two rows force a second reset, after which the new row has to be filled
  // as well.
  sensors.push_back(Record(3, "C", "OK"));
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.resets, 2);
  EXPECT_EQ(view.texts[2][ColName], "C");
}

TEST(RedrawSensorView, EveryCellShowsItsOwnRecordsColourWithOrWithoutTheMark) {
  RecordingView view;
  SensorList sensors{Record(1, "A", "OK"), Record(2, "B", "OK")};
  sensors[0].cells[ColSerial].color = ColorError;  // a damaged ROM code, marked once
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.colors[0][ColSerial], ColorError);
  // The worker clears the marks every pass; then the records swap rows.
  for (SensorRecord& record : sensors) {
    // With the marks gone, a redraw that trusted them would leave the red on row 0 after the swap.
    for (SensorCell& cell : record.cells) cell.changed = 0;
  }
  std::swap(sensors[0], sensors[1]);
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.colors[0][ColSerial], ColorDefault) << "the red stayed on the row";
  EXPECT_EQ(view.colors[1][ColSerial], ColorError) << "the red did not follow its sensor";
  EXPECT_EQ(view.colors[1][ColName], ColorDefault) << "a loaded name cell carries no colour";
  // Rows rebuilt (one sensor deleted): the survivor keeps its colours.
  sensors.erase(sensors.begin());
  // One record against two rows resets the grid to default colours, so both colours of the
  // survivor have to be written again without a mark.
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.colors[0][ColSerial], ColorError);
  EXPECT_EQ(view.colors[0][ColTemperature], ColorWarning);

  const int colorsBefore = view.colorSets;
  RedrawSensorView(sensors, view);
  EXPECT_EQ(view.colorSets, colorsBefore) << "colours are compared before they are set";
}

// ServerEnable is global, so it is switched off before each test; otherwise a test that turned it
// on would leak into the next. Both sensors start with an empty status and so count as failed. The
// sync is declared last because it is built from the other three members.
class SensorViewSyncTest : public testing::Test {
 protected:
  void SetUp() override { ServerEnable = false; }
  SharedSnapshot shared;
  SensorList sensors{Record(1, "Кухня", ""), Record(2, "Улица", "")};
  RecordingView view;
  SensorViewSync sync{shared, sensors, view};
};

std::vector<std::string> TextsOf(const std::vector<BusLine>& lines) {
  std::vector<std::string> texts;
  for (const BusLine& line : lines) texts.push_back(line.text);
  return texts;
}

// One bus: field 0 as ever, the search messages in it, no lines. Several: field 0 sums them
// up, each bus has its line (its own notice, its own red rows), and a bus that is gone says
// so on its line while the others read on.
TEST_F(SensorViewSyncTest, FieldZeroSumsUpSeveralBusesWithALineEach) {
  const auto good = [](uint8_t serial) {  // with the right CRC: no red serial cell
    SensorRecord record = WorkerRecord(serial, 344);
    record.rom[7] = OwCrc8(record.rom.data(), 7);
    return record;
  };
  sensors.clear();
  const BusNotice two = {BusNoticeKind::PassSummary, 2};
  Publish(shared, SnapshotRecordsChanged | SnapshotStatusChanged, {good(1), good(2)}, two);
  sync.OnSnapshotReady();
  EXPECT_EQ(view.status, "Найдено 2 '1-Wire' устройства.");
  sync.ShowSearchNotice(0, {BusNoticeKind::Searching});
  EXPECT_EQ(view.status, "Поиск '1-Wire' устройств...");
  EXPECT_EQ(view.busLineSets, 0);

  SharedSnapshot second, third;
  sync.AddBus(second, 1);
  sync.AddBus(third, 4);  // numbers need not follow one another
  sync.UseBusTitles([](uint8_t bus) { return bus == 4 ? std::string("Подвал") : ""; });
  Publish(shared, SnapshotStatusChanged, {}, two);
  Publish(second, SnapshotRecordsChanged | SnapshotStatusChanged, {good(3)},
          {BusNoticeKind::PassSummary, 1});
  Publish(third, SnapshotStatusChanged, {},
          {.kind = BusNoticeKind::AdapterGone, .port = "/dev/ttyUSB1"});
  sync.OnSnapshotReady();
  EXPECT_EQ(view.status, "Шины: 3, датчиков 3");
  EXPECT_EQ(TextsOf(view.busLines),
            (std::vector<std::string>{
                "Шина 1: Найдено 2 '1-Wire' устройства.", "Шина 2: Найдено 1 '1-Wire' устройство.",
                "Шина 5 «Подвал»: Адаптер на порту '/dev/ttyUSB1' отключён"}));
  EXPECT_EQ(view.busLines[2].bus, 5u);
  EXPECT_EQ(view.busLines[2].kind, BusNoticeKind::AdapterGone);

  // The second bus's sensor goes: its row is red, counted in the sum and on its own line.
  Publish(second, SnapshotRecordsChanged | SnapshotStatusChanged, {},
          {BusNoticeKind::PassSummary, 0});
  sync.OnSnapshotReady();
  EXPECT_EQ(view.status, "Шины: 3, датчиков 3, с ошибками 1");
  EXPECT_EQ(view.busLines[1].text, "Шина 2: " + NoticeText({BusNoticeKind::PassSummary, 0, 1}));
  EXPECT_EQ(view.busLines[0].text, "Шина 1: Найдено 2 '1-Wire' устройства.");

  // A search message goes to its bus's line; field 0 keeps the sum.
  const int sets = view.busLineSets;
  sync.ShowSearchNotice(4, {BusNoticeKind::Searching});
  EXPECT_EQ(view.status, "Шины: 3, датчиков 3, с ошибками 1");
  EXPECT_EQ(view.busLines[2].text, "Шина 5 «Подвал»: Поиск '1-Wire' устройств...");
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_EQ(view.busLineSets, sets + 1) << "lines that did not change are not set again";
}

TEST_F(SensorViewSyncTest, MergeWithAnEmptyRecordListMarksEverySensorMissing) {
  sync.UpdateSensorView(ViewRedraw);
  Publish(shared, SnapshotRecordsChanged, {}, {});
  sync.OnSnapshotReady();
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(view.texts[row][ColStatus], "Не найден");
    EXPECT_EQ(view.colors[row][ColStatus], ColorError);
    EXPECT_EQ(view.texts[row][ColTemperature], "");
    EXPECT_EQ(view.texts[row][ColSerial], RomText(sensors[row].rom));
  }
  EXPECT_EQ(view.texts[0][ColName], "Кухня");
  EXPECT_EQ(view.status, "") << "no status mark: status bar untouched";
}

TEST_F(SensorViewSyncTest, MergeTakesTheWorkerCellsAndAppendsNewSensors) {
  Publish(shared, SnapshotRecordsChanged | SnapshotStatusChanged,
          {WorkerRecord(2, -56), WorkerRecord(9, 320)}, {BusNoticeKind::SearchFound, 2});
  sync.OnSnapshotReady();
  ASSERT_EQ(view.RowCount(), 3);
  EXPECT_EQ(view.texts[0][ColStatus], "Не найден");
  EXPECT_EQ(view.texts[1][ColName], "Улица");
  EXPECT_EQ(view.texts[1][ColTemperature], "-3.5 °C");
  EXPECT_EQ(view.texts[1][ColType], "DS18B20");
  EXPECT_EQ(view.texts[2][ColName], "Новый");
  EXPECT_EQ(view.texts[2][ColTemperature], "20.0 °C");
  EXPECT_EQ(view.status, "Найдено 2 '1-Wire' устройства.");
  EXPECT_EQ(shared.snapshot.changes, 0) << "the pending marks were taken";
}

// The pass's summary counts the red rows: the worker's own errors and the listed sensors it
// did not find; a removal of those changes the count without a pass.
TEST_F(SensorViewSyncTest, ThePassSummaryCountsTheRedRows) {
  SensorRecord crc = WorkerRecord(2, 320);
  crc.facts.state = SensorState::CrcError;
  const BusNotice summary{BusNoticeKind::PassSummary, 1, 1};
  Publish(shared, SnapshotRecordsChanged | SnapshotStatusChanged, {crc}, summary);
  sync.OnSnapshotReady();
  EXPECT_EQ(view.texts[0][ColStatus], "Не найден");
  EXPECT_EQ(view.status,
            "Найдено 1 '1-Wire' устройство.    Обнаружено 2 датчика с ошибками в работе");
  sensors.erase(sensors.begin());
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_EQ(view.status,
            "Найдено 1 '1-Wire' устройство.    Обнаружен 1 датчик с ошибками в работе");
}

TEST_F(SensorViewSyncTest, StatusOnlySnapshotChangesOnlyTheStatusBar) {
  sync.UpdateSensorView(ViewRedraw);
  const int textsBefore = view.textSets;
  const int colorsBefore = view.colorSets;
  Publish(shared, SnapshotStatusChanged, {}, {BusNoticeKind::Searching});
  sync.OnSnapshotReady();
  EXPECT_EQ(view.status, "Поиск '1-Wire' устройств...");
  EXPECT_EQ(view.textSets, textsBefore);
  EXPECT_EQ(view.colorSets, colorsBefore);
  EXPECT_EQ(sensors[0].present, 0) << "no merge without the records mark";
}

// Records what listeners see: the merged list, in the order they were added.
struct MergeRecorder : SnapshotListener {
  // Keeps copies of the list and the figures, so what a call saw does not change with later
  // merges.
  void OnSnapshotMerged(const SensorList& merged, const BusStats& stats) override {
    calls.push_back({merged, stats});
  }
  std::vector<std::pair<SensorList, BusStats>> calls;
};

TEST_F(SensorViewSyncTest, ListenersSeeTheMergedReadingsOnlyWhenTheFiguresChanged) {
  MergeRecorder recorder;
  sync.AddListener(recorder);
  SensorRecord measured = WorkerRecord(2, -56);
  measured.reading = {true, -3.5f, false};
  Publish(shared, SnapshotRecordsChanged, {measured}, {});
  sync.OnSnapshotReady();
  EXPECT_TRUE(recorder.calls.empty()) << "no figures mark, no pass to tell of";

  shared.snapshot.stats.passes = 7;
  Publish(shared, SnapshotRecordsChanged | SnapshotStatsChanged, {measured}, {});
  sync.OnSnapshotReady();
  ASSERT_EQ(recorder.calls.size(), 1u);
  const auto& [merged, stats] = recorder.calls[0];
  EXPECT_EQ(stats.passes, 7u);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_FALSE(merged[0].reading.valid) << "a sensor not found has no reading";
  EXPECT_TRUE(merged[1].reading.valid);
  EXPECT_EQ(merged[1].reading.celsius, -3.5f);
  EXPECT_FALSE(merged[1].reading.withinLimits);
}

TEST_F(SensorViewSyncTest, RedrawLeavesThePendingSnapshotAndTheStatusBarAlone) {
  Publish(shared, SnapshotRecordsChanged | SnapshotStatusChanged, {}, {BusNoticeKind::Searching});
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_EQ(view.RowCount(), 2);
  EXPECT_EQ(view.status, "");
  EXPECT_EQ(view.texts[0][ColStatus], "");
  EXPECT_EQ(shared.snapshot.changes, SnapshotRecordsChanged | SnapshotStatusChanged);
}

TEST_F(SensorViewSyncTest, NestedUpdateReturnsAtOnce) {
  int nestedRows = -1;
  view.onStatus = [&] {
    sensors.push_back(Record(7, "вложенный", "OK"));
    sync.UpdateSensorView(ViewRedraw);
    nestedRows = view.RowCount();
  };
  Publish(shared, SnapshotStatusChanged, {}, {BusNoticeKind::Searching});
  sync.OnSnapshotReady();
  EXPECT_EQ(nestedRows, 0) << "the nested redraw ran while the update was busy";
  view.onStatus = nullptr;
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_EQ(view.RowCount(), 3) << "the busy flag is cleared afterwards";
}

TEST_F(SensorViewSyncTest, BuildsTheStatusPageOnlyWhenTheServerIsEnabled) {
  const std::string before = PageBuffer();
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_EQ(PageBuffer(), before);
  ServerEnable = true;
  sensors[0].reading.failed = false;  // read without a fault
  sensors[0].facts.state = SensorState::Ok;
  sensors[1].facts.state = SensorState::CrcError;
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_NE(PageBuffer().find("Кухня"), std::string::npos);
  EXPECT_NE(PageBuffer().find("21.5 °C"), std::string::npos);
  EXPECT_NE(PageBuffer().find("Ошибка CRC"), std::string::npos);
}

// The documents follow the counters also through passes that change no row (a failed
// pass), and a redraw keeps the last figures; all only with the server enabled.
TEST_F(SensorViewSyncTest, MonitoringDocumentsFollowTheRowsAndTheFigures) {
  BuildMonitoringDocuments({}, {});
  const std::string before = MetricsBuffer();
  shared.snapshot.stats.failedPasses = 1;
  Publish(shared, SnapshotStatsChanged, {}, {});
  sync.OnSnapshotReady();
  EXPECT_EQ(MetricsBuffer(), before) << "server disabled";

  ServerEnable = true;
  shared.snapshot.stats.failedPasses = 3;
  shared.snapshot.stats.lastPassMs = 1500;
  Publish(shared, SnapshotStatsChanged, {}, {});
  sync.OnSnapshotReady();
  EXPECT_NE(MetricsBuffer().find("\ngradovik_failed_passes_total{bus=\"1\"} 3\n"),
            std::string::npos);
  EXPECT_NE(MetricsBuffer().find("\ngradovik_sensors_found{bus=\"1\"} 0\n"), std::string::npos);

  SensorRecord measured = WorkerRecord(2, -56);
  measured.reading = {true, -3.5f, true};
  Publish(shared, SnapshotRecordsChanged, {measured}, {});
  sync.OnSnapshotReady();
  sensors[1].cells[ColName].text = "Двор";
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_NE(MetricsBuffer().find("\ngradovik_sensors_found{bus=\"1\"} 1\n"), std::string::npos);
  EXPECT_NE(MetricsBuffer().find("\ngradovik_failed_passes_total{bus=\"1\"} 3\n"),
            std::string::npos);
  EXPECT_NE(MetricsBuffer().find("\ngradovik_last_pass_duration_seconds{bus=\"1\"} 1.5\n"),
            std::string::npos);
  EXPECT_NE(MetricsBuffer().find("name=\"Двор\",bus=\"1\"} -3.5\n"), std::string::npos);
  EXPECT_NE(SensorsJsonBuffer().find("\"name\":\"Двор\""), std::string::npos);
}

// While the bus cannot be opened a failed pass comes every step and moves only its counter:
// the documents follow it once a second, but an alert state that moves with it, and a
// measured pass, show at once.
TEST_F(SensorViewSyncTest, FailedPassesAloneRebuildTheDocumentsOnceASecond) {
  ServerEnable = true;
  FakeClock clock(0);
  Settings settings;
  SensorAlerts alerts(settings, clock);
  AlertWatch watch(alerts);
  sync.AddListener(watch);
  sync.UseAlerts(alerts);
  sync.UseClock(clock);
  const auto passShows = [&](uint64_t passes, uint64_t failed) {
    clock.SleepMs(100);
    shared.snapshot.stats.passes = passes;
    shared.snapshot.stats.failedPasses = failed;
    Publish(shared, SnapshotStatsChanged, {}, {});
    sync.OnSnapshotReady();
    const std::string total =
        "\ngradovik_failed_passes_total{bus=\"1\"} " + std::to_string(failed) + "\n";
    return MetricsBuffer().find(total) != std::string::npos;
  };
  const auto failedPassShows = [&](uint64_t failed) { return passShows(1, failed); };
  // The fixture's sensors have failed already in the measured pass.
  EXPECT_TRUE(passShows(1, 0));
  const uint64_t turn = AlertPasses - 1;
  for (uint64_t failed = 1; failed < turn; ++failed) EXPECT_FALSE(failedPassShows(failed));
  EXPECT_EQ(alerts.StateOf(sensors[0].rom), AlertState::Normal);
  EXPECT_TRUE(failedPassShows(turn)) << "the sensors' alerts turn failed with it";
  EXPECT_EQ(alerts.StateOf(sensors[0].rom), AlertState::Failed);
  for (uint64_t failed = turn + 1; failed < turn + 10; ++failed)
    EXPECT_FALSE(failedPassShows(failed)) << failed;
  EXPECT_TRUE(failedPassShows(turn + 10)) << "a second after the last build";
  EXPECT_TRUE(passShows(2, turn + 10)) << "a measured pass at once";
}

}  // namespace

namespace {

// The sanitizer builds check each hand-over's side: the merge belongs to the thread that
// first ran it, and another thread's merge stops the program, naming the place.
TEST_F(SensorViewSyncTest, AMergeOnAnotherThreadThanTheLoopsStopsTheCheckedBuilds) {
#ifndef GRADOVIK_THREAD_CHECKS
  GTEST_SKIP() << "the thread checks are compiled into the sanitizer builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sync.UpdateSensorView(ViewRedraw);
  EXPECT_DEATH(std::thread([this] { sync.OnSnapshotReady(); }).join(),
               "SensorViewSync::UpdateSensorView: used on a thread that is not its owner's");
  sync.OnSnapshotReady();  // its own thread's merge goes on
  EXPECT_EQ(view.RowCount(), 2);
#endif
}

}  // namespace
