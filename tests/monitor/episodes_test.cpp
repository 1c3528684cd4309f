// The journal's episodes from the worker's passes on the virtual bus, on virtual time: a
// line per episode as it happens, a recovery that names only true readings, a flapping
// sensor summarised with every change counted, the bus down and back in one line each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "monitor/episodes.h"
#include "monitor/sensor_words.h"
#include "sim/virtual_bus.h"
#include "tests/monitor/sensor_passes.h"
#include "worker_harness.h"

namespace {

constexpr uint32_t Second = 1000;

struct Line {
  uint32_t ms;
  bool warning;
  std::string text;
  EpisodeFact episode;
};

class EpisodesTest : public WorkerTest, public EpisodeSink {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    journal.AddSink(*this);
    settings.thermoMin.store(0);
    settings.thermoMax.store(30);
    settings.thermoControl.store(1);
    a = AddThermometer(FamilyDS18B20, 1, 12.5);
    b = AddThermometer(FamilyDS18B20, 2, 21.0);
    KnowSensors({a, b});
    onPublish = [this](int) {
      const SensorSnapshot& snapshot = log.back().snapshot;
      if (snapshot.changes & SnapshotStatsChanged) journal.OnSnapshotMerged(gui, snapshot.stats);
      if (onPass) onPass(clock.now());
    };
  }
  void OnEpisode(const EpisodeFact& episode) override {
    lines.push_back({clock.now(), EpisodeIsWarning(episode.kind), EpisodeText(episode), episode});
  }
  // Runs until virtual time `endMs`, calling act at each publication.
  void RunUntil(uint32_t endMs, std::function<void(uint32_t now)> act) {
    publishLimit = 100000;
    onPass = [this, endMs, act](uint32_t now) {
      act(now);
      if (now >= endMs) settings.stopRequested.store(1);
    };
    Run();
  }
  std::vector<Line> Of(const RomCode& rom) const {
    std::vector<Line> of;
    for (const Line& line : lines)
      if (line.episode.rom == rom) of.push_back(line);
    return of;
  }
  std::vector<EpisodeKind> KindsOf(const RomCode& rom) const {
    std::vector<EpisodeKind> kinds;
    for (const Line& line : Of(rom)) kinds.push_back(line.episode.kind);
    return kinds;
  }
  // Every value a line names is one the sensor really had.
  void ExpectOnlyTrueValues(const RomCode& rom, const std::string& reading) const {
    for (const Line& line : Of(rom)) {
      if (line.episode.celsius) EXPECT_EQ(ReadingText(*line.episode.celsius), reading) << line.text;
    }
  }

  EpisodeJournal journal{settings, workerClock};
  std::function<void(uint32_t now)> onPass;
  std::vector<Line> lines;
  RomCode a{}, b{};
};

TEST_F(EpisodesTest, StartTellsTheSensorsOnTheBusAndAHealthyBusNothingMore) {
  RunUntil(60 * Second, [](uint32_t) {});
  EXPECT_EQ(KindsOf(a), std::vector<EpisodeKind>{EpisodeKind::Appeared});
  EXPECT_EQ(KindsOf(b), std::vector<EpisodeKind>{EpisodeKind::Appeared});
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].warning);
  EXPECT_EQ(lines[0].text, "Датчик на шине: Датчик 1; " + RomText(a));
}

// A 20 s short: each sensor's failure at once with its cause, its recovery as soon as it
// reads again with its true value; never the zeros of the shorted line.
TEST_F(EpisodesTest, TwentySecondShortIsOneFailureAndOneRecoveryEachWithTrueValues) {
  uint32_t shortAt = 0, endAt = 0;
  RunUntil(60 * Second, [&](uint32_t now) {
    if (shortAt == 0 && now >= 10 * Second) {
      bus.SetLineFault(LineFault::Shorted);
      shortAt = now;
    }
    if (shortAt != 0 && endAt == 0 && now >= shortAt + 20 * Second) {
      bus.SetLineFault(LineFault::None);
      endAt = now;
    }
  });
  ASSERT_NE(endAt, 0u);
  for (const RomCode& rom : {a, b}) {
    SCOPED_TRACE(RomText(rom));
    EXPECT_EQ(KindsOf(rom), (std::vector<EpisodeKind>{EpisodeKind::Appeared, EpisodeKind::Failed,
                                                      EpisodeKind::Recovered}));
    const std::vector<Line> of = Of(rom);
    ASSERT_EQ(of.size(), 3u);
    EXPECT_TRUE(of[1].warning);
    EXPECT_EQ(of[1].episode.cause, "Ошибка обмена данными");
    EXPECT_LE(of[1].ms - shortAt, 2 * Second) << "told as it happens";
    EXPECT_FALSE(of[2].warning);
    EXPECT_LE(of[2].ms - endAt, 2 * Second);
    ASSERT_TRUE(of[2].episode.celsius.has_value());
  }
  EXPECT_EQ(Of(a)[2].text, "Снова в норме: Датчик 1 — 12.5 °C; " + RomText(a));
  ExpectOnlyTrueValues(a, "12.5 °C");
  ExpectOnlyTrueValues(b, "21.0 °C");
}

