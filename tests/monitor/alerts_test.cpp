// Alert episodes on sequences of merged snapshots, with a virtual clock for the spacing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor/alerts.h"
#include "sim/virtual_bus.h"
#include "tests/monitor/sensor_passes.h"

namespace {

class AlertsTest : public ::testing::Test {
 protected:
  AlertsTest() { CheckLimits(settings, 0, 28); }

  // One pass `spacingMs` after the last; a bus failure counts as a failed pass.
  std::vector<AlertNotice> Pass(const SensorList& sensors, uint32_t spacingMs = 1000) {
    clock.SleepMs(static_cast<int32_t>(spacingMs));
    bool busFailure = !sensors.empty();
    for (const SensorRecord& record : sensors)
      busFailure = busFailure && record.cells[ColStatus].text.rfind("Нет ответа", 0) == 0;
    ++(busFailure ? stats.failedPasses : stats.passes);
    return alerts->OnSnapshot(sensors, stats);
  }

  // A new watcher, as at start-up.
  void Restart() {
    alerts = std::make_unique<SensorAlerts>(settings, clock);
    stats = {};
  }

  // One sensor through a pass a letter; "index:summary" of every notice.
  std::vector<std::string> Run(const std::string& passes, uint32_t spacingMs = 1000) {
    std::vector<std::string> told;
    for (size_t i = 0; i < passes.size(); ++i) {
      for (const AlertNotice& notice :
           Pass({Record(Thermometer(1), "Котёл", passes[i])}, spacingMs))
        told.push_back(std::to_string(i) + ":" + notice.summary);
    }
    return told;
  }

  // Several sensors, all seeing the same letter in each pass.
  SensorList Bus(size_t count, char seen) {
    SensorList sensors;
    for (size_t i = 0; i < count; ++i)
      sensors.push_back(
          Record(Thermometer(static_cast<uint8_t>(i + 1)), "Д" + std::to_string(i + 1), seen));
    return sensors;
  }

