#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "log/log.h"
#include "monitor/history.h"
#include "tests/support/work_dir.h"
#include "worker_harness.h"

namespace {

const std::string NoResponse = "Нет ответа от '1-Wire' устройств";

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct ReadingCase {
  uint8_t family;
  double celsius;
  const char* text;  // "" when the reading is not shown
  bool outsideLimits;
  bool outsideSensorRange;
  bool kept = true;  // logged and kept by the history: a thermometer can give it, calibrated
};

// Limits 0..10 when thermo control is on.
const ReadingCase ReadingCases[] = {
    {FamilyDS18B20, 25.0625, "25.1 °C", true, false},
    {FamilyDS18B20, -10.125, "-10.1 °C", true, false},
    {FamilyDS18B20, -55.0, "-55.0 °C", true, false},
    {FamilyDS18B20, 125.0, "125.0 °C", true, false},
    {FamilyDS18B20, 127.0, "127.0 °C", true, false},  // within what a calibration may give
    {FamilyDS18B20, 127.0625, "", false, true, false},
    {FamilyDS18B20, -55.0625, "", false, true, false},
    {FamilyDS18B20, 10.9375, "10.9 °C", false, false},
    {FamilyDS18B20, 11.0, "11.0 °C", true, false},
    {FamilyDS18B20, -0.5, "-0.5 °C", false, false},
    {FamilyDS18B20, -1.0, "-1.0 °C", true, false},
    {FamilyDS18S20, 85.0, "85.0 °C", true, false},
    {FamilyDS18S20, -25.0, "-25.0 °C", true, false},
    {FamilyDS18S20, -0.5, "-0.5 °C", false, false},
};

// Logging writes into the current directory: the case gets its own, and the log file is
// closed before the folder goes.
struct LogWorkDir : testsupport::WorkDir {
  ~LogWorkDir() { CloseLogFile(); }
};

int64_t WallClockNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class ReadingTest : public WorkerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadingTest, DecodedAndCheckedAgainstSensorRangeAndLimits) {
  const bool thermoControl = GetParam();
  LogWorkDir dir;
  settings.logEnabled.store(1);
  settings.thermoControl.store(thermoControl);
  settings.thermoMin.store(0);
  settings.thermoMax.store(10);
  std::vector<RomCode> roms;
  for (const ReadingCase& c : ReadingCases)
    roms.push_back(AddThermometer(c.family, roms.size() + 1, c.celsius));
  KnowSensors(roms);
  StopAtPublish(2);
  Run();

  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  const SensorSnapshot& pass = snapshots[1];
  ASSERT_EQ(pass.records.size(), roms.size());
  for (size_t i = 0; i < roms.size(); ++i) {
    const ReadingCase& c = ReadingCases[i];
    SCOPED_TRACE(c.celsius);
    const SensorCell& temperature = pass.records[i].cells[ColTemperature];
    EXPECT_EQ(temperature.text, c.text);
    const bool warned = c.outsideSensorRange || (thermoControl && c.outsideLimits);
    EXPECT_EQ(temperature.color, warned ? ColorWarning : ColorDefault);
    const SensorFacts& facts = pass.records[i].facts;
    const LimitVerdict verdict = c.outsideSensorRange                 ? LimitVerdict::OutOfRange
                                 : (thermoControl && c.outsideLimits) ? LimitVerdict::Outside
                                                                      : LimitVerdict::Within;
    EXPECT_EQ(facts.verdict, verdict);
    EXPECT_EQ(facts.state, SensorState::Ok);
    EXPECT_EQ(facts.sixteenths, static_cast<int32_t>(c.celsius * 16));
    EXPECT_EQ(facts.lastGoodMs.has_value(), !c.outsideSensorRange);
    EXPECT_EQ(pass.records[i].cells[ColStatus].text, "OK");
    const SensorReading& reading = pass.records[i].reading;
    EXPECT_EQ(reading.valid, !c.outsideSensorRange);
    if (reading.valid) {
      EXPECT_EQ(reading.celsius, static_cast<float>(c.celsius));
    }
    EXPECT_EQ(reading.withinLimits, !reading.valid || !thermoControl || !c.outsideLimits);
  }

  // The history of the run and the one a restart seeds from its log hold the same readings.
  const int64_t now = WallClockNowMs();
  SensorHistory live;
  for (const SensorRecord& record : pass.records) {
    if (record.reading.valid) live.AddReading(record.rom, now, record.reading.celsius);
  }
  CloseLogFile();
  SensorHistory seeded;
  SeedHistoryFromLog(seeded, LogFileName, now + 1000, 1 << 20);
  for (size_t i = 0; i < roms.size(); ++i) {
    SCOPED_TRACE(ReadingCases[i].celsius);
    EXPECT_EQ(live.Latest(roms[i]).has_value(), ReadingCases[i].kept);
    EXPECT_EQ(seeded.Latest(roms[i]).has_value(), ReadingCases[i].kept);
  }
  EXPECT_EQ(pass.stats.passes, 1u);
  EXPECT_EQ(pass.stats.searches, 1u) << "the start-up walk, a device a gap";
  std::string expected =
      "Найдено 14 '1-Wire' устройств.    Обнаружено 2 датчика с ошибками в работе";
  if (thermoControl)
    expected += "  В 9 датчиках зафиксирован выход за пределы допустимой температуры";
  EXPECT_EQ(NoticeText(pass.status), expected);
}

INSTANTIATE_TEST_SUITE_P(ThermoControl, ReadingTest, ::testing::Bool());

