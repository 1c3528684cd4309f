// The owserver master against OWFS's real owserver in front of gradovik-sim, through both of
// its drivers (--passive, -d on the simulator's DS2480B): the listing, true scratchpads for
// the worker's rules, the power query, and the bounds and reconnection of the protocol.
#include "onewire/owserver_master.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "sim/virtual_bus.h"
#include "tests/support/owserver_process.h"

namespace {

TEST(OwserverAddressTest, HostsPortsAndNames) {
  struct Case {
    const char* address;
    bool valid;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"", true, "localhost", "4304"},
      {"pi.local", true, "pi.local", "4304"},
      {"10.0.0.2:3001", true, "10.0.0.2", "3001"},
      {"[::1]:4304", true, "::1", "4304"},
      {"[fe80::1]", true, "fe80::1", "4304"},
      {"::1", false, "", ""},
      {"host:", false, "", ""},
      {"host:70000", false, "", ""},
      {"host:43x", false, "", ""},
      {":4304", false, "", ""},
      {"[::1]x", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    EXPECT_EQ(ParseOwserverAddress(c.address, host, port), c.valid) << c.address;
    if (!c.valid) continue;
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
  const RomCode rom = MakeRom(0x28, 0x5C4B3A2);
  EXPECT_EQ(OwfsDeviceName(rom), "28.A2B3C4050000");
  RomCode parsed{};
  ASSERT_TRUE(ParseOwfsDeviceName("28.a2b3c4050000", parsed));
  EXPECT_EQ(parsed, rom) << "the CRC is computed";
  for (const char* other : {"bus.0", "28.A2B3C405000", "28-A2B3C4050000", "28.A2B3C40500G0"}) {
    EXPECT_FALSE(ParseOwfsDeviceName(other, parsed)) << other;
  }
}

struct Driver {
  const char* name;
  std::vector<std::string> simOptions;
  const char* owserverOption;
};

class OwserverMasterTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    if (!testsupport::OwfsInstalled()) GTEST_SKIP() << "owserver is not installed";
    std::vector<std::string> options = GetParam().simOptions;
    for (const char* line :
         {"ds18b20 serial=0000000005C4B3A2 temp=21.25 conversion=fast",
          "ds18b20 serial=00000000A0B1 temp=-10.125 power=parasite conversion=fast",
          "ds18s20 serial=000000123456 temp=-5.5 conversion=fast",
          "device family=01 serial=0000001A2B3C"}) {
      options.insert(options.end(), {"--device", line});
    }
    sim = std::make_unique<testsupport::SimProcess>(GRADOVIK_SIM_PATH, options);
    ASSERT_TRUE(sim->ready()) << sim->readyLine();
    ASSERT_TRUE(server.Start({GetParam().owserverOption, sim->link()}));
  }

  std::vector<RomCode> Enumerate() {
    std::vector<RomCode> found;
    master.BeginSearch();
    while (!master.SearchDone() && found.size() < 10) {
      RomCode rom{};
      const MasterError error = master.NextDevice(rom, 1, nullptr);
      if (error != MasterError::None) {
        ADD_FAILURE() << "listing failed: " << static_cast<int>(error);
        break;
      }
      found.push_back(rom);
    }
    return found;
  }

  static int16_t Raw(const Scratchpad& pad) { return static_cast<int16_t>(pad[0] | (pad[1] << 8)); }

  const RomCode b20 = MakeRom(0x28, 0x5C4B3A2);
  const RomCode parasite = MakeRom(0x28, 0xA0B1);
  const RomCode s20 = MakeRom(0x10, 0x123456);
  const RomCode serialNumber = MakeRom(0x01, 0x1A2B3C);
  std::unique_ptr<testsupport::SimProcess> sim;
  testsupport::OwServer server;
  OwserverMaster master{{500, 3000, 8000}};
};

