// The buses of the settings file's [Buses] in one engine: built from the file, then read
// again with one bus taken away, one added and one renamed. The bus that stays keeps its
// worker and its readings through the change; the sensors of the one that went stay listed
// as not found.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "onewire/ds2480b_master.h"
#include "onewire/serial_master.h"
#include "onewire/w1_master.h"
#include "settings/settings.h"
#include "sim/virtual_bus.h"
#include "tests/engine/run_events.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

const SensorRecord* Find(const SensorList& sensors, const RomCode& rom) {
  for (const SensorRecord& record : sensors)
    if (record.rom == rom) return &record;
  return nullptr;
}

bool ReadsOk(const SensorList& sensors, const RomCode& rom) {
  const SensorRecord* record = Find(sensors, rom);
  return record != nullptr && record->present == 1 && record->facts.state == SensorState::Ok;
}

uint32_t LastGood(const SensorList& sensors, const RomCode& rom) {
  const SensorRecord* record = Find(sensors, rom);
  return record != nullptr && record->facts.lastGoodMs ? *record->facts.lastGoodMs : 0;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const Bus* BusAt(Engine& engine, const std::string& address) {
  for (size_t i = 0; i < engine.busCount(); ++i) {
    const Bus& bus = engine.bus(i);
    if (bus.setting() && bus.setting()->address == address) return &bus;
  }
  return nullptr;
}

TEST(BusSettings, AReadOfTheFileChangesOnlyTheBusesItChanged) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;

  VirtualBus chipBus{SystemClock()};
  SimSerialService chip(chipBus);
  chip.SetAdapter(SimAdapter::Ds2480b);
  chip.SetOpenablePath("/dev/sim-ds2480b");
  VirtualBus passiveBus{SystemClock()};
  SimSerialService passive(passiveBus);
  passive.SetOpenablePath("/dev/sim-passive");
  const RomCode cellar = MakeRom(0x28, 0x11);
  const RomCode kitchen = MakeRom(0x28, 0x21);
  chipBus.AddDevice({cellar, 8.25, PowerMode::External, false, false, 30});
  passiveBus.AddDevice({kitchen, 21.5, PowerMode::External, false, false, 30});
  const std::string w1 = folder.path() + "/w1";
  testsupport::SimProcess kernel(
      GRADOVIK_SIM_PATH, {"--w1", w1, "--device", "ds18b20 serial=31 temp=-3.25 conversion=fast"});
  ASSERT_TRUE(kernel.ready());
  const RomCode street = MakeRom(0x28, 0x31);

  HeadlessView view;
  OwUsePlatform(passive, SystemClock());  // the first bus's, once a port is chosen
  Engine engine(view, PathsInFolder(folder.path()));
  OwUsePlatform(PosixSerial(), SystemClock());
  int made = 0;
  engine.UseMasterMaker([&](BusKind kind) -> std::unique_ptr<BusMaster> {
    ++made;
    switch (kind) {
      case BusKind::Ds2480b:
        return std::make_unique<Ds2480bMaster>(chip, SystemClock());
      case BusKind::Serial:
        return std::make_unique<SerialLinkMaster>(passive, SystemClock());
      default:
        return std::make_unique<W1Master>();
    }
  });
  const std::string settingsFile = engine.paths().settingsFile;
  // No port: the first bus waits for one while the further buses run.
  Write(settingsFile,
        "Port = \nInterval = 1\n[Buses]\nCount = 2\nKind_1 = ds2480b\n"
        "Address_1 = /dev/sim-ds2480b\nName_1 = Подвал\nKind_2 = serial\n"
        "Address_2 = /dev/sim-passive\n");
  ASSERT_EQ(engine.ReadSettings(), FileReadStatus::Read);
  EXPECT_TRUE(engine.settingsReport().warnings.empty());
  ASSERT_EQ(engine.busCount(), 3u);
  engine.StartWorker(engine.controls().port);
  EXPECT_FALSE(engine.bus(0).started());
  ASSERT_TRUE(RunEventsUntil(
      [&] { return ReadsOk(engine.sensors(), cellar) && ReadsOk(engine.sensors(), kitchen); }));
  const Bus* kept = BusAt(engine, "/dev/sim-ds2480b");
  ASSERT_NE(kept, nullptr);
  const uint8_t keptNumber = kept->index();
  EXPECT_EQ(Find(engine.sensors(), cellar)->bus, keptNumber);
  const uint32_t readBefore = LastGood(engine.sensors(), cellar);

  // The passive bus goes, the kernel's comes, the DS2480B's is renamed and moves to the end.
  Write(settingsFile,
        "Port = \nInterval = 1\n[Buses]\nCount = 2\nKind_1 = w1\nAddress_1 = " + w1 +
            "\nName_1 = Улица\nKind_2 = ds2480b\nAddress_2 = /dev/sim-ds2480b\nName_2 = Погреб\n");
  ASSERT_TRUE(engine.ReloadSettings());
  ASSERT_EQ(engine.busChanges().size(), 3u);
  EXPECT_EQ(BusChangesText(engine.busChanges()),
            "переименована шина «Погреб», убрана шина «serial /dev/sim-passive», добавлена шина "
            "«Улица»");
  EXPECT_EQ(made, 3);
  ASSERT_EQ(engine.busCount(), 3u);
  EXPECT_EQ(&engine.bus(2), kept);
  EXPECT_EQ(kept->setting()->name, "Погреб");
  EXPECT_EQ(engine.bus(1).setting()->kind, BusKind::W1);
  EXPECT_NE(engine.bus(1).index(), keptNumber);
  EXPECT_EQ(BusAt(engine, "/dev/sim-passive"), nullptr);
  EXPECT_EQ(Find(engine.sensors(), kitchen)->present, 0) << "a bus that went finds nothing";

  // The kept bus reads on, every merge of the way, until the new one has read its sensor.
  bool keptReading = true;
  ASSERT_TRUE(RunEventsUntil([&] {
    keptReading = keptReading && ReadsOk(engine.sensors(), cellar);
    return ReadsOk(engine.sensors(), street) && LastGood(engine.sensors(), cellar) > readBefore;
  }));
  EXPECT_TRUE(keptReading);
  EXPECT_EQ(Find(engine.sensors(), cellar)->bus, keptNumber);
  ASSERT_NE(Find(engine.sensors(), kitchen), nullptr) << "its name stays listed";
  EXPECT_EQ(Find(engine.sensors(), kitchen)->present, 0);

  // A reload that changes nothing changes no bus.
  ASSERT_TRUE(engine.ReloadSettings());
  EXPECT_TRUE(engine.busChanges().empty());
  EXPECT_EQ(made, 3);

  // The passive adapter back as a further bus, then chosen as the port at last: the first
  // bus, idle until now, takes it over, and the further one goes from the buses and the
  // settings alike.
  Write(settingsFile, "Port = \nInterval = 1\n[Buses]\nCount = 3\nKind_1 = w1\nAddress_1 = " + w1 +
                          "\nName_1 = Улица\nKind_2 = ds2480b\nAddress_2 = /dev/sim-ds2480b\n"
                          "Name_2 = Погреб\nKind_3 = serial\nAddress_3 = /dev/sim-passive\n");
  ASSERT_TRUE(engine.ReloadSettings());
  ASSERT_EQ(engine.busCount(), 4u);
  ASSERT_TRUE(RunEventsUntil([&] { return ReadsOk(engine.sensors(), kitchen); }));
  const uint8_t further = engine.bus(3).index();
  EXPECT_EQ(Find(engine.sensors(), kitchen)->bus, further);
  engine.ChangePort("/dev/sim-passive");
  EXPECT_EQ(engine.busCount(), 3u);
  EXPECT_EQ(engine.controls().buses.Get().size(), 2u);
  EXPECT_EQ(BusAt(engine, "/dev/sim-passive"), nullptr);
  EXPECT_TRUE(engine.bus(0).started());
  EXPECT_EQ(Find(engine.sensors(), kitchen)->present, 0);
  ASSERT_TRUE(RunEventsUntil([&] { return ReadsOk(engine.sensors(), kitchen); }));
  EXPECT_EQ(Find(engine.sensors(), kitchen)->bus, engine.bus(0).index());
  EXPECT_TRUE(engine.Stop());
}

}  // namespace