// Every family the program knows, each read as its datasheet says, and a device of any
// other family listed by its code and never selected, not even for the power query.
TEST_F(WorkerTest, EveryFamilyIsReadOrNamed) {
  struct Case {
    const char* what;
    DeviceSetup setup;
    const char* type;
    const char* temperature;
    const char* status;
    std::optional<int32_t> coldJunction;
  };
  const auto setup = [](uint8_t family, uint64_t serial, double celsius) {
    return DeviceSetup{MakeRom(family, serial), celsius};
  };
  const auto thermocouple = [&](uint64_t serial, double celsius, SimThermocoupleFault fault) {
    DeviceSetup s = setup(FamilyDS1825, serial, celsius);
    s.thermocouple = true;
    s.coldJunction = 24.5;
    s.thermocoupleFault = fault;
    s.conversionMs = 75;
    return s;
  };
  DeviceSetup ds1825 = setup(FamilyDS1825, 4, 30.0625);
  ds1825.addressPins = 5;
  const std::optional<int32_t> none;
  const Case cases[] = {
      {"DS18B20", setup(FamilyDS18B20, 1, 21.0625), "DS18B20", "21.1 °C", "OK", none},
      {"DS18S20", setup(FamilyDS18S20, 2, 21.5), "DS1820 / DS18S20", "21.5 °C", "OK", none},
      {"DS1822", setup(FamilyDS1822, 3, -10.125), "DS1822", "-10.1 °C", "OK", none},
      {"DS1825", ds1825, "DS1825", "30.1 °C", "OK", none},
      {"MAX31850", thermocouple(5, 500.25, SimThermocoupleFault::None), "MAX31850", "500.2 °C",
       "OK", 24 * 16 + 8},
      {"MAX31850 below zero", thermocouple(6, -200.75, SimThermocoupleFault::None), "MAX31850",
       "-200.8 °C", "OK", 24 * 16 + 8},
      {"MAX31850 open", thermocouple(7, 20.0, SimThermocoupleFault::Open), "MAX31850", "",
       "Термопара не подключена", 24 * 16 + 8},
      {"MAX31850 to GND", thermocouple(8, 20.0, SimThermocoupleFault::ShortToGround), "MAX31850",
       "", "Термопара замкнута на землю", 24 * 16 + 8},
      {"MAX31850 to VCC", thermocouple(9, 20.0, SimThermocoupleFault::ShortToSupply), "MAX31850",
       "", "Термопара замкнута на питание", 24 * 16 + 8},
      {"DS28EA00", setup(FamilyDS28EA00, 10, -40.0), "DS28EA00", "-40.0 °C", "OK", none},
      {"DS28EA00 at its top", setup(FamilyDS28EA00, 11, 85.0), "DS28EA00", "85.0 °C", "OK", none},
      {"a switch", setup(0x05, 12, 0.0), "Устройство, семейство 05", "", "", none},
      {"an iButton", setup(0x01, 13, 0.0), "Устройство, семейство 01", "", "", none},
  };
  std::vector<RomCode> roms;
  for (const Case& c : cases) {
    bus.AddDevice(c.setup);
    roms.push_back(c.setup.rom);
  }
  KnowSensors(roms);
  std::vector<std::string> selected;
  bus.SetTraceSink([&](const std::string& line) {
    if (line.rfind("Match ROM ", 0) == 0) selected.push_back(line.substr(10));
  });
  StopAtPublish(2);
  Run();
  bus.SetTraceSink(nullptr);

  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  const SensorSnapshot& pass = snapshots[1];
  ASSERT_EQ(pass.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    SensorRecord record = pass.records[i];
    RenderCells(record);
    EXPECT_EQ(record.cells[ColType].text, c.type);
    EXPECT_EQ(record.cells[ColTemperature].text, c.temperature);
    EXPECT_EQ(record.cells[ColStatus].text, c.status);
    EXPECT_EQ(record.facts.coldJunctionSixteenths, c.coldJunction);
    EXPECT_EQ(record.reading.valid, std::string(c.temperature) != "");
    const bool thermometer = IsThermometer(c.setup.rom[0]);
    EXPECT_EQ(record.cells[ColConnection].text, thermometer ? "3 вывода" : "");
    EXPECT_EQ(std::count(selected.begin(), selected.end(), RomText(c.setup.rom)) > 0, thermometer);
  }
  // The faults are errors of their sensor, counted as such.
  EXPECT_EQ(NoticeText(pass.status),
            "Найдено 13 '1-Wire' устройств.    Обнаружено 3 датчика с "
            "ошибками в работе");
}

// A DS18S20 in half degrees by default, to 1/16 °C from its counts when the setting says so;
// the other families are read as they always are.
class Ds18s20Resolution : public WorkerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Ds18s20Resolution, ToSixteenthsOnlyWhenAsked) {
  const struct {
    uint8_t family;
    double celsius;
    int32_t halves;      // sixteenths read in half degrees
    int32_t sixteenths;  // ... and from the counts
    const char* text;    // shown from the counts
  } cases[] = {
      {FamilyDS18S20, 15.6875, 248, 251, "15.7 °C"},
      {FamilyDS18S20, -10.125, -160, -162, "-10.1 °C"},
      {FamilyDS18S20, 0.0625, 0, 1, "0.1 °C"},
      {FamilyDS18S20, -0.0625, 0, -1, "-0.1 °C"},
      {FamilyDS18S20, 24.75, 400, 396, "24.8 °C"},
      {FamilyDS18S20, -55.0, -880, -880, "-55.0 °C"},
      {FamilyDS18B20, 15.6875, 251, 251, "15.7 °C"},
  };
  const bool extended = GetParam();
  settings.extendedDs18s20.store(extended ? 1 : 0);
  std::vector<RomCode> roms;
  for (const auto& c : cases) roms.push_back(AddThermometer(c.family, roms.size() + 1, c.celsius));
  KnowSensors(roms);
  StopAtPublish(2);
  Run();
  const SensorSnapshot pass = Snapshots().back();
  ASSERT_EQ(pass.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].celsius);
    const SensorFacts& facts = pass.records[i].facts;
    EXPECT_EQ(facts.sixteenths, extended ? cases[i].sixteenths : cases[i].halves);
    EXPECT_EQ(pass.records[i].reading.celsius, facts.sixteenths / 16.0f);
    if (extended) EXPECT_EQ(pass.records[i].cells[ColTemperature].text, cases[i].text);
  }
}