  Settings settings;
  FakeClock clock{0};
  BusStats stats;
  std::unique_ptr<SensorAlerts> alerts = std::make_unique<SensorAlerts>(settings, clock);
};

TEST_F(AlertsTest, ThreePassesInARowStartAndEndAnEpisode) {
  const struct {
    const char* passes;
    std::vector<std::string> told;
  } cases[] = {
      {"ooohhhhhhooo", {"5:Выход за пределы: Котёл", "11:Снова в норме: Котёл"}},
      {"hhoohhoohhoo", {}},  // flapping within the limits' edge: never three in a row
      {"hhohhh", {"5:Выход за пределы: Котёл"}},
      {"hhfhhh", {"5:Выход за пределы: Котёл"}},  // a different pass starts the count anew
      {"fffooo", {"2:Неисправность: Котёл", "5:Снова в норме: Котёл"}},
      {"nnnoo", {"2:Неисправность: Котёл"}},
      {"rrr", {"2:Неисправность: Котёл"}},
      {"hhhfff", {"2:Выход за пределы: Котёл", "5:Неисправность: Котёл"}},
      {"hhhhhhhhhhhhhhhhhhhh", {"2:Выход за пределы: Котёл"}},  // one alert per episode
  };
  for (const auto& c : cases) {
    Restart();
    // 30 s between passes: the spacing of notices plays no part here.
    EXPECT_EQ(Run(c.passes, 30000), c.told) << c.passes;
  }
}

TEST_F(AlertsTest, NoticesTellTheNameReadingStatusAndLimits) {
  const RomCode rom = Thermometer(1);
  const std::string serial = "\n" + RomText(rom);
  const struct {
    char seen;
    bool thermoControl;
    bool urgent;
    std::string summary;
    std::string body;
  } cases[] = {
      {'h', true, true, "Выход за пределы: Котёл",
       "Температура 29.1 °C\nДопустимо от 0 до 28 °C" + serial},
      {'f', true, true, "Неисправность: Котёл", "Ошибка CRC\nДопустимо от 0 до 28 °C" + serial},
      {'n', false, true, "Неисправность: Котёл", "Не найден" + serial},
      {'r', false, true, "Неисправность: Котёл", "Показание вне диапазона датчика" + serial},
  };
  for (const auto& c : cases) {
    SensorAlerts fresh(settings, clock);
    settings.thermoControl = c.thermoControl;
    std::vector<AlertNotice> notices;
    for (int pass = 0; pass < AlertPasses; ++pass) {
      clock.SleepMs(30000);
      ++stats.passes;
      notices = fresh.OnSnapshot({Record(rom, "Котёл", c.seen)}, stats);
    }
    ASSERT_EQ(notices.size(), 1u) << c.seen;
    EXPECT_EQ(notices[0].summary, c.summary);
    EXPECT_EQ(notices[0].body, c.body);
    EXPECT_EQ(notices[0].urgent, c.urgent);
    for (int pass = 0; pass < AlertPasses; ++pass) {
      clock.SleepMs(30000);
      ++stats.passes;
      notices = fresh.OnSnapshot({Record(rom, "Котёл", 'o')}, stats);
    }
    ASSERT_EQ(notices.size(), 1u) << c.seen;
    EXPECT_EQ(notices[0].summary, "Снова в норме: Котёл");
    EXPECT_EQ(notices[0].body, "Температура 21.5 °C" +
                                   std::string(c.thermoControl ? "\nДопустимо от 0 до 28 °C" : "") +
                                   serial);
    EXPECT_FALSE(notices[0].urgent);
  }
}

TEST_F(AlertsTest, AStateToldTooSoonWaitsForTheEndOfTheSensorsMinute) {
  // Passes a second apart: the alert at pass 2, the recovery at pass 5 comes too soon and
  // is told with the first pass a minute after the alert.
  const std::string passes = "hhh" + std::string(70, 'o');
  EXPECT_EQ(Run(passes),
            (std::vector<std::string>{"2:Выход за пределы: Котёл", "62:Снова в норме: Котёл"}));
}

TEST_F(AlertsTest, AFlappingSensorGetsOneNoticeAMinuteAndEndsTold) {
  std::string passes;
  for (int round = 0; round < 40; ++round) passes += round % 2 ? "ooo" : "hhh";
  passes += std::string(65, 'o');  // then it stays within
  std::vector<uint32_t> toldAt;
  std::string last;
  for (char seen : passes) {
    for (const AlertNotice& notice : Pass({Record(Thermometer(1), "Котёл", seen)})) {
      toldAt.push_back(clock.now());
      last = notice.summary;
    }
  }
  ASSERT_GE(toldAt.size(), 2u);
  for (size_t i = 1; i < toldAt.size(); ++i)
    EXPECT_GE(toldAt[i] - toldAt[i - 1], NoticeSpacingMs) << "notice " << i;
  EXPECT_LE(toldAt.size(), passes.size() * 1000 / NoticeSpacingMs + 1);
  EXPECT_EQ(last, "Снова в норме: Котёл") << "the last notice tells the state it ended in";
}

TEST_F(AlertsTest, ManySensorsChangingInOnePassGiveOneSummary) {
  const struct {
    size_t sensors;
    char seen;
    std::vector<std::string> summaries;
    std::string body;
  } cases[] = {
      {2, 'b', {"Неисправность: Д1", "Неисправность: Д2"}, ""},
      {3, 'f', {"Изменилось состояние 3 датчиков"}, "Неисправны (3): Д1, Д2, Д3 — Ошибка CRC"},
      {5,
       'b',
       {"Изменилось состояние 5 датчиков"},
       "Неисправны (5): Д1, Д2, Д3, Д4, Д5 — Нет ответа от '1-Wire' устройств"},
      {12,
       'h',
       {"Изменилось состояние 12 датчиков"},
       "Вне пределов (12): Д1, Д2, Д3, Д4, Д5, Д6, Д7, Д8, Д9, Д10 и ещё 2"},
      {21,
       'n',
       {"Изменилось состояние 21 датчика"},
       "Неисправны (21): Д1, Д2, Д3, Д4, Д5, Д6, Д7, Д8, Д9, Д10 и ещё 11 — Не найден"},
  };
  for (const auto& c : cases) {
    Restart();
    std::vector<std::string> summaries;
    std::string body;
    for (char seen : std::string(AlertPasses, c.seen) + std::string(AlertPasses, 'o')) {
      clock.SleepMs(30000);
      for (const AlertNotice& notice : Pass(Bus(c.sensors, seen), 30000)) {
        summaries.push_back(notice.summary);
        if (body.empty()) body = notice.body;
      }
    }
    std::vector<std::string> expected = c.summaries;
    if (c.sensors >= SummaryFrom) {
      expected.push_back(c.summaries[0]);  // and one for the recovery
    } else {
      for (size_t i = 1; i <= c.sensors; ++i)
        expected.push_back("Снова в норме: Д" + std::to_string(i));
    }
    EXPECT_EQ(summaries, expected) << c.sensors;
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST_F(AlertsTest, SummaryGroupsFailuresLimitsAndRecoveriesWithTheirOwnTexts) {
  SensorList sensors = Bus(4, 'o');
  for (int pass = 0; pass < AlertPasses; ++pass) {
    sensors[0] = Record(Thermometer(1), "Д1", 'h');
    Pass(sensors, 30000);
  }
  ASSERT_EQ(alerts->StateOf(Thermometer(1)), AlertState::OutOfLimits);
  std::vector<AlertNotice> notices;
  for (int pass = 0; pass < AlertPasses; ++pass) {
    sensors = {Record(Thermometer(1), "Д1", 'o'), Record(Thermometer(2), "Д2", 'f'),
               Record(Thermometer(3), "Д3", 'n'), Record(Thermometer(4), "Д4", 'h')};
    notices = Pass(sensors, 30000);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].urgent);
  EXPECT_EQ(notices[0].body, "Неисправны (2): Д2, Д3\nВне пределов (1): Д4\nСнова в норме (1): Д1")
      << "two different statuses are not named";
}

TEST_F(AlertsTest, OnlyPassesCountAndOnlyThermometersAreWatched) {
  SensorList sensors = {Record(Thermometer(1), "Котёл", 'h')};
  SensorRecord other = Record({0x01, 9, 0, 0, 0, 0, 0, 0x77}, "Ключ", 'f');
  sensors.push_back(other);
  for (int snapshot = 0; snapshot < 5; ++snapshot) {
    ++stats.searches;  // a search reads no thermometer
    EXPECT_TRUE(alerts->OnSnapshot(sensors, stats).empty());
  }
  EXPECT_EQ(alerts->StateOf(Thermometer(1)), AlertState::Normal);
  for (int pass = 0; pass < AlertPasses; ++pass) Pass(sensors);
  EXPECT_EQ(alerts->StateOf(Thermometer(1)), AlertState::OutOfLimits);
  EXPECT_EQ(alerts->StateOf(other.rom), AlertState::Normal);
  const std::vector<SensorAlert> states = alerts->States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].rom, Thermometer(1));
  EXPECT_EQ(states[0].state, AlertState::OutOfLimits);
}

TEST_F(AlertsTest, ASensorRemovedFromTheListIsForgottenAndADuplicateIsNotCountedTwice) {
  SensorList sensors = {Record(Thermometer(1), "Котёл", 'f'), Record(Thermometer(2), "Улица", 'o')};
  for (int pass = 0; pass < AlertPasses; ++pass) Pass(sensors, 30000);
  EXPECT_EQ(alerts->StateOf(Thermometer(1)), AlertState::Failed);
  sensors.erase(sensors.begin());
  Pass(sensors, 30000);
  EXPECT_EQ(alerts->StateOf(Thermometer(1)), AlertState::Normal);
  EXPECT_EQ(alerts->States().size(), 1u);

  // The same RomCode twice: the merge fills the first record, the second shows "Не найден".
  sensors = {Record(Thermometer(2), "Улица", 'o'), Record(Thermometer(2), "Улица", 'n')};
  for (int pass = 0; pass < AlertPasses * 2; ++pass) EXPECT_TRUE(Pass(sensors, 30000).empty());
  EXPECT_EQ(alerts->States().size(), 1u);
}

}  // namespace
