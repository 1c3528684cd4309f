// Every kind of bus master in one engine, each on its own bus and worker: the passive
// adapter and a DS2480B on in-process virtual buses, the kernel's w1 folder and an owserver
// in front of gradovik-sim. Each reads true readings by the same rules: a damaged CRC's
// value is said as such whatever the kind.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "onewire/ds2480b_master.h"
#include "onewire/owserver_master.h"
#include "onewire/w1_master.h"
#include "settings/settings.h"
#include "sim/virtual_bus.h"
#include "tests/engine/run_events.h"
#include "tests/support/child_process.h"
#include "tests/support/owserver_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

const SensorRecord* Find(const SensorList& sensors, const RomCode& rom) {
  for (const SensorRecord& record : sensors)
    if (record.rom == rom) return &record;
  return nullptr;
}

bool Reads(const SensorList& sensors, const RomCode& rom, SensorState state, int32_t raw16) {
  const SensorRecord* record = Find(sensors, rom);
  return record != nullptr && record->facts.state == state &&
         (state != SensorState::Ok || record->facts.sixteenths == raw16);
}

// A passive adapter and a DS2480B, each on a virtual bus at a path of its own, with a
// kitchen on the first and a cellar on the second; the kernel and owserver buses are each
// test's own.
class BusKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::OwfsInstalled()) GTEST_SKIP() << "owserver is not installed";
    passive.SetOpenablePath("/dev/sim-passive");
    chip.SetAdapter(SimAdapter::Ds2480b);
    chip.SetOpenablePath("/dev/sim-ds2480b");
    passiveBus.AddDevice({kitchen, 21.5, PowerMode::External, false, false, 30});
    chipBus.AddDevice({cellar, 8.25, PowerMode::External, false, false, 30});
  }

  int argc = 1;
  char name[13] = "engine_tests";
  char* argv[2] = {name, nullptr};
  QCoreApplication application{argc, argv};
  testsupport::TempDir folder;
  VirtualBus passiveBus{SystemClock()};
  SimSerialService passive{passiveBus};
  VirtualBus chipBus{SystemClock()};
  SimSerialService chip{chipBus};
  const RomCode kitchen = MakeRom(0x28, 0x11);
  const RomCode cellar = MakeRom(0x28, 0x21);
};

TEST_F(BusKinds, EveryKindInOneEngineReadsTrueReadings) {
  const RomCode damaged = MakeRom(0x28, 0x22);
  chipBus.AddDevice({damaged, 9.0, PowerMode::External, false, true, 30});

  const std::string w1 = folder.path() + "/w1";
  testsupport::SimProcess kernel(
      GRADOVIK_SIM_PATH, {"--w1", w1, "--device", "ds18b20 serial=31 temp=-3.25 conversion=fast"});
  testsupport::SimProcess behind(
      GRADOVIK_SIM_PATH,
      testsupport::DeviceOptions({"ds18s20 serial=41 temp=12.5 conversion=fast"}));
  ASSERT_TRUE(kernel.ready() && behind.ready());
  testsupport::OwServer server;
  ASSERT_TRUE(server.Start({"--passive", behind.link()}));
  const RomCode street = MakeRom(0x28, 0x31);
  const RomCode attic = MakeRom(0x10, 0x41);

  HeadlessView view;
  OwUsePlatform(passive, SystemClock());
  {
    Engine engine(view, PathsInFolder(folder.path() + "/engine"));
    OwUsePlatform(PosixSerial(), SystemClock());
    engine.AddBus(std::make_unique<Ds2480bMaster>(chip, SystemClock()), "/dev/sim-ds2480b");
    engine.AddBus(std::make_unique<W1Master>(), w1);
    engine.AddBus(std::make_unique<OwserverMaster>(), server.address());
    ASSERT_EQ(engine.busCount(), 4u);
    engine.settings().interval.store(1);
    engine.StartWorker("/dev/sim-passive");
    ASSERT_TRUE(RunEventsUntil([&] {
      const SensorList& sensors = engine.sensors();
      return Reads(sensors, kitchen, SensorState::Ok, 21.5 * 16) &&
             Reads(sensors, cellar, SensorState::Ok, 8.25 * 16) &&
             Reads(sensors, damaged, SensorState::CrcError, 0) &&
             Reads(sensors, street, SensorState::Ok, -3.25 * 16) &&
             Reads(sensors, attic, SensorState::Ok, 12.5 * 16);
    })) << "kitchen "
        << (Find(engine.sensors(), kitchen) != nullptr) << ", cellar "
        << (Find(engine.sensors(), cellar) != nullptr) << ", street "
        << (Find(engine.sensors(), street) != nullptr) << ", attic "
        << (Find(engine.sensors(), attic) != nullptr);
    EXPECT_EQ(Find(engine.sensors(), kitchen)->bus, 0);
    EXPECT_EQ(Find(engine.sensors(), cellar)->bus, 1);
    EXPECT_EQ(Find(engine.sensors(), street)->bus, 2);
    EXPECT_EQ(Find(engine.sensors(), attic)->bus, 3);

    EXPECT_TRUE(engine.Stop());
  }
}

