// Two buses in one engine, each on its own in-process virtual bus, master and worker, read at
// its own pace: the sensors of both in the one list and on the one page.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "onewire/serial_master.h"
#include "settings/settings.h"
#include "sim/virtual_bus.h"
#include "tests/engine/run_events.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "web/web.h"

namespace {

// One virtual bus with its own adapter at its own path.
struct VirtualLine {
  explicit VirtualLine(const std::string& path, SimSerialService::Pacing pacing)
      : serial(bus, pacing) {
    serial.SetOpenablePath(path);
  }
  VirtualBus bus{SystemClock()};
  SimSerialService serial;
};

const SensorRecord* Find(const SensorList& sensors, const RomCode& rom) {
  for (const SensorRecord& record : sensors)
    if (record.rom == rom) return &record;
  return nullptr;
}

std::string TemperatureOf(const SensorList& sensors, const RomCode& rom) {
  const SensorRecord* record = Find(sensors, rom);
  return record != nullptr ? record->cells[ColTemperature].text : "";
}

TEST(TwoBuses, EachReadAtItsOwnPaceIntoOneListAndOnePage) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  ServerEnable = true;  // the page is built; no server listens

  // The first bus with instant echoes and fast chips, the second in real time with
  // genuine ones: each worker keeps its own pace.
  VirtualLine first("/dev/sim-first", SimSerialService::Pacing::Instant);
  VirtualLine second("/dev/sim-second", SimSerialService::Pacing::RealTime);
  const RomCode kitchen = MakeRom(FamilyDS18B20, 0x11);
  const RomCode hall = MakeRom(FamilyDS18S20, 0x12);
  const RomCode street = MakeRom(FamilyDS18B20, 0x21);
  first.bus.AddDevice({kitchen, 21.5, PowerMode::External, false, false, 30});
  first.bus.AddDevice({hall, 19.0, PowerMode::External, false, false, 30});
  second.bus.AddDevice({street, -4.5});

  HeadlessView view;
  OwUsePlatform(first.serial, SystemClock());  // the first bus's master takes it
  {
    Engine engine(view, PathsInFolder(folder.path()));
    OwUsePlatform(PosixSerial(), SystemClock());
    Bus& other = engine.AddBus(std::make_unique<SerialLinkMaster>(second.serial, SystemClock()),
                               "/dev/sim-second");
    ASSERT_EQ(engine.busCount(), 2u);
    engine.settings().interval.store(1);
    engine.StartWorker("/dev/sim-first");
    // Nothing is known at start: each bus finds its own when its failed passes search.
    ASSERT_TRUE(RunEventsUntil([&] {
      const SensorList& sensors = engine.sensors();
      return TemperatureOf(sensors, kitchen) == "21.5 °C" &&
             TemperatureOf(sensors, hall) == "19.0 °C" &&
             TemperatureOf(sensors, street) == "-4.5 °C";
    }));
    EXPECT_EQ(engine.sensors().size(), 3u);
    EXPECT_EQ(Find(engine.sensors(), kitchen)->bus, 0);
    EXPECT_EQ(Find(engine.sensors(), street)->bus, 1);
    for (const char* reading : {"21.5 °C", "19.0 °C", "-4.5 °C"})
      EXPECT_NE(PageBuffer().find(reading), std::string::npos) << reading;

    // The second bus's adapter goes silent: its sensor shows the failure while the first
    // bus goes on measuring, and none of the first bus's sensors is missed by the second.
    second.bus.SetLineFault(LineFault::NoEcho);
    first.bus.SetTemperature(kitchen, 23.0);
    ASSERT_TRUE(RunEventsUntil([&] {
      const SensorList& sensors = engine.sensors();
      return TemperatureOf(sensors, kitchen) == "23.0 °C" &&
             Find(sensors, street)->facts.state == SensorState::BusDown;
    }));
    EXPECT_EQ(Find(engine.sensors(), hall)->facts.state, SensorState::Ok);
    EXPECT_EQ(Find(engine.sensors(), street)->cells[ColStatus].text, "Ошибка обмена данными");
    EXPECT_NE(PageBuffer().find("23.0 °C"), std::string::npos);
    EXPECT_NE(PageBuffer().find("Ошибка обмена данными"), std::string::npos);
    EXPECT_EQ(other.Options(), engine.BusOptions());
    EXPECT_TRUE(engine.Stop());
  }
  ServerEnable = false;
}

}  // namespace
