// Finding the buses a machine has, against the simulator in each of its shapes: a passive
// adapter and a DS2480B on pseudo-terminals, the kernel's w1 folder, an owserver in front
// of a third bus; ports with nothing on them are left out.
#include "onewire/bus_finder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/virtual_bus.h"
#include "tests/support/owserver_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(BusKindTest, TheSettingsFilesNames) {
  for (const auto& [kind, name] : BusKindNames) {
    BusKind parsed{};
    ASSERT_TRUE(ParseBusKind(name, parsed)) << name;
    EXPECT_EQ(parsed, kind);
    EXPECT_STREQ(BusKindText(kind), name);
  }
  BusKind parsed{};
  EXPECT_FALSE(ParseBusKind("Serial", parsed));
  EXPECT_FALSE(ParseBusKind("", parsed));
}

TEST(BusFinderTest, FindsEachKindWhereItIs) {
  testsupport::TempDir base;
  const std::string w1 = base.path() + "/devices";
  const std::vector<std::string> two = {"--device", "ds18b20 serial=1 temp=20", "--device",
                                        "ds18s20 serial=2 temp=21"};
  std::vector<std::string> passiveOptions = {"--w1", w1};
  passiveOptions.insert(passiveOptions.end(), two.begin(), two.end());
  std::vector<std::string> chipOptions = {"--ds2480b"};
  chipOptions.insert(chipOptions.end(), two.begin(), two.end());
  testsupport::SimProcess passive(GRADOVIK_SIM_PATH, passiveOptions);
  testsupport::SimProcess chip(GRADOVIK_SIM_PATH, chipOptions);
  testsupport::SimProcess behindServer(GRADOVIK_SIM_PATH,
                                       testsupport::DeviceOptions({"ds18b20 serial=3"}));
  ASSERT_TRUE(passive.ready() && chip.ready() && behindServer.ready());
  testsupport::OwServer server;
  const bool withServer =
      testsupport::OwfsInstalled() && server.Start({"--passive", behindServer.link()});

  const std::string plainFile = base.path() + "/not-a-port";
  std::ofstream(plainFile) << "x";
  BusSearch search;
  search.serialPorts = {passive.link(), chip.link(), base.path() + "/nothing-here", plainFile};
  search.w1Folder = w1;
  search.owserver = withServer ? server.address() : "";
  const std::vector<FoundBus> found = FindBuses(search, PosixSerial(), SystemClock());

  auto has = [&](BusKind kind, const std::string& address, int devices) {
    for (const FoundBus& bus : found) {
      if (bus.kind == kind && bus.address == address) return bus.devices == devices;
    }
    return false;
  };
  EXPECT_TRUE(has(BusKind::Serial, passive.link(), -1));
  EXPECT_TRUE(has(BusKind::Ds2480b, chip.link(), 2));
  EXPECT_TRUE(has(BusKind::W1, w1 + "/w1_bus_master1", 2));
  if (withServer) EXPECT_TRUE(has(BusKind::Owserver, server.address(), 1));
  EXPECT_EQ(found.size(), withServer ? 4u : 3u) << "nothing where there is no bus";
}

}  // namespace
