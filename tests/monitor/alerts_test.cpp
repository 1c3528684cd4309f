// Alert episodes on sequences of merged snapshots, with a virtual clock for the spacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/alerts.h"
#include "monitor/monitor.h"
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
      busFailure = busFailure && record.facts.state == SensorState::BusDown;
    ++(busFailure ? stats.failedPasses : stats.passes);
    SensorList merged = sensors;
    NotePass(merged, 0, stats);  // as the merge of the bus's figures stamps them
    return alerts->OnSnapshot(merged, stats);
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

// Passes 30 s apart: the body of a failure says how long ago the last true reading was, that
// of a reading out of its limits the limits it is judged by and for how long it is out.
TEST_F(AlertsTest, NoticesTellWhatIsWrongWithTheirOwnUrgencyAndExpiry) {
  const RomCode rom = Thermometer(1);
  const std::string serial = "\n" + RomText(rom);
  const struct {
    const char* passes;  // the last notice of these is the one looked at
    std::optional<OwnLimits> own;
    bool thermoControl;
    std::string summary;
    std::string body;
    bool urgent, critical;
    NoticeExpiry expiry;
  } cases[] = {
      {"hhh", std::nullopt, true, "Выход за пределы: Котёл",
       "Температура 29.1 °C\nДопустимо от 0 до 28 °C\nВне пределов уже 1 мин" + serial, true, false,
       NoticeExpiry::ServiceDefault},
      {"ooohhh", OwnLimits{-305, 280}, true, "Выход за пределы: Котёл",
       "Температура 29.1 °C\nДопустимо от -30.5 до 28.0 °C\nВне пределов уже 1 мин" + serial, true,
       false, NoticeExpiry::ServiceDefault},
      {"fff", std::nullopt, true, "Неисправность: Котёл",
       "Ошибка CRC\nПоказаний ещё не было" + serial, true, true, NoticeExpiry::ServiceDefault},
      {"ooooofff", std::nullopt, true, "Неисправность: Котёл",
       "Ошибка CRC\nПоследнее показание 1 мин назад" + serial, true, true,
       NoticeExpiry::ServiceDefault},
      {"ooonnn", std::nullopt, false, "Неисправность: Котёл",
       "Не найден\nПоследнее показание 1 мин назад" + serial, true, true,
       NoticeExpiry::ServiceDefault},
      {"rrr", std::nullopt, false, "Неисправность: Котёл",
       "Показание вне диапазона датчика\nПоказаний ещё не было" + serial, true, true,
       NoticeExpiry::ServiceDefault},
      {"hhhooo", OwnLimits{20, 80}, true, "Снова в норме: Котёл",
       "Температура 21.5 °C\nДопустимо от 2.0 до 8.0 °C" + serial, false, false,
       NoticeExpiry::Short},
      {"fffooo", std::nullopt, false, "Снова в норме: Котёл", "Температура 21.5 °C" + serial, false,
       false, NoticeExpiry::Short},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passes);
    Restart();
    settings.thermoControl = c.thermoControl;
    std::vector<AlertNotice> told;
    for (char seen : std::string(c.passes)) {
      SensorRecord record = Record(rom, "Котёл", seen);
      record.ownLimits = c.own;
      for (const AlertNotice& notice : Pass({record}, 30000)) told.push_back(notice);
    }
    ASSERT_FALSE(told.empty());
    const AlertNotice& notice = told.back();
    EXPECT_EQ(notice.summary, c.summary);
    EXPECT_EQ(notice.body, c.body);
    EXPECT_EQ(notice.urgent, c.urgent);
    EXPECT_EQ(notice.critical, c.critical);
    EXPECT_EQ(notice.expiry, c.expiry);
    EXPECT_EQ(notice.sensors, std::vector<RomCode>{rom});
  }
}

// A sensor that stays out of its limits is told once more, critical, ten minutes after its
// alert; then nothing until it is back.
TEST_F(AlertsTest, ASensorStillOutAfterTenMinutesIsToldAgainCriticalOnce) {
  std::vector<std::string> told;
  std::string passes = std::string(3 + 25 * 2, 'h') + "ooo";  // passes 30 s apart
  for (size_t i = 0; i < passes.size(); ++i) {
    for (const AlertNotice& notice : Pass({Record(Thermometer(1), "Котёл", passes[i])}, 30000)) {
      told.push_back(std::to_string(i) + (notice.critical ? " critical " : " ") + notice.summary);
      if (notice.critical) {
        EXPECT_NE(notice.body.find("Вне пределов уже 11 мин"), std::string::npos) << notice.body;
      }
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"2 Выход за пределы: Котёл",
                                            "22 critical Выход за пределы: Котёл",
                                            "55 Снова в норме: Котёл"}));
}