// A sensor away for 20 s while the other answers: it fails with no answer at once, may be
// dropped by a search and found again, and is back within seconds of its return.
TEST_F(EpisodesTest, TwentySecondAbsenceIsToldWhenItHappensAndWhenItEnds) {
  uint32_t awayAt = 0, backAt = 0;
  RunUntil(90 * Second, [&](uint32_t now) {
    if (awayAt == 0 && now >= 10 * Second) {
      bus.SetAbsent(a, true);
      awayAt = now;
    }
    if (awayAt != 0 && backAt == 0 && now >= awayAt + 20 * Second) {
      bus.SetAbsent(a, false);
      backAt = now;
    }
  });
  ASSERT_NE(backAt, 0u);
  const std::vector<Line> of = Of(a);
  ASSERT_GE(of.size(), 3u);
  EXPECT_EQ(of[1].episode.kind, EpisodeKind::Failed);
  EXPECT_EQ(of[1].episode.cause, "Нет ответа");
  EXPECT_LE(of[1].ms - awayAt, 2 * Second);
  const Line& last = of.back();
  EXPECT_FALSE(last.warning);
  EXPECT_TRUE(last.episode.kind == EpisodeKind::Recovered ||
              last.episode.kind == EpisodeKind::Appeared)
      << last.text;
  EXPECT_GE(last.ms, backAt);
  EXPECT_LE(last.ms - backAt, 12 * Second);
  for (const Line& line : of) EXPECT_LE(line.ms, backAt + 12 * Second) << line.text;
  ExpectOnlyTrueValues(a, "12.5 °C");
  EXPECT_EQ(KindsOf(b), std::vector<EpisodeKind>{EpisodeKind::Appeared});
}

// Out of the limits and back, each at the pass that saw it, with the reading and the limits.
TEST_F(EpisodesTest, LimitsCrossedAndRegainedAtThePassThatSawIt) {
  uint32_t hotAt = 0, coolAt = 0;
  RunUntil(30 * Second, [&](uint32_t now) {
    if (hotAt == 0 && now >= 5 * Second) {
      bus.SetTemperature(b, 35.0);
      hotAt = now;
    }
    if (hotAt != 0 && coolAt == 0 && now >= hotAt + 10 * Second) {
      bus.SetTemperature(b, 24.0);
      coolAt = now;
    }
  });
  const std::vector<Line> of = Of(b);
  ASSERT_EQ(of.size(), 3u);
  EXPECT_EQ(of[1].text,
            "Выход за пределы: Датчик 2 — 35.0 °C, допустимо от 0 до 30 °C; " + RomText(b));
  EXPECT_TRUE(of[1].warning);
  EXPECT_LE(of[1].ms - hotAt, 2 * Second);
  EXPECT_EQ(of[2].text,
            "Снова в пределах: Датчик 2 — 24.0 °C, допустимо от 0 до 30 °C; " + RomText(b));
  EXPECT_FALSE(of[2].warning);
  EXPECT_LE(of[2].ms - coolAt, 2 * Second);
}

// A scratchpad damaged every other pass for three minutes: the first changes on lines of
// their own, then one summary a minute; every change is counted, none is lost.
TEST_F(EpisodesTest, FlappingSensorIsSummarisedWithEveryChangeCounted) {
  int toggles = 0;
  bool damaged = false;
  uint64_t lastPass = 0;
  RunUntil(5 * 60 * Second, [&](uint32_t now) {
    const uint64_t passes = log.back().snapshot.stats.passes;
    if (now < 10 * Second || now >= 3 * 60 * Second + 10 * Second || passes == lastPass) return;
    lastPass = passes;
    damaged = !damaged;
    bus.SetScratchpadCrcDamaged(a, damaged);
    ++toggles;
  });
  if (damaged) ++toggles;  // the last one was never undone: it shows as no change
  std::vector<Line> of = Of(a);
  ASSERT_FALSE(of.empty());
  of.erase(of.begin());  // Appeared
  int told = 0, summaries = 0;
  for (const Line& line : of) {
    if (line.episode.kind == EpisodeKind::Unsteady) {
      ++summaries;
      told += line.episode.changes;
      EXPECT_TRUE(line.warning);
    } else {
      ++told;
    }
  }
  EXPECT_GE(toggles, 100);
  EXPECT_EQ(told, toggles - (damaged ? 1 : 0)) << "every change counted";
  EXPECT_GE(summaries, 3);
  EXPECT_LE(of.size(), static_cast<size_t>(UnsteadyFrom + 5)) << "summarised, not a line each";
  ExpectOnlyTrueValues(a, "12.5 °C");
}

