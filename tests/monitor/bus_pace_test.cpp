// The pass at the bus's own pace and the searches between passes, on the in-process virtual
// bus with virtual time: the conversion's end polled only where every thermometer can tell
// it and never read early, and a search a device per gap between passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/search_schedule.h"
#include "onewire/serial_master.h"
#include "worker_harness.h"

namespace {

constexpr uint32_t Minute = 60 * 1000;

struct Thermometer {
  int32_t conversionMs;
  PowerMode power;
};

struct PaceCase {
  const char* name;
  std::vector<Thermometer> thermometers;
  uint32_t atLeastMs;  // the pass, from Convert T to the last read
  uint32_t atMostMs;
  uint32_t waitAtLeastMs;  // from Convert T on the wire to the first Match ROM
};

const Thermometer Genuine{SimGenuineConversionMs, PowerMode::External};
const Thermometer Slow{SimSlowCloneConversionMs, PowerMode::External};
const Thermometer Fast{SimFastCloneConversionMs, PowerMode::External};
const Thermometer FastParasite{SimFastCloneConversionMs, PowerMode::Parasite};

// The reads and the poll's steps cost some virtual milliseconds (the clock moves on a
// millisecond at every look): the margins allow for them, far below the fixed wait's 800.
const PaceCase PaceCases[] = {
    {"GenuineChips", {Genuine, Genuine, Genuine}, 600, 600 + 60, 600},
    {"SlowCloneAmongFastOnes", {Fast, Slow, Fast}, 700, 700 + 60, 700},
    {"FastClones", {Fast, Fast}, 30, 30 + 60, 30},
    {"AnyParasiteWaitsTheWholeTime", {Fast, FastParasite}, 800, 800 + 60, 800},
};

class ConversionPace : public WorkerTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(ConversionPace, EndPolledOnlyWhereEverySensorTellsItAndNeverReadEarly) {
  const PaceCase& c = GetParam();
  std::vector<RomCode> roms;
  for (const Thermometer& t : c.thermometers) {
    const RomCode rom = MakeRom(FamilyDS18B20, roms.size() + 1);
    bus.AddDevice(DeviceSetup{rom, 20.0 + roms.size(), t.power, false, false, t.conversionMs});
    roms.push_back(rom);
  }
  bus.AddDevice(DeviceSetup{MakeRom(0x01, 99)});  // no thermometer: it has no say
  roms.push_back(MakeRom(0x01, 99));
  KnowSensors(roms);
  // On the bus's own clock: when Convert T went out, and the shortest wait before a select.
  uint32_t convertAt = 0, shortestWait = UINT32_MAX;
  bus.SetTraceSink([&](const std::string& line) {
    if (line == "Convert T") convertAt = clock.now();
    if (line.rfind("Match ROM", 0) == 0 && convertAt != 0) {
      shortestWait = std::min(shortestWait, clock.now() - convertAt);
      convertAt = 0;
    }
  });
  onPublish = [&](int published) {
    if (published == 2) {  // new values: a read before the end would give the last ones
      for (size_t i = 0; i < c.thermometers.size(); ++i) bus.SetTemperature(roms[i], 30.0 + i);
    }
    if (published == 3) settings.stopRequested.store(1);
  };
  Run();
  bus.SetTraceSink(nullptr);
  ASSERT_NE(shortestWait, UINT32_MAX) << "no Convert T followed by a select was seen";
  EXPECT_GE(shortestWait, c.waitAtLeastMs);
  const std::vector<SensorSnapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 3u);
  for (size_t pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const SensorSnapshot& s = snapshots[pass];
    EXPECT_GE(s.stats.lastPassMs, c.atLeastMs);
    EXPECT_LE(s.stats.lastPassMs, c.atMostMs);
    for (size_t i = 0; i < c.thermometers.size(); ++i) {
      // The first pass reads the power-on value if it reads early, the second the old one.
      const double expected = (pass == 1 ? 20.0 : 30.0) + i;
      EXPECT_EQ(s.records[i].cells[ColStatus].text, "OK") << i;
      EXPECT_TRUE(s.records[i].reading.valid) << i;
      EXPECT_EQ(s.records[i].reading.celsius, static_cast<float>(expected)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, ConversionPace, ::testing::ValuesIn(PaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The walk of the whole bus between passes: which gap holds which search step.
class StepwiseSearchTest : public WorkerTest {
 protected:
  // Counts Search ROM commands on the wire per gap between two publications.
  void WatchSearchSteps() {
    bus.SetTraceSink([this](const std::string& line) {
      if (line.rfind("Search ROM", 0) == 0) ++stepsSincePublish;
    });
    onPublish = [this](int) {
      stepsPerGap.push_back(stepsSincePublish);
      stepsSincePublish = 0;
      if (onPass) onPass();
    };
  }
  void TearDown() override {
    bus.SetTraceSink(nullptr);
    WorkerTest::TearDown();
  }
  // The gaps with a step, counted from the first such gap to the last.
  int GapsOfTheWalk() const {
    const auto first =
        std::find_if(stepsPerGap.begin(), stepsPerGap.end(), [](int n) { return n; });
    const auto last =
        std::find_if(stepsPerGap.rbegin(), stepsPerGap.rend(), [](int n) { return n; });
    if (first == stepsPerGap.end()) return 0;
    return static_cast<int>((stepsPerGap.rend() - last) - (first - stepsPerGap.begin()));
  }
  std::vector<RomCode> Thermometers(int count) {
    std::vector<RomCode> roms;
    for (int i = 1; i <= count; ++i) roms.push_back(AddThermometer(FamilyDS18B20, i, 20.0));
    return roms;
  }
  bool Measured(const RomCode& rom) const {
    const std::vector<SensorSnapshot> snapshots = Snapshots();
    for (const SensorRecord& record : gui)
      if (record.rom == rom) return record.present != 0;
    return false;
  }

  int stepsSincePublish = 0;
  std::vector<int> stepsPerGap;  // steps before each publication
  std::function<void()> onPass;
};

TEST_F(StepwiseSearchTest, RoutineSearchTakesOneDevicePerGapAndAsManyGapsAsDevices) {
  settings.interval.store(10);
  const std::vector<RomCode> roms = Thermometers(7);
  KnowSensors(roms);
  WatchSearchSteps();
  onPass = [this] {  // the start-up walk ends after 70 s, the next begins 30 s later
    if (clock.now() >= 90 * 1000) settings.stopRequested.store(1);
  };
  Run();
  for (size_t k = 0; k < stepsPerGap.size(); ++k) EXPECT_LE(stepsPerGap[k], 1) << "gap " << k;
  EXPECT_EQ(GapsOfTheWalk(), 7);
  EXPECT_GT(stepsPerGap.at(1), 0) << "the walk begins in the first gap";
  const SensorSnapshot last = Snapshots().back();
  EXPECT_EQ(last.stats.searches, 1u);
  EXPECT_EQ(last.stats.failedPasses, 0u);
  EXPECT_EQ(last.records.size(), 7u);
  for (const WorkerEvent& event : log) EXPECT_TRUE(event.isSnapshot) << event.searchText;
}

// A device plugged in while the walk goes on is taken as soon as the walk finds it; one that
// leaves makes that walk uncertain, and a follow-up within a minute drops it.
TEST_F(StepwiseSearchTest, DevicesAddedOrRemovedMidSearchAreHandled) {
  settings.interval.store(10);
  const std::vector<RomCode> roms = Thermometers(6);
  KnowSensors(roms);
  // The last in the walk's order leaves, and one sorting after every other one comes.
  const RomCode leaving = MakeRom(FamilyDS18B20, 5);  // serials 1..6: 0 branches first
  const RomCode added = MakeRom(FamilyDS18B20, 0xFF);
  WatchSearchSteps();
  bool changed = false;
  uint32_t droppedAt = 0;
  onPass = [&] {
    const int steps =
        std::count_if(stepsPerGap.begin(), stepsPerGap.end(), [](int n) { return n; });
    if (!changed && steps == 2) {
      bus.RemoveDevice(leaving);
      bus.AddDevice(DeviceSetup{added, 7.5});
      changed = true;
    }
    const std::vector<RomCode> shown = [&] {
      std::vector<RomCode> r;
      for (const SensorRecord& record : log.back().snapshot.records) r.push_back(record.rom);
      return r;
    }();
    if (changed && droppedAt == 0 && (log.back().snapshot.changes & SnapshotRecordsChanged) &&
        std::find(shown.begin(), shown.end(), leaving) == shown.end())
      droppedAt = clock.now();
    if (clock.now() >= 14 * Minute) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_TRUE(changed);
  for (size_t k = 0; k < stepsPerGap.size(); ++k) EXPECT_LE(stepsPerGap[k], 1) << "gap " << k;
  ASSERT_NE(droppedAt, 0u) << "the device that left was never dropped";
  EXPECT_LE(droppedAt, 10 * Minute + 2 * Minute);
  EXPECT_TRUE(Measured(added));
  EXPECT_FALSE(Measured(leaving));
  EXPECT_EQ(gui.back().rom, added);
  EXPECT_EQ(gui.back().cells[ColName].text, "Новый");
}

// A whole search asked for on the same port keeps the known sensors read: a device of the
// search in each gap, passes that read every sensor in between, and the list settled and
// said at the end.
TEST_F(StepwiseSearchTest, RescanReadsTheKnownSensorsBetweenTheStepsOfItsSearch) {
  settings.interval.store(10);
  const std::vector<RomCode> roms = Thermometers(6);
  KnowSensors(roms);
  const RomCode added = MakeRom(FamilyDS18B20, 0x77);
  WatchSearchSteps();
  bool asked = false;
  int readDuring = 0;  // passes between the search's start and end that read all six
  bool searching = false;
  onSearchText = [&](const std::string& text) {
    if (text == "Поиск '1-Wire' устройств...") searching = true;
    if (text.rfind("Найдено", 0) == 0) searching = false;
  };
  onPass = [&] {
    const SensorSnapshot& last = log.back().snapshot;
    const auto ok = std::count_if(last.records.begin(), last.records.end(),
                                  [](const SensorRecord& r) { return r.reading.valid; });
    if (searching && ok >= 6) ++readDuring;
    if (!asked && last.stats.passes == 12) {  // after the start-up walk
      bus.AddDevice(DeviceSetup{added, 5.5});
      settings.rescanRequested.store(1, std::memory_order_release);
      asked = true;
    }
    if (clock.now() >= 6 * Minute) settings.stopRequested.store(1);
  };
  Run();
  ASSERT_TRUE(asked);
  for (size_t k = 0; k < stepsPerGap.size(); ++k) EXPECT_LE(stepsPerGap[k], 1) << "gap " << k;
  EXPECT_GE(readDuring, 5) << "the known sensors were not read while the search ran";
  const WorkerEvent& found = FirstSearchText("Найдено 7 '1-Wire' устройств.");
  EXPECT_GT(found.ms, FirstSearchText("Поиск '1-Wire' устройств...").ms + 50 * 1000)
      << "a device a gap: seven gaps of ten seconds";
  EXPECT_TRUE(Measured(added));
  EXPECT_EQ(settings.rescanRequested.load(), 0);
}

// A bus behind a slow USB adapter, on one virtual clock with the serial line's byte times and
// its latency: a device's search costs more than a second there, so the routine searches
// take a step only in a few gaps, yet still walk the whole bus and list a new sensor.
TEST(SlowBusSearchTest, RoutineSearchesTakeOnlyTheirShareOfASlowBus) {
  FakeClock clock(0);
  VirtualBus bus(clock);
  SimSerialService serial(bus, SimSerialService::Pacing::VirtualTime, 16);
  Settings settings;
  for (int i = 1; i <= 10; ++i) {
    const RomCode rom = MakeRom(FamilyDS18B20, i);
    bus.AddDevice(DeviceSetup{rom, 20.0 + i});
    settings.knownRoms.push_back(rom);
  }
  const RomCode added = MakeRom(FamilyDS18B20, 0x55);
  settings.portName.Store("/dev/sim-slow");
  settings.interval.store(1);
  SharedSnapshot shared;
  struct Events : MonitorEvents {
    SharedSnapshot* shared;
    Settings* settings;
    FakeClock* clock;
    int stepsSincePass = 0;
    std::vector<int> stepsPerGap;
    std::vector<uint32_t> passAt;
    uint64_t passes = 0;
    size_t listed = 0;
    void PostSnapshotReady() override {
      const SensorSnapshot fetched = FetchSnapshot(*shared);
      if (fetched.changes & SnapshotRecordsChanged) listed = fetched.records.size();
      if (fetched.stats.passes > passes) {
        passes = fetched.stats.passes;
        stepsPerGap.push_back(stepsSincePass);
        passAt.push_back(clock->now());
        stepsSincePass = 0;
      }
      if (clock->now() >= 20 * Minute) settings->stopRequested.store(1);
    }
    void ShowSearchStatus(const BusNotice&) override {}
  } events;
  events.shared = &shared;
  events.settings = &settings;
  events.clock = &clock;
  bus.SetTraceSink([&](const std::string& line) {
    if (line.rfind("Search ROM", 0) == 0) ++events.stepsSincePass;
  });
  // The trace runs with the bus locked: the new sensor is plugged in at a step of the worker's.
  bool addedYet = false;
  struct AddLater : Clock {
    Clock& base;
    std::function<void()> at;
    explicit AddLater(Clock& b) : base(b) {}
    uint32_t NowMs() override { return base.NowMs(); }
    void SleepMs(int32_t ms) override {
      base.SleepMs(ms);
      if (at) at();
    }
  } workerClock(clock);
  workerClock.at = [&] {
    if (!addedYet && clock.now() >= 2 * Minute) {
      bus.AddDevice(DeviceSetup{added, 4.0});
      addedYet = true;
    }
  };
  SerialLinkMaster master(serial, clock);
  WorkerContext context{settings, shared, events, workerClock, master, settings};
  MeasurementWorker(context);
  bus.SetTraceSink(nullptr);

  int gapsWithAStep = 0;
  for (int steps : events.stepsPerGap) {
    EXPECT_LE(steps, 1);
    gapsWithAStep += steps > 0 ? 1 : 0;
  }
  // A step costs about 1.1 s here, so a twentieth of 20 minutes holds about 55 of them, and
  // the few an idle bus saves up: the walks of eleven devices back to back would take 300.
  EXPECT_LE(gapsWithAStep, 65);
  EXPECT_GE(gapsWithAStep, 22) << "at least two walks of the whole bus";
  EXPECT_EQ(events.listed, 11u) << "the sensor plugged in at minute 2 was not listed";
  // The passes went on at their own pace: the bus's time was the readings'.
  const uint32_t span = events.passAt.back() - events.passAt.front();
  const uint32_t plain = events.passAt.size() > 1 ? span / (events.passAt.size() - 1) : 0;
  EXPECT_GT(events.passAt.size(), 0u);
  EXPECT_LE(plain, 1500u) << "a pass of ten sensors takes about a second";
}

struct ScheduleCase {
  const char* name;
  std::vector<SearchOutcome> outcomes;  // searches at 0, 1, 2... minutes
  std::vector<int> foundCounts;         // devices each found
  bool settled;
};

// Only a clean search, or two that reached the end and agree, settle the list.
TEST(SearchScheduleTest, FollowUpsUntilACleanSearchOrTwoThatAgree) {
  const SearchOutcome clean{true, true, 0};
  const SearchOutcome retried{true, true, 2};
  const SearchOutcome broken{true, false, 3};
  const ScheduleCase cases[] = {
      {"Clean", {clean}, {5}, true},
      {"RetriedOnce", {retried}, {5}, false},
      {"RetriedTwiceAlike", {retried, retried}, {5, 5}, true},
      {"RetriedTwiceDiffering", {retried, retried}, {4, 5}, false},
      {"BrokenBetweenTwoAlike", {retried, broken, retried}, {5, 3, 5}, true},
      {"BrokenAfterClean", {clean, broken}, {5, 2}, false},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SearchSchedule schedule(0);
    uint32_t at = 0;
    bool settles = false;
    for (size_t k = 0; k < c.outcomes.size(); ++k) {
      std::vector<BusDevice> found;
      for (int i = 0; i < c.foundCounts[k]; ++i) found.push_back(BusDevice{MakeRom(0x28, i + 1)});
      settles = schedule.SearchEnded(at, c.outcomes[k], found);
      at += Minute;
    }
    const uint32_t lastAt = at - Minute;
    EXPECT_EQ(settles, c.settled);
    EXPECT_EQ(schedule.settled(), c.settled);
    // Settled or not, the next walk comes 30 s on: a new sensor is listed within a minute.
    EXPECT_EQ(schedule.Next(lastAt + 30000 - 1, false), SearchSchedule::Due::Nothing);
    EXPECT_EQ(schedule.Next(lastAt + 30000, false), SearchSchedule::Due::Walk);
  }
}

TEST(SearchScheduleTest, FirstWalkIsDueAtOnce) {
  SearchSchedule schedule(5000);
  EXPECT_EQ(schedule.Next(5000, false), SearchSchedule::Due::Walk);
  schedule.SearchEnded(5000, SearchOutcome{true, true, 0}, {});
  EXPECT_EQ(schedule.Next(5001, true), SearchSchedule::Due::Nothing);
  EXPECT_EQ(schedule.Next(5000 + Minute, true), SearchSchedule::Due::Walk);
}

TEST(SearchScheduleTest, MissingSensorsAreLookedForEveryTenSeconds) {
  constexpr uint32_t Look = 10 * 1000;
  SearchSchedule schedule(1000);
  // Each check right after a walk, so that the routine one is not due.
  const auto walked = [&](uint32_t at) {
    schedule.SearchEnded(at, SearchOutcome{true, true, 0}, {});
  };
  walked(1000 + Look - 1);
  EXPECT_EQ(schedule.Next(1000 + Look - 1, true), SearchSchedule::Due::Nothing);
  EXPECT_EQ(schedule.Next(1000 + Look, true), SearchSchedule::Due::VerifyMissing);
  EXPECT_EQ(schedule.Next(1000 + Look, false), SearchSchedule::Due::Nothing);
  schedule.LookedForMissing(1000 + Look);
  walked(1000 + 2 * Look - 1);
  EXPECT_EQ(schedule.Next(1000 + 2 * Look - 1, true), SearchSchedule::Due::Nothing);
  EXPECT_EQ(schedule.Next(1000 + 2 * Look, true), SearchSchedule::Due::VerifyMissing);
  // The clock's counter wraps; the schedule counts differences.
  SearchSchedule wrapping(0xFFFFFFFFu - 1000);
  wrapping.SearchEnded(Look - 1001, SearchOutcome{true, true, 0}, {});
  EXPECT_EQ(wrapping.Next(Look - 1001, true), SearchSchedule::Due::VerifyMissing);
}

// The routine searches' share of the bus, whatever a step costs: a pass every second, a
// step in each gap the schedule can afford, for an hour; then a bus idle for an hour saves up
// only a few steps.
TEST(SearchScheduleTest, StepsTakeAtMostTheirShareOfTheBusWhateverTheyCost) {
  const struct {
    const char* name;
    uint32_t stepMs;
    int everyGapAtLeast;  // 1: a step in every gap
  } cases[] = {{"FastBus", 5, 1}, {"UsbAdapterFewSensors", 30, 1}, {"UsbAdapter16ms", 1140, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchSchedule schedule(0);
    uint32_t now = 0;
    uint64_t spent = 0;
    int gaps = 0, stepped = 0;
    while (now < 60 * Minute) {
      now += 1000;  // a pass
      ++gaps;
      if (!schedule.Affordable(now)) continue;
      schedule.Spent(now, now + c.stepMs);
      now += c.stepMs;
      spent += c.stepMs;
      ++stepped;
    }
    EXPECT_LE(spent, now / 20 + 5000 + c.stepMs) << "at most a twentieth, and what it saved";
    if (c.everyGapAtLeast) EXPECT_EQ(stepped, gaps);
    if (!c.everyGapAtLeast) EXPECT_GE(spent, now / 40) << "it still searches";
    // Idle for an hour: a few steps back to back, then one as the share allows.
    now += 60 * Minute;
    int burst = 0;
    while (schedule.Affordable(now) && burst < 1000) {
      schedule.Spent(now, now + c.stepMs);
      now += c.stepMs;
      ++burst;
    }
    // (the burst itself earns its share too)
    EXPECT_LE(static_cast<uint64_t>(burst) * c.stepMs, 5000u * 21 / 20 + c.stepMs);
    EXPECT_GE(burst, 1);
  }
}

}  // namespace