TEST_P(OwserverMasterTest, ListsConvertsAndReadsTrueScratchpads) {
  ASSERT_EQ(master.Open(server.address()), MasterError::None);
  EXPECT_FALSE(master.Gone());
  const std::vector<RomCode> found = Enumerate();
  EXPECT_EQ(std::set<RomCode>(found.begin(), found.end()),
            (std::set<RomCode>{b20, parasite, s20, serialNumber}));
  EXPECT_EQ(found.size(), 4u);
  RomCode rom{};
  EXPECT_EQ(master.NextDevice(rom, 0, nullptr), MasterError::NoData);
  EXPECT_EQ(master.Verify(s20), MasterError::None);
  EXPECT_EQ(master.Verify(MakeRom(0x28, 0x99)), MasterError::NoData);

  Scratchpad pad{};
  ASSERT_EQ(master.ReadScratchpad(b20, pad), MasterError::None);
  EXPECT_EQ(Raw(pad), 85 * 16) << "never converted: the power-on value, for the worker to refuse";
  EXPECT_EQ(pad[6], 0x0C);

  ASSERT_EQ(master.ConvertAll(), MasterError::None);
  EXPECT_FALSE(master.ConversionDone()) << "the worker waits the conversion time";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::pair<RomCode, int16_t> expected[] = {
      {b20, 21.25 * 16}, {parasite, -10.125 * 16}, {s20, -5.5 * 2}};
  for (const auto& [device, raw] : expected) {
    ASSERT_EQ(master.ReadScratchpad(device, pad), MasterError::None);
    EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]);
    EXPECT_EQ(Raw(pad), raw);
  }
  PowerSupply power = PowerSupply::Unknown;
  ASSERT_EQ(master.ReadPowerSupply(parasite, power), MasterError::None);
  EXPECT_EQ(power, PowerSupply::Parasite);
  ASSERT_EQ(master.ReadPowerSupply(b20, power), MasterError::None);
  EXPECT_EQ(power, PowerSupply::External);

  // The server refuses a damaged scratchpad itself: a failed exchange, never a reading. A
  // device that does not answer reads as a silent line does.
  ASSERT_EQ(sim->Command("crc 28-000005C4B3A2-2F on").rfind("ok", 0), 0u);
  EXPECT_EQ(master.ReadScratchpad(b20, pad), MasterError::Exchange);
  EXPECT_FALSE(master.Gone()) << "the server is still there";
  ASSERT_EQ(sim->Command("absent 28-000005C4B3A2-2F on").rfind("ok", 0), 0u);
  ASSERT_EQ(master.ReadScratchpad(b20, pad), MasterError::None);
  EXPECT_EQ(pad, (Scratchpad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(master.Verify(b20), MasterError::NoData);
}

// The resolution reaches the chip's scratchpad alone and stays through the server's bulk
// conversion; the EEPROM is written only by the explicit copy.
TEST_P(OwserverMasterTest, WritesTheResolutionAndCopiesToEepromOnlyWhenAsked) {
  ASSERT_EQ(master.Open(server.address()), MasterError::None);
  const std::string b20Text = "memory 28-000005C4B3A2-2F";
  ASSERT_EQ(sim->Command(b20Text), "ok scratchpad=12 eeprom=12 copies=0");
  struct Case {
    uint8_t configuration;
    const char* memory;
  };
  Scratchpad pad{};
  for (const Case& c : {Case{0x3F, "ok scratchpad=10 eeprom=12 copies=0"},
                        Case{0x1F, "ok scratchpad=9 eeprom=12 copies=0"}}) {
    ASSERT_EQ(master.WriteScratchpad(b20, {0x4B, 0x46, c.configuration}), MasterError::None);
    EXPECT_EQ(sim->Command(b20Text), c.memory);
    ASSERT_EQ(master.ConvertAll(), MasterError::None);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(master.ReadScratchpad(b20, pad), MasterError::None);
    EXPECT_EQ(pad[4], c.configuration);
    const int step = 1 << (3 - ((c.configuration >> 5) & 3));  // in 1/16 °C
    EXPECT_EQ(Raw(pad) % step, 0) << "converted at the resolution written";
    EXPECT_LT(std::abs(Raw(pad) - 21.25 * 16), step);
  }
  EXPECT_EQ(master.CopyScratchpad(parasite, PowerSupply::Parasite), MasterError::Argument);
  ASSERT_EQ(master.CopyScratchpad(b20, PowerSupply::External), MasterError::None);
  EXPECT_EQ(sim->Command(b20Text), "ok scratchpad=9 eeprom=9 copies=1");
}

TEST_P(OwserverMasterTest, AServerThatGoesIsReachedAgainWhenItComesBack) {
  ASSERT_EQ(master.Open(server.address()), MasterError::None);
  server.Stop();
  Scratchpad pad{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(master.ReadScratchpad(s20, pad), MasterError::Exchange);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(master.Gone());
  EXPECT_EQ(master.Open(server.address()), MasterError::NoPort);

  ASSERT_TRUE(server.Start({GetParam().owserverOption, sim->link()}));
  ASSERT_EQ(master.Open(server.address()), MasterError::None);
  EXPECT_FALSE(master.Gone());
  ASSERT_EQ(master.ReadScratchpad(s20, pad), MasterError::None);
  EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OwserverMasterTest,
                         ::testing::Values(Driver{"Passive", {}, "--passive"},
                                           Driver{"Ds2480b", {"--ds2480b"}, "-d"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that takes the connection and then says nothing, or answers nonsense.
class SilentPeer {
 public:
  explicit SilentPeer(bool garbage) : garbage_(garbage) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    std::vector<int> kept;
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      if (garbage_) {
        // A header that announces a payload far beyond any reply.
        const uint8_t header[24] = {0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF};
        send(fd, header, sizeof header, MSG_NOSIGNAL);
      }
      kept.push_back(fd);
    }
    for (int fd : kept) close(fd);
  }

  bool garbage_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(OwserverBoundsTest, ASilentOrGarblingPeerCostsOneBoundedMessage) {
  for (bool garbage : {false, true}) {
    SilentPeer peer(garbage);
    OwserverMaster master({300, 300, 600});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(master.Open(peer.address()), MasterError::NoPort) << garbage;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << garbage;
    EXPECT_TRUE(master.Gone());
  }
  OwserverMaster master({300, 300, 600});
  EXPECT_EQ(master.Open("no-such-host.invalid:4304"), MasterError::NoPort);
  EXPECT_EQ(master.Open("[::1"), MasterError::NoPort);
  EXPECT_EQ(master.ConvertAll(), MasterError::NoPort);
}

}  // namespace
