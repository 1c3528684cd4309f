// Every family over the kernel's w1 folder that gradovik-sim keeps: the simulated kernel's
// temperature file as the kernel computes it per family, w1_slave's bytes decoded by the
// family table, and a reading that comes only as the temperature file (the bytes left out)
// shaped by the table into a scratchpad that decodes to the same temperature and chip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "monitor/families.h"
#include "onewire/w1_master.h"
#include "sim/virtual_bus.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct W1Case {
  const char* what;
  const char* device;  // the simulator's line; the serial is the case's own
  uint8_t family;
  uint32_t serial;
  bool extended;              // a DS18S20 read to 1/16 °C
  double bytesCelsius;        // w1_slave's bytes decoded
  long kernelMillidegrees;    // the temperature file
  double temperatureCelsius;  // the temperature file shaped and decoded
  SensorModel model;          // the chip the bytes tell
  SensorModel shapedModel;    // the chip the shaped scratchpad tells
  ThermocoupleFault fault;
};

const W1Case Cases[] = {
    {"DS18S20 in half degrees", "ds18s20 serial=101 temp=15.6875", FamilyDS18S20, 0x101, false,
     15.5, 15687, 15.5, SensorModel::DS18S20, SensorModel::DS18S20, ThermocoupleFault::None},
    {"DS18S20 to 1/16 °C", "ds18s20 serial=102 temp=15.6875", FamilyDS18S20, 0x102, true, 15.6875,
     15687, 15.6875, SensorModel::DS18S20, SensorModel::DS18S20, ThermocoupleFault::None},
    // The kernel's integer arithmetic cuts -10062.5 to -10063.
    {"DS18S20 below zero, 1/16 °C", "ds18s20 serial=103 temp=-10.0625", FamilyDS18S20, 0x103, true,
     -10.0625, -10063, -10.0625, SensorModel::DS18S20, SensorModel::DS18S20,
     ThermocoupleFault::None},
    {"DS1822", "ds1822 serial=221 temp=-10.125", FamilyDS1822, 0x221, false, -10.125, -10125,
     -10.125, SensorModel::DS1822, SensorModel::DS1822, ThermocoupleFault::None},
    {"DS18B20", "ds18b20 serial=281 temp=21.25", FamilyDS18B20, 0x281, false, 21.25, 21250, 21.25,
     SensorModel::DS18B20, SensorModel::DS18B20, ThermocoupleFault::None},
    {"DS1825 with its pins", "ds1825 serial=3B1 temp=30.0625 pins=5", FamilyDS1825, 0x3B1, false,
     30.0625, 30062, 30.0625, SensorModel::DS1825, SensorModel::DS1825, ThermocoupleFault::None},
    {"MAX31850 far above a DS1825's range", "max31850 serial=3B2 temp=500.25 cold=24.5",
     FamilyDS1825, 0x3B2, false, 500.25, 500250, 500.25, SensorModel::MAX31850,
     SensorModel::MAX31850, ThermocoupleFault::None},
    {"MAX31850 below a DS1825's range", "max31850 serial=3B3 temp=-180.75 cold=24.5", FamilyDS1825,
     0x3B3, false, -180.75, -180750, -180.75, SensorModel::MAX31850, SensorModel::MAX31850,
     ThermocoupleFault::None},
    // Without its bytes a thermocouple within -55...125 °C cannot be told from a DS1825.
    {"MAX31850 within a DS1825's range", "max31850 serial=3B4 temp=20.5 cold=24.5", FamilyDS1825,
     0x3B4, false, 20.5, 20500, 20.5, SensorModel::MAX31850, SensorModel::DS1825,
     ThermocoupleFault::None},
    {"DS28EA00", "ds28ea00 serial=421 temp=60.5", FamilyDS28EA00, 0x421, false, 60.5, 60500, 60.5,
     SensorModel::DS28EA00, SensorModel::DS28EA00, ThermocoupleFault::None},
};