INSTANTIATE_TEST_SUITE_P(Extended, Ds18s20Resolution, ::testing::Bool());

TEST_F(WorkerTest, FaultyDevicesAndOtherFamiliesAreShownAndCounted) {
  LogWorkDir dir;
  settings.logEnabled.store(1);
  const RomCode good = AddThermometer(FamilyDS18B20, 1, 20.0);
  const RomCode damaged = AddThermometer(FamilyDS18B20, 2, 30.0);
  bus.SetScratchpadCrcDamaged(damaged, true);
  const RomCode absent = AddThermometer(FamilyDS18B20, 3, 40.0);
  bus.SetAbsent(absent, true);
  const RomCode other = AddThermometer(0x01, 4, 0.0);
  RomCode badRom = MakeRom(FamilyDS18S20, 5);
  badRom[7] ^= 0x5A;
  bus.AddDevice(DeviceSetup{badRom, 21.5, PowerMode::Parasite});
  KnowSensors({good, damaged, absent, other, badRom});
  onPublish = [this, damaged](int published) {
    if (published == 2) bus.SetScratchpadCrcDamaged(damaged, false);
    if (published == 3) settings.stopRequested.store(1);
  };
  Run();

  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 3u);
  const std::vector<SensorRecord>& built = snapshots[0].records;
  ASSERT_EQ(built.size(), 5u);
  EXPECT_EQ(built[0].cells[ColType].text, "DS18B20");
  EXPECT_EQ(built[0].cells[ColSerial].text, RomText(good));
  EXPECT_EQ(built[0].cells[ColTemperature].text, "Измерение");
  EXPECT_EQ(built[0].cells[ColStatus].text, "Инициализация");
  EXPECT_EQ(built[4].cells[ColType].text, "DS1820 / DS18S20");
  EXPECT_EQ(built[3].cells[ColType].text, "Устройство, семейство 01");
  EXPECT_EQ(built[3].cells[ColConnection].text, "");  // never asked
  EXPECT_EQ(built[4].cells[ColSerial].text, RomText(badRom) + "  ОШИБКА CRC");
  EXPECT_EQ(built[4].cells[ColSerial].color, ColorError);
  EXPECT_EQ(built[4].cells[ColConnection].text, "2 вывода ('паразитное' питание)");

  struct Expected {
    const char* temperature;
    const char* status;
    int32_t statusColor;
  };
  const Expected first[] = {{"20.0 °C", "OK", ColorDefault},
                            {"", "Ошибка CRC", ColorError},
                            {"", "Нет ответа", ColorError},  // all ones: nobody answered
                            {"", "", ColorDefault},          // never coloured
                            {"21.5 °C", "OK", ColorDefault}};
  const std::vector<SensorRecord>& read = snapshots[1].records;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].cells[ColTemperature].text, first[i].temperature);
    EXPECT_EQ(read[i].cells[ColStatus].text, first[i].status);
    EXPECT_EQ(read[i].cells[ColStatus].color, first[i].statusColor);
  }
  EXPECT_EQ(read[3].facts.state, SensorState::NoReading) << "another family is never measured";
  EXPECT_EQ(read[1].errors.crc, 2u) << "read once more";
  EXPECT_EQ(read[2].errors.noAnswer, 2u) << "no answer is no CRC error";
  EXPECT_EQ(read[2].errors.crc, 0u);
  EXPECT_EQ(NoticeText(snapshots[1].status),
            "Найдено 5 '1-Wire' устройств.    Обнаружено 3 датчика с ошибками в работе");

  // The scratchpad is good again: its reading shows, one error fewer.
  EXPECT_EQ(snapshots[2].records[1].cells[ColTemperature].text, "30.0 °C");
  EXPECT_EQ(snapshots[2].records[1].cells[ColStatus].text, "OK");
  EXPECT_EQ(snapshots[2].records[1].cells[ColStatus].color, ColorDefault);
  EXPECT_EQ(NoticeText(snapshots[2].status),
            "Найдено 5 '1-Wire' устройств.    Обнаружено 2 датчика с ошибками в работе");

  // Every measurement is logged, once a pass; a scratchpad that fails its CRC is none, and
  // the other family is never read.
  CloseLogFile();
  const std::string logText = testsupport::ReadFile("DS18B20_Gradovik.log");
  const std::tuple<RomCode, const char*, size_t> logged[] = {{good, "20.0 °C", 2},
                                                             {damaged, "30.0 °C", 1},
                                                             {absent, "", 0},
                                                             {other, "", 0},
                                                             {badRom, "21.5 °C", 2}};
  for (const auto& [rom, reading, lines] : logged) {
    EXPECT_EQ(Occurrences(logText, RomText(rom)), lines) << RomText(rom) << "\n" << logText;
    if (lines > 0) {
      EXPECT_EQ(Occurrences(logText, "]  " + RomText(rom) + "  —  " + reading + "\n"), lines)
          << logText;
    }
  }
}

