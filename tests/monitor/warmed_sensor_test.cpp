// "Найти датчик…" on the virtual bus in virtual time: the simulator warms the probe in the
// hand, the worker reads the bus every second, the finder is given each merged pass.
#include "monitor/warmed_sensor.h"

#include <gtest/gtest.h>

#include "sim/sim_control.h"
#include "tests/monitor/worker_harness.h"

namespace {

struct Hand {
  int sensor;  // which of the bus's four
  double to;   // what the hand warms it towards
  double tauS;
};

struct FinderCase {
  const char* label;
  std::vector<Hand> hands;
  WarmedSensorFinder::Outcome outcome;
  int found;     // the sensor, with Found
  int longestS;  // the virtual time the search may take
};

void PrintTo(const FinderCase& c, std::ostream* out) {
  *out << c.label;
}

class WarmedSensorTest : public WorkerTest, public ::testing::WithParamInterface<FinderCase> {};

TEST_P(WarmedSensorTest, TheProbeInTheHandIsFoundWithinAMinute) {
  const FinderCase& c = GetParam();
  const double start[] = {21.5, 4.0, -12.25, 21.5};
  std::vector<RomCode> roms;
  for (int i = 0; i < 4; ++i) roms.push_back(AddThermometer(0x28, 0x1000 + i, start[i]));
  SimController sim(bus);
  std::optional<WarmedSensorFinder> finder;
  uint32_t startedMs = 0, decidedMs = 0;
  auto outcome = WarmedSensorFinder::Outcome::Watching;
  onPublish = [&](int) {
    sim.Tick(clock.now() / 1000.0);
    const bool allRead =
        std::all_of(gui.begin(), gui.end(), [](const SensorRecord& r) { return r.reading.valid; });
    if (!finder) {
      if (gui.size() < 4 || !allRead) return;
      // The user asks for the search, then takes the probe.
      startedMs = clock.now();
      finder.emplace(startedMs);
      for (const Hand& hand : c.hands) {
        EXPECT_EQ(sim.Execute("warm " + RomText(roms[hand.sensor]) + " " +
                              std::to_string(start[hand.sensor]) + " " + std::to_string(hand.to) +
                              " " + std::to_string(hand.tauS)),
                  "ok");
      }
      return;
    }
    outcome = finder->Take(gui, clock.now());
    if (outcome == WarmedSensorFinder::Outcome::Watching) return;
    decidedMs = clock.now();
    settings.stopRequested.store(1);
  };
  Run();
  ASSERT_TRUE(finder.has_value()) << "the bus was never read";
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_LE(decidedMs - startedMs, static_cast<uint32_t>(c.longestS * 1000));
  if (c.outcome == WarmedSensorFinder::Outcome::Found) {
    EXPECT_EQ(finder->found(), roms[c.found]);
    EXPECT_GE(finder->rise(), WarmedSensorFinder::LeastRiseCelsius);
  } else {
    EXPECT_GE(decidedMs - startedMs, static_cast<uint32_t>(WarmedSensorFinder::WindowMs));
  }
}

using Outcome = WarmedSensorFinder::Outcome;
const FinderCase Cases[] = {
    {"OneInAWarmHand", {{2, 34.0, 20}}, Outcome::Found, 2, 10},
    {"TheSameReadingAsAnotherAtTheStart", {{3, 34.0, 20}}, Outcome::Found, 3, 10},
    {"ACoolHandWarmsSlowly", {{1, 6.0, 60}}, Outcome::Found, 1, 61},
    {"TheFasterOfTwo", {{0, 34.0, 15}, {1, 9.0, 200}}, Outcome::Found, 0, 10},
    {"NoneTaken", {}, Outcome::NoneWarmed, 0, 62},
    {"TooLittleToTell", {{0, 21.8, 5}}, Outcome::NoneWarmed, 0, 62},
    {"TwoAlike", {{0, 34.0, 20}, {3, 34.0, 22}}, Outcome::NoneWarmed, 0, 62},
};

INSTANTIATE_TEST_SUITE_P(Finder, WarmedSensorTest, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