// Thermocouple faults: the bytes carry them; the kernel's number does not.
struct FaultCase {
  const char* fault;
  ThermocoupleFault expected;
};
const FaultCase Faults[] = {{"open", ThermocoupleFault::Open},
                            {"gnd", ThermocoupleFault::ShortToGround},
                            {"vcc", ThermocoupleFault::ShortToSupply}};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class W1FamiliesTest : public ::testing::Test {
 protected:
  static std::vector<std::string> Options() {
    std::vector<std::string> options{"--w1", "", "--device", "device family=01 serial=011"};
    for (const W1Case& c : Cases) {
      options.push_back("--device");
      options.push_back(std::string(c.device) + " conversion=fast");
    }
    for (size_t i = 0; i < std::size(Faults); ++i) {
      options.push_back("--device");
      options.push_back("max31850 serial=3C" + std::to_string(i) +
                        " temp=20 tc-fault=" + Faults[i].fault + " conversion=fast");
    }
    return options;
  }
  std::vector<std::string> WithFolder() {
    std::vector<std::string> options = Options();
    options[1] = devices;
    return options;
  }

  std::string SlaveFolder(const RomCode& rom) const {
    return devices + "/w1_bus_master1/" + W1SlaveName(rom);
  }

  // Every slave listed, then one bulk conversion: each w1_slave and temperature file after it
  // holds a measurement, not the power-on value.
  bool Converted() {
    const std::string master = devices + "/w1_bus_master1";
    const std::string count = std::to_string(1 + std::size(Cases) + std::size(Faults)) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadText(master + "/w1_master_slave_count") != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    std::ofstream(master + "/therm_bulk_read") << "trigger\n";
    while (ReadText(master + "/therm_bulk_read") != "1\n") {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  bool Bytes(const RomCode& rom, Scratchpad& pad) {
    const std::string text = ReadText(SlaveFolder(rom) + "/w1_slave");
    return text.find("YES") != std::string::npos && ParseW1Slave(text, pad);
  }

  // A kernel folder of one slave with the temperature file alone, as the simulator gave it.
  void OnlyTemperature(const RomCode& rom, const std::string& millidegrees) {
    const std::string master = lone.path() + "/w1_bus_master1";
    mkdir(master.c_str(), 0755);
    std::ofstream(master + "/w1_master_slaves") << W1SlaveName(rom) << "\n";
    const std::string slave = master + "/" + W1SlaveName(rom);
    mkdir(slave.c_str(), 0755);
    std::ofstream(slave + "/temperature") << millidegrees;
  }

  testsupport::TempDir base;
  const std::string devices = base.path() + "/devices";
  testsupport::SimProcess sim{GRADOVIK_SIM_PATH, WithFolder()};
  testsupport::TempDir lone;
};

TEST_F(W1FamiliesTest, EveryFamilyReadsTheSameFromItsBytesAndFromTheKernelsTemperature) {
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  ASSERT_TRUE(Converted());
  for (const W1Case& c : Cases) {
    SCOPED_TRACE(c.what);
    const RomCode rom = MakeRom(c.family, c.serial);
    Scratchpad pad{};
    ASSERT_TRUE(Bytes(rom, pad));
    const SensorModel model = ModelOf(c.family, pad.data());
    EXPECT_EQ(model, c.model);
    const DecodedScratchpad fromBytes =
        DecodeScratchpad(FamilyOf(c.family, model), pad.data(), {.extendedDs18s20 = c.extended});
    EXPECT_EQ(fromBytes.sixteenths, c.bytesCelsius * 16);
    EXPECT_EQ(fromBytes.fault, c.fault);

    const std::string kernel = ReadText(SlaveFolder(rom) + "/temperature");
    EXPECT_EQ(kernel, std::to_string(c.kernelMillidegrees) + "\n");

    OnlyTemperature(rom, kernel);
    W1Master master;
    Scratchpad shaped{};
    ASSERT_EQ(master.Open(lone.path()), MasterError::None);
    EXPECT_EQ(master.ReadScratchpad(rom, shaped), MasterError::Exchange)
        << "no reading without the table's shape";
    master.SetScratchpadOfMillidegrees(&ScratchpadOfMillidegrees);
    ASSERT_EQ(master.ReadScratchpad(rom, shaped), MasterError::None);
    EXPECT_EQ(SimCrc8(shaped.data(), 8), shaped[8]);
    const SensorModel shapedModel = ModelOf(c.family, shaped.data());
    EXPECT_EQ(shapedModel, c.shapedModel);
    const DecodedScratchpad fromKernel = DecodeScratchpad(
        FamilyOf(c.family, shapedModel), shaped.data(), {.extendedDs18s20 = c.extended});
    EXPECT_EQ(fromKernel.sixteenths, c.temperatureCelsius * 16);
    EXPECT_EQ(fromKernel.fault, ThermocoupleFault::None);
  }
}

TEST_F(W1FamiliesTest, ThermocoupleFaultsAreInTheBytesAndADeviceIsNeverRead) {
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  ASSERT_TRUE(Converted());
  for (size_t i = 0; i < std::size(Faults); ++i) {
    SCOPED_TRACE(Faults[i].fault);
    const RomCode rom = MakeRom(FamilyDS1825, 0x3C0 + i);
    Scratchpad pad{};
    ASSERT_TRUE(Bytes(rom, pad));
    ASSERT_EQ(ModelOf(FamilyDS1825, pad.data()), SensorModel::MAX31850);
    EXPECT_EQ(DecodeScratchpad(FamilyOf(FamilyDS1825, SensorModel::MAX31850), pad.data()).fault,
              Faults[i].expected);
    // The kernel's number is the thermocouple's 1/4 °C alone, the fault bit left out.
    EXPECT_EQ(ReadText(SlaveFolder(rom) + "/temperature"), "20000\n");
  }
  // A device has its id and name, and neither scratchpad nor temperature.
  const std::string device = SlaveFolder(MakeRom(0x01, 0x011));
  struct stat info {};
  ASSERT_EQ(stat((device + "/id").c_str(), &info), 0);
  EXPECT_NE(stat((device + "/w1_slave").c_str(), &info), 0);
  EXPECT_NE(stat((device + "/temperature").c_str(), &info), 0);
  // Nor would a temperature be shaped for it.
  OnlyTemperature(MakeRom(0x01, 0x011), "21000\n");
  W1Master master;
  master.SetScratchpadOfMillidegrees(&ScratchpadOfMillidegrees);
  ASSERT_EQ(master.Open(lone.path()), MasterError::None);
  Scratchpad pad{};
  EXPECT_EQ(master.ReadScratchpad(MakeRom(0x01, 0x011), pad), MasterError::Exchange);
}

}  // namespace