// Each row is one kind of scratchpad, as the virtual bus makes it for the sensor under test;
// a second sensor at 25.0 °C answers beside it. Limits 20..30, so every value that reached
// the comparison would count as outside.
enum class BusCase { Measured, Shorted, Absent, CrcDamaged, PowerCycledBeforeRead };

struct ScratchpadRow {
  const char* scratchpad;  // what the sensor sends, for the reader
  uint8_t family;
  double celsius;
  BusCase bus;
  const char* cell;    // its temperature cell; "" also means not logged, not compared
  const char* status;  // its status cell
  int errors;          // sensors with errors in the summary
  int limits;          // sensors outside the limits in the summary
};

const ScratchpadRow ScratchpadRows[] = {
    {"00 00 00 00 00 00 00 00 00", FamilyDS18B20, 31.5, BusCase::Shorted, "",
     "Ошибка обмена данными", 2, 0},
    {"FF FF FF FF FF FF FF FF FF", FamilyDS18B20, 31.5, BusCase::Absent, "", "Нет ответа", 1, 0},
    {"FF FF FF FF FF FF FF FF FF", FamilyDS18S20, 31.5, BusCase::Absent, "", "Нет ответа", 1, 0},
    {"F8 01 4B 46 7F FF 08 10 CRC", FamilyDS18B20, 31.5, BusCase::Measured, "31.5 °C", "OK", 0, 1},
    {"F8 01 4B 46 7F FF 08 10 bad", FamilyDS18B20, 31.5, BusCase::CrcDamaged, "", "Ошибка CRC", 1,
     0},
    {"50 05 4B 46 7F FF 0C 10 CRC", FamilyDS18B20, 31.5, BusCase::PowerCycledBeforeRead, "",
     "Нет данных", 1, 0},
    {"50 05 4B 46 7F FF 10 10 CRC", FamilyDS18B20, 85.0, BusCase::Measured, "85.0 °C", "OK", 0, 1},
    {"AA 00 4B 46 FF FF 0C 10 CRC", FamilyDS18S20, 85.0, BusCase::Measured, "85.0 °C", "OK", 0, 1},
    // A DS18S20's power-on scratchpad is that of a measured 85.0 °C: it cannot be told apart.
    {"AA 00 4B 46 FF FF 0C 10 CRC", FamilyDS18S20, 31.5, BusCase::PowerCycledBeforeRead, "85.0 °C",
     "OK", 0, 1},
};

void PrintTo(const ScratchpadRow& row, std::ostream* out) {
  *out << row.scratchpad << " from a family " << int(row.family) << " sensor";
}

// The number that follows marker and a blank in the summary; 0 when the marker is missing.
int CountIn(const std::string& summary, const std::string& marker) {
  const size_t at = summary.find(marker);
  if (at == std::string::npos) return 0;
  return std::atoi(summary.c_str() + summary.find(' ', at + marker.size()) + 1);
}

class ScratchpadTest : public WorkerTest, public ::testing::WithParamInterface<ScratchpadRow> {};

TEST_P(ScratchpadTest, OnlyAMeasurementIsShownLoggedAndCompared) {
  const ScratchpadRow& row = GetParam();
  LogWorkDir dir;
  settings.logEnabled.store(1);
  settings.thermoControl.store(1);
  settings.thermoMin.store(20);
  settings.thermoMax.store(30);
  const RomCode sensor = AddThermometer(row.family, 1, row.celsius);
  const RomCode witness = AddThermometer(FamilyDS18B20, 2, 25.0);
  KnowSensors({sensor, witness});
  if (row.bus == BusCase::Shorted) bus.SetLineFault(LineFault::Shorted);
  if (row.bus == BusCase::CrcDamaged) bus.SetScratchpadCrcDamaged(sensor, true);
  // Steps: 1 the pass's first sleep, 2..9 the conversion wait; the reads follow step 9. The
  // sensor leaves after the start-up search has seen it, which would drop it at once.
  workerClock.onStep = [&](int step) {
    if (step == 9 && row.bus == BusCase::PowerCycledBeforeRead) bus.PowerCycle(sensor);
    if (step == 9 && row.bus == BusCase::Absent) bus.SetAbsent(sensor, true);
  };
  StopAtPublish(2);
  Run();

  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  const SensorSnapshot& pass = snapshots[1];
  ASSERT_EQ(pass.records.size(), 2u);
  const SensorRecord& record = pass.records[0];
  const bool measured = *row.cell != '\0';
  EXPECT_EQ(record.cells[ColTemperature].text, row.cell);
  EXPECT_EQ(record.cells[ColTemperature].color, measured ? ColorWarning : ColorDefault);
  EXPECT_EQ(record.cells[ColStatus].text, row.status);
  EXPECT_EQ(record.cells[ColStatus].color, measured ? ColorDefault : ColorError);
  EXPECT_EQ(record.reading.valid, measured);
  EXPECT_EQ(CountIn(NoticeText(pass.status), "Обнаружен"), row.errors) << NoticeText(pass.status);
  EXPECT_EQ(CountIn(NoticeText(pass.status), "  В"), row.limits) << NoticeText(pass.status);

  CloseLogFile();
  const std::string logText = testsupport::ReadFile("DS18B20_Gradovik.log");
  const size_t expectedLines = measured ? 1 : 0;
  EXPECT_EQ(Occurrences(logText, RomText(sensor)), expectedLines) << logText;
  EXPECT_EQ(Occurrences(logText, "]  " + RomText(sensor) + "  —  " + row.cell + "\n"),
            expectedLines)
      << logText;
}

