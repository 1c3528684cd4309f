// A kernel that gives a sensor's temperature alone, without its scratchpad bytes: the reading
// is taken as it is, but the bytes shaped for it are nobody's evidence. Its genuineness is not
// judged and a thermocouple's cold junction, which the kernel's number leaves out, is not made
// up, neither in the sensor's facts nor in the documents' rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/documents.h"
#include "engine/engine.h"
#include "engine/headless_view.h"
#include "monitor/sensor_words.h"
#include "onewire/w1_master.h"
#include "sim/virtual_bus.h"
#include "tests/engine/run_events.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct TemperatureOnlyCase {
  const char* device;  // the simulator's line
  uint8_t family;
  uint32_t serial;
  int32_t sixteenths;  // the reading the kernel's number gives
};

const TemperatureOnlyCase Cases[] = {
    {"ds18b20 serial=281 temp=21.25", 0x28, 0x281, 340},
    {"ds18s20 serial=101 temp=15.5", 0x10, 0x101, 248},
    {"max31850 serial=3B2 temp=500.25 cold=24.5", 0x3B, 0x3B2, 8004},
    {"max31850 serial=3B4 temp=20.5 cold=24.5", 0x3B, 0x3B4, 328},
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The simulator's kernel folder after one bulk conversion; each slave's temperature file is
// then copied into a folder of the same shape that has nothing else.
bool TemperaturesOnly(const std::string& devices, const std::string& lone) {
  const std::string master = devices + "/w1_bus_master1";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadText(master + "/w1_master_slave_count") != std::to_string(std::size(Cases)) + "\n") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  std::ofstream(master + "/therm_bulk_read") << "trigger\n";
  while (ReadText(master + "/therm_bulk_read") != "1\n") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  const std::string loneMaster = lone + "/w1_bus_master1";
  mkdir(loneMaster.c_str(), 0755);
  std::ofstream slaves(loneMaster + "/w1_master_slaves");
  for (const TemperatureOnlyCase& c : Cases) {
    const std::string name = W1SlaveName(MakeRom(c.family, c.serial));
    slaves << name << "\n";
    mkdir((loneMaster + "/" + name).c_str(), 0755);
    std::ofstream(loneMaster + "/" + name + "/temperature")
        << ReadText(master + "/" + name + "/temperature");
  }
  return true;
}

const SensorRecord* Find(const SensorList& sensors, const RomCode& rom) {
  for (const SensorRecord& record : sensors)
    if (record.rom == rom) return &record;
  return nullptr;
}

TEST(W1TemperatureOnly, ShapedBytesJudgeNoChipAndInventNoColdJunction) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  std::vector<std::string> options{"--w1", folder.path() + "/devices"};
  for (const TemperatureOnlyCase& c : Cases) {
    options.push_back("--device");
    options.push_back(std::string(c.device) + " conversion=fast");
  }
  testsupport::SimProcess kernel(GRADOVIK_SIM_PATH, options);
  ASSERT_TRUE(kernel.ready());
  const std::string lone = folder.path() + "/lone";
  mkdir(lone.c_str(), 0755);
  ASSERT_TRUE(TemperaturesOnly(folder.path() + "/devices", lone));

  VirtualBus emptyBus{SystemClock()};
  SimSerialService passive(emptyBus);
  passive.SetOpenablePath("/dev/sim-passive");
  HeadlessView view;
  OwUsePlatform(passive, SystemClock());
  Engine engine(view, PathsInFolder(folder.path() + "/engine"));
  OwUsePlatform(PosixSerial(), SystemClock());
  engine.AddBus(std::make_unique<W1Master>(), lone);
  engine.settings().interval.store(1);
  engine.StartWorker("/dev/sim-passive");
  ASSERT_TRUE(RunEventsUntil([&] {
    for (const TemperatureOnlyCase& c : Cases) {
      const SensorRecord* record = Find(engine.sensors(), MakeRom(c.family, c.serial));
      if (record == nullptr || record->facts.state != SensorState::Ok) return false;
    }
    return true;
  }));

  const std::vector<SensorRow> rows = BuildSensorRows(engine.sensors());
  for (const TemperatureOnlyCase& c : Cases) {
    SCOPED_TRACE(c.device);
    const RomCode rom = MakeRom(c.family, c.serial);
    const SensorRecord* record = Find(engine.sensors(), rom);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->facts.sixteenths, c.sixteenths);
    EXPECT_TRUE(record->reading.valid);
    EXPECT_EQ(record->facts.genuine.verdict, Genuineness::Unknown);
    EXPECT_EQ(record->facts.genuine.reason, GenuineReason::NoChipBytes);
    EXPECT_FALSE(record->facts.coldJunctionSixteenths.has_value());
    EXPECT_EQ(ColdJunctionText(record->facts), "");
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const SensorRow& r) { return r.rom == RomText(rom); });
    ASSERT_NE(row, rows.end());
    EXPECT_TRUE(row->ok);
    EXPECT_FALSE(row->genuine.has_value());
    EXPECT_FALSE(row->coldJunction.has_value());
    EXPECT_EQ(row->genuineReason, GenuineText(record->facts.genuine));
    EXPECT_NE(row->genuineReason.find("не определено"), std::string::npos);
  }
  EXPECT_TRUE(engine.Stop());
}

}  // namespace