// The adapter gone for 20 s: the bus down and back, a line each; the sensors, the same
// before and after, say nothing of the failed passes or the search on the dead line.
TEST_F(EpisodesTest, BusDownAndBackAreOneLineEach) {
  uint32_t downAt = 0, upAt = 0;
  RunUntil(80 * Second, [&](uint32_t now) {
    if (downAt == 0 && now >= 10 * Second) {
      bus.SetLineFault(LineFault::NoEcho);
      downAt = now;
    }
    if (downAt != 0 && upAt == 0 && now >= downAt + 20 * Second) {
      bus.SetLineFault(LineFault::None);
      upAt = now;
    }
  });
  std::vector<Line> bus;
  for (const Line& line : lines)
    if (line.episode.rom == RomCode{}) bus.push_back(line);
  ASSERT_EQ(bus.size(), 2u);
  EXPECT_EQ(bus[0].text, "Шина не отвечает: Ошибка обмена данными");
  EXPECT_TRUE(bus[0].warning);
  EXPECT_LE(bus[0].ms - downAt, 2 * Second);
  EXPECT_EQ(bus[1].text, "Шина снова отвечает: Найдено 2 '1-Wire' устройства.");
  EXPECT_FALSE(bus[1].warning);
  EXPECT_LE(bus[1].ms - upAt, 15 * Second);
  EXPECT_EQ(KindsOf(a), std::vector<EpisodeKind>{EpisodeKind::Appeared});
  EXPECT_EQ(KindsOf(b), std::vector<EpisodeKind>{EpisodeKind::Appeared});
}

// Two buses merged into one list, each with its own figures: one bus down is its own
// episode, named; its sensor keeps what it was while the other bus's sensor is followed on.
TEST(EpisodesOfSeveralBuses, EachBusGoesDownAndComesBackOnItsOwn) {
  struct Told {
    EpisodeKind kind;
    int32_t bus;  // of a bus line, else 0
    char sensor;  // 'A' on the first bus, 'B' on the second, '-' for a bus line
    bool operator==(const Told&) const = default;
  };
  struct Sink : EpisodeSink {
    void OnEpisode(const EpisodeFact& e) override {
      const char sensor = e.rom == RomCode{} ? '-' : e.rom == Thermometer(1) ? 'A' : 'B';
      told.push_back({e.kind, e.bus, sensor});
      texts.push_back(EpisodeText(e));
    }
    std::vector<Told> told;
    std::vector<std::string> texts;
  } sink;
  Settings settings;
  CheckLimits(settings, 0, 28);
  FakeClock clock{0};
  EpisodeJournal journal(settings, clock);
  journal.AddSink(sink);
  EachBusStats each = {{0, {}}, {1, {}}};
  // Each step: what A (first bus) and B (second) show; 'b' is a failed pass of that bus,
  // '.' no pass of it this time.
  const struct {
    const char* passes;
    std::vector<Told> told;
  } steps[] = {
      {"oo", {{EpisodeKind::Appeared, 0, 'A'}, {EpisodeKind::Appeared, 0, 'B'}}},
      {"ob", {{EpisodeKind::BusDown, 2, '-'}}},
      {"hb", {{EpisodeKind::OutOfLimits, 0, 'A'}}},  // the first bus is still followed
      {".b", {}},                                    // the same failure: no new line
      {"h.", {}},
      {"ho", {{EpisodeKind::BusBack, 2, '-'}}},  // B was within before and is within now
      {"bo", {{EpisodeKind::BusDown, 1, '-'}}},
      {"oo", {{EpisodeKind::BusBack, 1, '-'}, {EpisodeKind::BackInLimits, 0, 'A'}}},
  };
  for (const auto& step : steps) {
    SensorList list;
    for (uint8_t bus = 0; bus < 2; ++bus) {
      const char seen = step.passes[bus];
      if (seen == '.') continue;
      ++(seen == 'b' ? each[bus].second.failedPasses : each[bus].second.passes);
      if (seen == 'b') each[bus].second.passError = MasterError::NoResponse;
    }
    for (uint8_t bus = 0; bus < 2; ++bus) {
      const char seen = step.passes[bus] == '.' ? 'o' : step.passes[bus];
      SensorRecord& record =
          list.emplace_back(Record(Thermometer(bus + 1), bus == 0 ? "Кухня" : "Улица", seen));
      record.bus = bus;
    }
    // A bus with no pass this time shows what it showed last.
    if (step.passes[0] == '.') list[0] = Record(Thermometer(1), "Кухня", 'h');
    sink.told.clear();
    BusStats sum;
    for (const auto& [number, stats] : each) {
      sum.passes += stats.passes;
      sum.failedPasses += stats.failedPasses;
    }
    journal.OnBusesMerged(list, sum, each);
    EXPECT_EQ(sink.told.size(), step.told.size()) << step.passes;
    EXPECT_TRUE(sink.told == step.told) << step.passes;
    clock.SleepMs(1000);
  }
  EXPECT_NE(
      std::find_if(sink.texts.begin(), sink.texts.end(),
                   [](const std::string& t) { return t.rfind("Шина 2 не отвечает: ", 0) == 0; }),
      sink.texts.end());
  EXPECT_NE(std::find(sink.texts.begin(), sink.texts.end(),
                      "Шина 2 снова отвечает: Найдено 1 '1-Wire' устройство."),
            sink.texts.end())
      << "the sensors of that bus only";
}

}  // namespace