INSTANTIATE_TEST_SUITE_P(Rows, ScratchpadTest, ::testing::ValuesIn(ScratchpadRows));

// The two faults end: the sensor is measured again in the next pass.
TEST_F(WorkerTest, SensorReadsAgainOnceTheScratchpadIsAMeasurementAgain) {
  const RomCode sensor = AddThermometer(FamilyDS18B20, 1, 21.0);
  KnowSensors({sensor});
  int passStart = 0;
  onPublish = [&](int published) {
    passStart = workerClock.steps;
    if (published == 1) bus.SetLineFault(LineFault::Shorted);
    if (published == 2) bus.SetLineFault(LineFault::None);
    if (published == 4) settings.stopRequested.store(1);
  };
  workerClock.onStep = [&](int step) {  // the third publication's pass: power lost after the
    if (publishes == 2 && step == passStart + 9) bus.PowerCycle(sensor);  // conversion
  };
  Run();
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 4u);
  const char* const statuses[] = {"Ошибка обмена данными", "Нет данных", "OK"};
  const char* const cells[] = {"", "", "21.0 °C"};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(snapshots[k + 1].records[0].cells[ColStatus].text, statuses[k]);
    EXPECT_EQ(snapshots[k + 1].records[0].cells[ColTemperature].text, cells[k]);
  }
  EXPECT_EQ(NoticeText(snapshots[3].status), "Найдено 1 '1-Wire' устройство.");
}

TEST_F(WorkerTest, SummaryChangesOnlyWithTheCounts) {
  std::vector<RomCode> roms;
  for (uint64_t i = 1; i <= 5; ++i) roms.push_back(AddThermometer(FamilyDS18B20, i, 5.0));
  KnowSensors(roms);
  settings.thermoMin.store(0);
  settings.thermoMax.store(10);
  const std::string found = "Найдено 5 '1-Wire' устройств.";
  const std::string limits = "  В 2 датчиках зафиксирован выход за пределы допустимой температуры";
  struct Step {
    std::function<void()> before;  // applied before the pass
    std::optional<std::string> status;
  };
  const std::vector<Step> steps = {
      {[] {}, found},  // all good: the first pass's count replaces "Порт открыт"
      {[&] {
         settings.thermoControl.store(1);
         bus.SetTemperature(roms[0], 20.0);
         bus.SetTemperature(roms[1], -3.0);
       },
       found + limits},
      {[] {}, std::nullopt},
      {[&] { bus.SetScratchpadCrcDamaged(roms[2], true); },
       found + "    Обнаружен 1 датчик с ошибками в работе" + limits},
      {[&] {  // a scratchpad that fails its CRC is not compared with the limits
         for (const RomCode& rom : roms) bus.SetScratchpadCrcDamaged(rom, true);
       },
       found + "    Обнаружены 5 датчиков с ошибками в работе"},
      {[&] {
         for (const RomCode& rom : roms) bus.SetScratchpadCrcDamaged(rom, false);
         settings.thermoControl.store(0);
       },
       found},
  };
  // Publish 1 is the start; pass k's step is applied at publish k, before its conversion.
  onPublish = [&](int published) {
    if (published <= static_cast<int>(steps.size()))
      steps[published - 1].before();
    else
      settings.stopRequested.store(1);
  };
  Run();
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), steps.size() + 1);
  EXPECT_EQ(NoticeText(snapshots[0].status), "Порт открыт");
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    const SensorSnapshot& pass = snapshots[k + 1];
    EXPECT_TRUE(pass.changes & SnapshotRecordsChanged);
    EXPECT_EQ((pass.changes & SnapshotStatusChanged) != 0, steps[k].status.has_value());
    if (steps[k].status) {
      EXPECT_EQ(NoticeText(pass.status), *steps[k].status);
    }
  }
}