// A summary names every sensor whose state changed in its pass: also those in an episode
// already (out of the limits, or failed for another cause) and those whose last notice was
// less than a minute ago. Later, a new cause alone tells nothing.
TEST_F(AlertsTest, ASummaryNamesEverySensorThatChangedInItsPass) {
  for (const char* before : {"hh", "hf", "ff"}) {
    SCOPED_TRACE(before);
    Restart();
    SensorList sensors = Bus(5, 'o');
    for (int pass = 0; pass < AlertPasses; ++pass) {
      sensors[0] = Record(Thermometer(1), "Д1", before[0]);
      sensors[1] = Record(Thermometer(2), "Д2", before[1]);
      Pass(sensors, 30000);
    }
    ASSERT_NE(alerts->StateOf(Thermometer(2)), AlertState::Normal);
    std::vector<AlertNotice> told;
    for (int pass = 0; pass < AlertPasses; ++pass) {
      for (const AlertNotice& notice : Pass(Bus(5, 'b'), 1000)) told.push_back(notice);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].summary, "Изменилось состояние 5 датчиков");
    EXPECT_EQ(told[0].body,
              "Неисправны (5): Д1, Д2, Д3, Д4, Д5 — Нет ответа от '1-Wire' устройств");
    EXPECT_TRUE(told[0].critical);
    EXPECT_EQ(told[0].sensors.size(), 5u);
    EXPECT_EQ(told[0].sensors.front(), Thermometer(1));
    for (int pass = 0; pass < 2 * AlertPasses; ++pass)
      EXPECT_TRUE(Pass(Bus(5, 'n'), 30000).empty()) << "the search found none of them";
  }
}

// A sensor with its notices off is followed, but never told of, alone or in a summary.
TEST_F(AlertsTest, ASensorWithNoticesOffIsFollowedButNotTold) {
  std::vector<std::string> summaries;
  for (char seen : std::string(AlertPasses, 'f') + std::string(AlertPasses, 'o')) {
    SensorList sensors = Bus(3, seen);
    sensors[1].notify = false;
    for (const AlertNotice& notice : Pass(sensors, 30000)) {
      summaries.push_back(notice.summary);
      EXPECT_EQ(std::count(notice.sensors.begin(), notice.sensors.end(), Thermometer(2)), 0);
    }
    if (seen == 'f' && summaries.size() == 2) {
      EXPECT_EQ(alerts->StateOf(Thermometer(2)), AlertState::Failed);
    }
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"Неисправность: Д1", "Неисправность: Д3",
                                                 "Снова в норме: Д1", "Снова в норме: Д3"}));
}

// Passes a second apart: the alert at pass 2, its recovery at once at pass 5 (it takes the
// alert's place), the next alert at pass 8 only with the first pass a minute after the
// recovery.
TEST_F(AlertsTest, ARecoveryGoesAtOnceAndAnAlertWaitsForTheSensorsMinute) {
  const std::string passes = "hhhooo" + std::string(70, 'h');
  EXPECT_EQ(Run(passes),
            (std::vector<std::string>{"2:Выход за пределы: Котёл", "5:Снова в норме: Котёл",
                                      "65:Выход за пределы: Котёл"}));
}

TEST_F(AlertsTest, AFlappingSensorGetsOneAlertAMinuteAndEndsTold) {
  std::string passes;
  for (int round = 0; round < 40; ++round) passes += round % 2 ? "ooo" : "hhh";
  passes += std::string(65, 'o');  // then it stays within
  std::vector<uint32_t> alertsAt;
  size_t notices = 0;
  std::string last;
  for (char seen : passes) {
    for (const AlertNotice& notice : Pass({Record(Thermometer(1), "Котёл", seen)})) {
      if (notice.urgent) alertsAt.push_back(clock.now());
      ++notices;
      last = notice.summary;
    }
  }
  ASSERT_GE(alertsAt.size(), 2u);
  for (size_t i = 1; i < alertsAt.size(); ++i)
    EXPECT_GE(alertsAt[i] - alertsAt[i - 1], NoticeSpacingMs) << "alert " << i;
  EXPECT_LE(notices, 2 * alertsAt.size()) << "a recovery for each alert at most";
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

// Two buses at their own paces: a sensor's episode counts its own bus's passes, so a fast
// bus's passes neither hurry a slow bus's sensor into an alert nor out of it.
TEST_F(AlertsTest, EachBusCountsItsOwnPasses) {
  SensorList sensors = {Record(Thermometer(1), "Кухня", 'o'), Record(Thermometer(2), "Двор", 'h')};
  sensors[1].bus = 1;
  BusStats fast, slow;
  const auto passOf = [&](uint8_t bus) {
    clock.SleepMs(1000);
    BusStats& own = bus == 0 ? fast : slow;
    ++own.passes;
    ++stats.passes;  // the figures of all buses added up, as the merge hands them on
    NotePass(sensors, bus, own);
    return alerts->OnSnapshot(sensors, stats);
  };
  passOf(1);
  for (int pass = 0; pass < 3 * AlertPasses; ++pass) passOf(0);
  EXPECT_EQ(alerts->StateOf(Thermometer(2)), AlertState::Normal)
      << "one pass of its bus out of its limits";
  passOf(1);
  EXPECT_EQ(alerts->StateOf(Thermometer(2)), AlertState::Normal);
  const std::vector<AlertNotice> third = passOf(1);
  EXPECT_EQ(alerts->StateOf(Thermometer(2)), AlertState::OutOfLimits);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].summary, "Выход за пределы: Двор");
  // Back within: the fast bus's passes do not end the slow bus's episode either.
  sensors[1] = Record(Thermometer(2), "Двор", 'o');
  sensors[1].bus = 1;
  passOf(1);
  for (int pass = 0; pass < 3 * AlertPasses; ++pass) passOf(0);
  EXPECT_EQ(alerts->StateOf(Thermometer(2)), AlertState::OutOfLimits);
  passOf(1);
  passOf(1);
  EXPECT_EQ(alerts->StateOf(Thermometer(2)), AlertState::Normal);
  EXPECT_EQ(alerts->StateOf(Thermometer(1)), AlertState::Normal);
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