// What a bus's line says now, "" before the engine gave its lines.
std::string LineOf(const std::vector<BusLine>& lines, uint32_t bus) {
  for (const BusLine& line : lines)
    if (line.bus == bus) return line.text;
  return "";
}

bool LineInTrouble(const std::vector<BusLine>& lines, uint32_t bus) {
  for (const BusLine& line : lines)
    if (line.bus == bus) return NoticeIsTrouble(line.kind);
  return false;
}

// Buses that go and come back, each within 5 s and by itself: a USB adapter pulled and
// plugged again (passive and DS2480B) is reopened by its path, a kernel master that appears
// in the devices folder is taken up, an owserver that restarts is reached again. While one
// is gone its line says so and the others read on.
TEST_F(BusKinds, BusesThatGoAndComeBackEachWithinFiveSeconds) {
  testsupport::SimProcess behind(
      GRADOVIK_SIM_PATH,
      testsupport::DeviceOptions({"ds18s20 serial=41 temp=12.5 conversion=fast"}));
  ASSERT_TRUE(behind.ready());
  testsupport::OwServer server;
  ASSERT_TRUE(server.Start({"--passive", behind.link()}));
  const RomCode attic = MakeRom(0x10, 0x41);
  const RomCode street = MakeRom(0x28, 0x31);
  // The devices folder is there, without a master yet (w1-gpio not loaded).
  const std::string w1 = folder.path() + "/w1";
  std::filesystem::create_directories(w1);

  std::vector<BusLine> lines;
  HeadlessView view({}, [&lines](const std::vector<BusLine>& given) { lines = given; });
  OwUsePlatform(passive, SystemClock());
  {
    Engine engine(view, PathsInFolder(folder.path() + "/engine"));
    OwUsePlatform(PosixSerial(), SystemClock());
    engine.AddBus(std::make_unique<Ds2480bMaster>(chip, SystemClock()), "/dev/sim-ds2480b");
    engine.AddBus(std::make_unique<OwserverMaster>(), server.address());
    engine.AddBus(std::make_unique<W1Master>(), w1);
    engine.settings().interval.store(1);
    engine.StartWorker("/dev/sim-passive");
    const auto reads = [&](const RomCode& rom, double celsius) {
      return Reads(engine.sensors(), rom, SensorState::Ok, static_cast<int32_t>(celsius * 16));
    };
    ASSERT_TRUE(RunEventsUntil(
        [&] { return reads(kitchen, 21.5) && reads(cellar, 8.25) && reads(attic, 12.5); }));
    const int within = 5000;  // the bound of each come-back

    // A kernel master appears, as when its module is loaded.
    testsupport::SimProcess kernel(
        GRADOVIK_SIM_PATH,
        {"--w1", w1, "--device", "ds18b20 serial=31 temp=-3.25 conversion=fast"});
    ASSERT_TRUE(kernel.ready());
    ASSERT_TRUE(RunEventsUntil([&] { return reads(street, -3.25); }, within))
        << "the kernel's new master is not taken up: " << LineOf(lines, 4);

    // Each USB adapter pulled: its line says so while the others read on; plugged again it
    // reads within the bound.
    const struct {
      const char* label;
      SimSerialService& serial;
      VirtualBus& bus;
      RomCode rom;
      uint32_t line;
      const char* gone;
    } adapters[] = {
        {"passive", passive, passiveBus, kitchen, 1, "Шина 1: Адаптер на порту '/dev/sim-passive'"},
        {"DS2480B", chip, chipBus, cellar, 2, "Шина 2: Адаптер на порту '/dev/sim-ds2480b'"},
    };
    double celsius = 30.0;
    for (const auto& a : adapters) {
      a.serial.Unplug();
      ASSERT_TRUE(RunEventsUntil([&] { return LineOf(lines, a.line).rfind(a.gone, 0) == 0; }))
          << a.label << ": " << LineOf(lines, a.line);
      kernel.Send("set " + RomText(street) + " " + std::to_string(celsius));
      EXPECT_TRUE(RunEventsUntil([&] { return reads(street, celsius); }))
          << a.label << ": the kernel's bus reads on";
      a.bus.SetTemperature(a.rom, celsius);
      a.serial.Plug();
      EXPECT_TRUE(RunEventsUntil([&] { return reads(a.rom, celsius); }, within)) << a.label;
      celsius += 1.0;
    }

    // owserver restarts on its port.
    server.Stop();
    ASSERT_TRUE(RunEventsUntil([&] {
      return Find(engine.sensors(), attic)->facts.state != SensorState::Ok &&
             LineInTrouble(lines, 3);
    })) << LineOf(lines, 3);
    EXPECT_TRUE(reads(street, celsius - 1.0)) << "the kernel's bus reads on";
    ASSERT_TRUE(server.Start({"--passive", behind.link()}));
    EXPECT_TRUE(RunEventsUntil([&] { return reads(attic, 12.5); }, within))
        << "owserver is not reached again: " << LineOf(lines, 3);
    EXPECT_TRUE(engine.Stop());
  }
}

}  // namespace