TEST_F(WorkerTest, FailingBusMarksRecordsOnceAndSearchesEveryTenthPass) {
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 12.5);
  const RomCode b = AddThermometer(FamilyDS18B20, 2, 13.5);
  bus.SetScratchpadCrcDamaged(b, true);  // the last completed pass ends with one error
  KnowSensors({a, b});
  const std::string notFound = "На порту /dev/sim0, '1-Wire' устройства не найдены.";
  int disconnectedAt = 0;
  SensorList guiAfterSearch;
  onPublish = [&](int published) {
    const SensorSnapshot& last = log.back().snapshot;
    if (published == 2) {  // the bus goes away after the first completed pass
      bus.SetAbsent(a, true);
      bus.SetAbsent(b, true);
      disconnectedAt = workerClock.steps;
    } else if ((last.changes & SnapshotRecordsChanged) && last.records.empty() &&
               guiAfterSearch.empty()) {
      guiAfterSearch = gui;
    } else if (last.records.size() == 2 && last.records[0].cells[ColStatus].text == "OK") {
      settings.stopRequested.store(1);  // measured again
    }
  };
  bool reconnected = false;
  workerClock.onStep = [&](int) {  // reconnect after the second search found nothing
    int misses = 0;
    for (const WorkerEvent& event : log) misses += event.searchText == notFound;
    if (misses < 2 || reconnected) return;
    reconnected = true;
    bus.SetAbsent(a, false);
    bus.SetAbsent(b, false);
    bus.SetScratchpadCrcDamaged(b, false);
  };
  Run();

  std::vector<const WorkerEvent*> snapshots, searchStarts, notFounds;
  for (const WorkerEvent& event : log) {
    if (event.isSnapshot) snapshots.push_back(&event);
    if (event.searchText == "Поиск '1-Wire' устройств...") searchStarts.push_back(&event);
    if (event.searchText == notFound) notFounds.push_back(&event);
  }
  ASSERT_GE(snapshots.size(), 4u);
  // First failed pass: every record shows the failure.
  const SensorSnapshot& firstFailure = snapshots[2]->snapshot;
  EXPECT_EQ(NoticeText(firstFailure.status), NoResponse);
  ASSERT_EQ(firstFailure.records.size(), 2u);
  for (const SensorRecord& record : firstFailure.records) {
    EXPECT_EQ(record.cells[ColTemperature].text, " ");
    EXPECT_EQ(record.cells[ColTemperature].color, ColorDefault);
    EXPECT_EQ(record.cells[ColStatus].text, NoResponse);
    EXPECT_EQ(record.cells[ColStatus].color, ColorError);
  }
  // Later failed passes repeat only the status text, and count themselves.
  EXPECT_EQ(snapshots[3]->snapshot.changes, SnapshotStatusChanged | SnapshotStatsChanged);
  EXPECT_EQ(NoticeText(snapshots[3]->snapshot.status), NoResponse);
  EXPECT_EQ(snapshots[3]->snapshot.stats.failedPasses, 2u);
  EXPECT_EQ(snapshots[3]->snapshot.stats.passes, snapshots[2]->snapshot.stats.passes);

  // One error left by the last pass: nine failed passes to the first search, then ten; the
  // failed passes follow one another a step apart.
  ASSERT_EQ(searchStarts.size(), 3u);
  ASSERT_EQ(notFounds.size(), 2u);
  const auto failedPassOf = [&](const WorkerEvent* search) {
    const WorkerEvent* before = nullptr;
    for (const WorkerEvent& event : log) {
      if (&event == search) break;
      if (event.isSnapshot) before = &event;
    }
    return before->snapshot.stats.failedPasses + 1;
  };
  EXPECT_EQ(failedPassOf(searchStarts[0]), 9u);
  EXPECT_EQ(failedPassOf(searchStarts[1]), 19u);
  EXPECT_EQ(failedPassOf(searchStarts[2]), 29u);
  EXPECT_EQ(searchStarts[1]->step, searchStarts[0]->step + 10);

  // The snapshot after the first search has no records: named sensors become "Не найден".
  const WorkerEvent* afterSearch = nullptr;
  for (const WorkerEvent* event : snapshots)
    if (afterSearch == nullptr && event > notFounds[0]) afterSearch = event;
  ASSERT_NE(afterSearch, nullptr);
  EXPECT_TRUE(afterSearch->snapshot.records.empty());
  EXPECT_EQ(afterSearch->snapshot.changes,
            SnapshotRecordsChanged | SnapshotStatusChanged | SnapshotStatsChanged);
  EXPECT_EQ(afterSearch->snapshot.stats.searches, 2u) << "the start-up walk and this search";
  EXPECT_EQ(NoticeText(afterSearch->snapshot.status), NoResponse);
  ASSERT_EQ(guiAfterSearch.size(), 2u);
  for (const SensorRecord& record : guiAfterSearch) {
    EXPECT_EQ(record.cells[ColStatus].text, "Не найден");
    EXPECT_EQ(record.present, 0);
  }

  // The third search finds both, a device per failed pass, and lists them at its end; the
  // next completed pass writes a fresh summary.
  const WorkerEvent& found = FirstSearchText("Найдено 2 '1-Wire' устройства.");
  EXPECT_GT(found.step, searchStarts[2]->step);
  EXPECT_LE(found.step, searchStarts[2]->step + 2);
  const SensorSnapshot& measured = snapshots.back()->snapshot;
  EXPECT_EQ(NoticeText(measured.status), "Найдено 2 '1-Wire' устройства.");
  EXPECT_EQ(measured.records.size(), 2u);
  // The named sensors take their readings back by ROM code, whatever the search order.
  ASSERT_EQ(gui.size(), 2u);
  EXPECT_EQ(gui[0].cells[ColName].text, "Датчик 1");
  EXPECT_EQ(gui[0].present, 1);
  EXPECT_EQ(gui[0].cells[ColTemperature].text, "12.5 °C");
  EXPECT_EQ(gui[1].cells[ColTemperature].text, "13.5 °C");
  EXPECT_EQ(gui[1].cells[ColStatus].text, "OK");
}

TEST_F(WorkerTest, RescanDuringConversionEndsTheWaitAndReopensTheNewPort) {
  KnowSensors({AddThermometer(FamilyDS18B20, 1, 22.0)});
  settings.interval.store(60);
  // The pass begins with Convert T: steps 1 and on are the conversion wait.
  workerClock.onStep = [this](int step) {
    if (step != 3) return;
    serial.SetOpenablePath("/dev/sim1");  // the old name would fail to open now
    settings.portName.Store("/dev/sim1");
    settings.rescanRequested.store(1, std::memory_order_release);
  };
  StopAtPublish(3);
  Run();
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(log[1].step, 3) << "the pass was published right after the step that saw it";
  const WorkerEvent& search = FirstSearchText("Поиск '1-Wire' устройств...");
  EXPECT_EQ(search.step, 4) << "one interval step, then the next pass handles the request";
  EXPECT_EQ(FirstSearchText("Найдено 1 '1-Wire' устройство.").step, 4);
  EXPECT_EQ(NoticeText(snapshots[2].status), "Найдено 1 '1-Wire' устройство.") << "the count stays";
  EXPECT_EQ(snapshots[2].records.size(), 1u);
  EXPECT_EQ(settings.rescanRequested.load(), 0);
}