namespace {

AlertNotice Told(std::vector<RomCode> sensors, std::vector<RomCode> inEpisode,
                 bool isSummary = false) {
  AlertNotice notice;
  notice.sensors = std::move(sensors);
  notice.inEpisode = std::move(inEpisode);
  notice.isSummary = isSummary;
  return notice;
}

// The place a notice takes: the one notice that tells only of sensors it names.
TEST(NoticeSlots, ANoticeTakesThePlaceOfNoticesOfItsSensorsOnly) {
  const RomCode a = Thermometer(1), b = Thermometer(2), c = Thermometer(3);
  NoticeSlots slots;
  EXPECT_EQ(slots.PlanFor(Told({a}, {a})).replaces, 0u) << "nothing shown yet";
  slots.Shown(Told({a}, {a}), 7);
  slots.Shown(Told({b}, {b}), 8);
  NoticeSlots::Plan plan = slots.PlanFor(Told({a, b, c}, {a, b, c}, true));
  EXPECT_EQ(plan.replaces, 7u);
  EXPECT_EQ(plan.closes, std::vector<uint32_t>{8});
  EXPECT_TRUE(slots.Shown(Told({a, b, c}, {a, b, c}, true), 7).empty());
  EXPECT_EQ(slots.PlanFor(Told({b}, {})).replaces, 0u) << "the summary stays for a and c";
  EXPECT_TRUE(slots.Shown(Told({b}, {}), 9).empty());
  EXPECT_TRUE(slots.Shown(Told({a}, {}), 10).empty());
  plan = slots.PlanFor(Told({c}, {}));
  EXPECT_EQ(plan.replaces, 7u) << "c alone holds the summary now";
  EXPECT_TRUE(plan.closes.empty());
}

// A summary takes the place of the last summary, whoever it names; a notice whose episodes
// all have later notices is closed; at the end every notice on show is closed.
TEST(NoticeSlots, SummariesReplaceSummariesAndNoticesOfEndedEpisodesClose) {
  const RomCode a = Thermometer(1), b = Thermometer(2), c = Thermometer(3), d = Thermometer(4);
  NoticeSlots slots;
  slots.Shown(Told({a, b, c, d}, {a, b, c, d}, true), 5);  // the adapter unplugged
  const AlertNotice back = Told({a, b, c}, {}, true);      // plugged in: d still fails
  EXPECT_EQ(slots.PlanFor(back).replaces, 5u);
  EXPECT_TRUE(slots.Shown(back, 5).empty());
  slots.Shown(Told({d}, {d}), 6);
  EXPECT_EQ(slots.Shown(Told({a, b, c}, {a, b}, true), 7), std::vector<uint32_t>{5})
      << "another failure of three: the recoveries' summary is nobody's latest";
  EXPECT_EQ(slots.PlanFor(Told({a}, {})).replaces, 0u) << "the summary still tells of b";
  EXPECT_TRUE(slots.Shown(Told({a}, {}), 8).empty());
  EXPECT_EQ(slots.PlanFor(Told({b}, {})).replaces, 0u);
  EXPECT_EQ(slots.Shown(Told({b}, {}), 9), std::vector<uint32_t>{7})
      << "b's recovery shown: the summary tells of no open episode";
  EXPECT_EQ(slots.PlanFor(Told({d}, {})).replaces, 6u);
  std::vector<uint32_t> all = slots.TakeAll();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<uint32_t>{6, 8, 9}));
  EXPECT_TRUE(slots.TakeAll().empty());
}

}  // namespace