// What the service's watchdog hears: the worker is alive at every step, whatever the bus
// does. Measured passes, a bus that stops answering, an adapter unplugged for a minute with
// its reopen attempts, a long interval: no gap between two signs of life reaches a second.
TEST_F(WorkerTest, AliveAtEveryStepMeasuringFailingAndUnplugged) {
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 12.5);
  KnowSensors({a});
  settings.interval.store(20);
  publishLimit = 2000;  // a failed pass a step apart publishes each time
  uint32_t absentAt = 0, unpluggedAt = 0, pluggedAt = 0, measuredAgainAt = 0;
  onPublish = [&](int) {
    const BusStats& stats = log.back().snapshot.stats;
    const uint32_t now = clock.now();
    if (stats.passes == 2 && absentAt == 0) {
      bus.SetAbsent(a, true);  // no presence pulse from the next pass on
      absentAt = now;
    }
    if (absentAt != 0 && unpluggedAt == 0 && now >= absentAt + 30000) {
      bus.SetAbsent(a, false);
      serial.Unplug();
      unpluggedAt = now;
    }
    if (unpluggedAt != 0 && pluggedAt == 0 && now >= unpluggedAt + 60000) {
      serial.Plug();
      pluggedAt = now;
    }
    if (pluggedAt != 0 && stats.passes > 2 && measuredAgainAt == 0 &&
        log.back().snapshot.records.size() == 1 &&
        log.back().snapshot.records[0].cells[ColStatus].text == "OK")
      measuredAgainAt = now;
    if (measuredAgainAt != 0 && now >= measuredAgainAt + 25000) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_NE(unpluggedAt, 0u);
  ASSERT_NE(pluggedAt, 0u);
  ASSERT_NE(measuredAgainAt, 0u) << "never measured again";
  ASSERT_GE(aliveMs.size(), 2u);
  EXPECT_LE(aliveMs.front(), 1000u);
  uint32_t longest = 0;
  for (size_t i = 1; i < aliveMs.size(); ++i)
    longest = std::max(longest, aliveMs[i] - aliveMs[i - 1]);
  EXPECT_LT(longest, 1000u);
  EXPECT_GE(aliveMs.back(), measuredAgainAt + 20000);
}

// An adapter pulled out says so, not which of the link's steps failed first; while it stays
// away, the reopen says the device is not there.
TEST_F(WorkerTest, AnUnpluggedAdapterIsToldAsSuch) {
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 12.5);
  KnowSensors({a});
  publishLimit = 2000;
  uint32_t unpluggedAt = 0;
  std::vector<std::string> texts;  // status field 0 after the unplug, each change once
  std::set<std::string> statuses;  // the sensor's status cell after it
  onPublish = [&](int) {
    const SensorSnapshot& snapshot = log.back().snapshot;
    if (snapshot.stats.passes == 2 && unpluggedAt == 0) {
      serial.Unplug();
      unpluggedAt = clock.now();
    }
    const std::string text = NoticeText(snapshot.status);
    if (unpluggedAt != 0 && (snapshot.changes & SnapshotStatusChanged) &&
        (texts.empty() || texts.back() != text))
      texts.push_back(text);
    if (unpluggedAt != 0 && (snapshot.changes & SnapshotRecordsChanged) &&
        !snapshot.records.empty())
      statuses.insert(StatusText(snapshot.records.front().facts));
    if (unpluggedAt != 0 && clock.now() >= unpluggedAt + 30000) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_NE(unpluggedAt, 0u);
  const std::string gone = std::string("Адаптер на порту '") + Port + "' отключён";
  const std::string missing =
      std::string("Порт '") + Port + "' не найден: адаптер не подключён или имя неверно";
  EXPECT_NE(std::find(texts.begin(), texts.end(), gone), texts.end())
      << testing::PrintToString(texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), missing), texts.end())
      << testing::PrintToString(texts);
  EXPECT_EQ(std::find(texts.begin(), texts.end(), OwErrorText(OwErrBaud)), texts.end())
      << testing::PrintToString(texts);
  EXPECT_TRUE(statuses.contains("Адаптер отключён")) << testing::PrintToString(statuses);
  EXPECT_FALSE(statuses.contains(OwErrorText(OwErrBaud))) << testing::PrintToString(statuses);
}

TEST_F(WorkerTest, IntervalWaitFollowsItsSettingAndEndsOnRescan) {
  KnowSensors({AddThermometer(FamilyDS18B20, 1, 22.0)});
  settings.interval.store(60);
  int publishedAt = 0;
  onPublish = [&](int published) {
    if (published == 2) publishedAt = workerClock.steps;
    if (published == 4) settings.stopRequested.store(1);
  };
  workerClock.onStep = [&](int step) {
    if (publishedAt == 0) return;
    // Second 5 of a 60 s wait: the request ends it within one step.
    if (step == publishedAt + 50) settings.rescanRequested.store(1, std::memory_order_release);
  };
  Run();
  ASSERT_EQ(Snapshots().size(), 4u);
  // The next pass begins with the request, at once.
  EXPECT_EQ(FirstSearchText("Поиск '1-Wire' устройств...").step, publishedAt + 50);
}

// Passes start `interval` seconds apart, counted from the start of the pass.
TEST_F(WorkerTest, ShorterIntervalSetDuringTheWaitTakesEffect) {
  KnowSensors({AddThermometer(FamilyDS18B20, 1, 22.0)});
  settings.interval.store(60);
  std::vector<int> publishedAt;
  onPublish = [&](int published) {
    publishedAt.push_back(workerClock.steps);
    if (published == 4) settings.stopRequested.store(1);
  };
  workerClock.onStep = [&](int step) {
    if (publishedAt.size() == 2 && step == publishedAt[1] + 15) settings.interval.store(3);
  };
  Run();
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 4u);
  const auto passStart = [&](size_t k) {
    return log[k].ms - snapshots[k].stats.lastPassMs;  // the conversion's start, near enough
  };
  // The first pass's conversion follows the start-up search's first step.
  const int32_t apart = static_cast<int32_t>(passStart(2) - passStart(1));
  EXPECT_GE(apart, 3000 - 100);
  EXPECT_LE(apart, 3000 + 20);
  const int32_t next = static_cast<int32_t>(passStart(3) - passStart(2));
  EXPECT_GE(next, 3000);
  EXPECT_LE(next, 3000 + 20);
}

TEST_F(WorkerTest, StopDuringConversionEndsWithoutPublishing) {
  KnowSensors({AddThermometer(FamilyDS18B20, 1, 22.0)});
  workerClock.onStep = [this](int step) {
    if (step == 4) settings.stopRequested.store(1);
  };
  Run();
  EXPECT_EQ(publishes, 1) << "only the start-up publication";
  EXPECT_EQ(workerClock.steps, 4);
}

// Thermometers slower than the fixed wait, as clones are: no pass takes a register the
// conversion has not written (an old value, the power-on 85.0 °C) for a reading.
struct SlowConversionCase {
  uint8_t family;
  int32_t conversionMs;
  PowerMode power;
};

void PrintTo(const SlowConversionCase& c, std::ostream* out) {
  *out << (c.family == FamilyDS18S20 ? "DS18S20 " : "DS18B20 ") << c.conversionMs
       << (c.power == PowerMode::Parasite ? " ms, parasite" : " ms, external");
}

class SlowConversionTest : public WorkerTest,
                           public ::testing::WithParamInterface<SlowConversionCase> {};

TEST_P(SlowConversionTest, NoPassTakesARegisterTheConversionHasNotWritten) {
  const SlowConversionCase c = GetParam();
  const RomCode rom = AddThermometer(c.family, 1, 23.5, c.power);
  ASSERT_TRUE(bus.SetConversionMs(rom, c.conversionMs));
  KnowSensors({rom});
  StopAtPublish(8);
  Run();
  const bool endless = c.conversionMs > 1500;  // still converting at the bound
  int readings = 0;
  for (const SensorSnapshot& snapshot : Snapshots()) {
    const SensorRecord& record = snapshot.records[0];
    if (record.reading.valid) {
      EXPECT_EQ(record.reading.celsius, 23.5f) << "a register the conversion has not written";
      ++readings;
    }
    if (endless && record.facts.state != SensorState::Measuring)
      EXPECT_EQ(record.cells[ColStatus].text, "Преобразование не завершено");
  }
  EXPECT_EQ(readings, endless ? 0 : 7);  // every pass but the start-up publication
  // Where the end cannot be seen, the first pass reads the power-on value and looks again;
  // where it is seen, the wait follows the chip, up to the bound.
  const uint64_t overruns = Snapshots().back().records[0].errors.overruns;
  if (c.power == PowerMode::Parasite || endless) {
    EXPECT_GT(overruns, 0u);
  } else {
    EXPECT_EQ(overruns, 0u);
  }
}

std::vector<SlowConversionCase> SlowConversionCases() {
  std::vector<SlowConversionCase> cases;
  for (uint8_t family : {FamilyDS18S20, FamilyDS18B20}) {
    for (int32_t ms : {900, 1000, 1200}) {
      for (PowerMode power : {PowerMode::External, PowerMode::Parasite})
        cases.push_back({family, ms, power});
    }
  }
  cases.push_back({FamilyDS18B20, 2000, PowerMode::External});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowConversionTest, ::testing::ValuesIn(SlowConversionCases()),
                         [](const ::testing::TestParamInfo<SlowConversionCase>& info) {
                           return std::string(info.param.family == FamilyDS18S20 ? "DS18S20_"
                                                                                 : "DS18B20_") +
                                  std::to_string(info.param.conversionMs) +
                                  (info.param.power == PowerMode::Parasite ? "_parasite"
                                                                           : "_external");
                         });

// A DS18S20 cannot mark its power-on 85.0 °C: where the conversion's end cannot be seen, the
// value counts only when a second look agrees and it lies near the sensor's last reading.
TEST_F(WorkerTest, ADs18s20s85IsTakenOnlyNearItsLastReading) {
  const RomCode rom = AddThermometer(FamilyDS18S20, 1, 84.0, PowerMode::Parasite);
  KnowSensors({rom});
  int passStart = 0;
  onPublish = [&](int published) {
    passStart = workerClock.steps;
    if (published == 3) bus.SetTemperature(rom, 85.0);  // a true 85.0, near 84.0
    if (published == 5) bus.SetTemperature(rom, 20.0);
    if (published == 8) settings.stopRequested.store(1);
  };
  workerClock.onStep = [&](int step) {  // the eighth pass: power lost after the conversion
    if (publishes == 7 && step == passStart + 8) bus.PowerCycle(rom);  // its power-on 85.0
  };
  Run();
  std::vector<std::string> shown;
  for (const SensorSnapshot& snapshot : Snapshots()) {
    shown.push_back(snapshot.records[0].cells[ColTemperature].text + "|" +
                    snapshot.records[0].cells[ColStatus].text);
  }
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[2], "84.0 °C|OK");
  EXPECT_EQ(shown[4], "85.0 °C|OK");
  EXPECT_EQ(shown[6], "20.0 °C|OK");
  EXPECT_EQ(shown[7], "|Нет данных");
}

}  // namespace
