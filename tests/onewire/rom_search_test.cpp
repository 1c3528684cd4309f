// The ROM search on the virtual bus and the CRC-8.
#include <algorithm>
#include <random>
#include <set>

#include "tests/onewire/serial_fakes.h"

namespace {

// The tree order of the search: ROM bits from position 1 upwards, 0 before 1.
uint64_t TreeKey(const RomCode& rom) {
  uint64_t key = 0;
  for (int position = 0; position < 64; ++position) {
    key = key << 1 | ((rom[position / 8] >> (position % 8)) & 1);
  }
  return key;
}

class SearchTest : public LinkTest {
 protected:
  // Enumerates the bus as device discovery does; returns the codes and the final error.
  std::pair<std::vector<RomCode>, OwError> Enumerate() {
    std::vector<RomCode> found;
    OwSearchReset();
    RomCode rom{};
    while (OwSearchNext(rom.data(), OwCurrentPort) == 1) found.push_back(rom);
    return {found, OwLastError()};
  }

  // Opens the current port through a write counter on the virtual bus.
  void OpenCounting() {
    Use(counting);
    OpenCurrent();
  }

  // Family codes 0x28 and 0x38 differ first in bit 4 of byte 0, bit position 5.
  void AddPairBranchingAtFive() {
    for (const RomCode& rom : {zeroAtFive, oneAtFive})
      bus.AddDevice({rom, 20.0, PowerMode::External});
  }

  CountingSerial counting{sim};
  const RomCode zeroAtFive = MakeRom(0x28, 0xABCDEF);
  const RomCode oneAtFive = MakeRom(0x38, 0xABCDEF);
};

TEST_F(SearchTest, OneDevice) {
  const RomCode only = AddThermometer(0x28, 0x5C4B3A2);
  OpenCounting();

  RomCode rom{};
  ASSERT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 1);
  EXPECT_EQ(rom, only);
  EXPECT_EQ(OwThreadSearchState().lastDevice, 1);
  EXPECT_EQ(OwThreadSearchState().lastDiscrepancy, 0);

  const int32_t writes = counting.writeCount;
  RomCode untouched{};
  EXPECT_EQ(OwSearchNext(untouched.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoData);
  EXPECT_EQ(counting.writeCount, writes);  // no bus traffic
  EXPECT_EQ(untouched, RomCode{});
}

TEST_F(SearchTest, TwoDevicesBranchingAtPositionFive) {
  AddPairBranchingAtFive();
  OpenCurrent();

  RomCode rom{};
  ASSERT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 1);
  EXPECT_EQ(rom, zeroAtFive);
  EXPECT_EQ(OwThreadSearchState().lastDiscrepancy, 5);
  EXPECT_EQ(OwThreadSearchState().lastDevice, 0);

  ASSERT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 1);
  EXPECT_EQ(rom, oneAtFive);
  EXPECT_EQ(OwThreadSearchState().lastDevice, 1);

  EXPECT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoData);
}

TEST_F(SearchTest, ManyDevicesAreEachFoundOnceInTreeOrder) {
  std::mt19937_64 random(20240611);
  std::vector<RomCode> expected;
  std::set<RomCode> unique;
  while (expected.size() < 60) {
    const uint8_t family = (random() & 1) != 0 ? 0x28 : 0x10;
    const RomCode rom = MakeRom(family, random() & 0xFFFFFFFFFFFFull);
    if (!unique.insert(rom).second) continue;
    bus.AddDevice({rom, 20.0, PowerMode::External});
    expected.push_back(rom);
  }
  std::sort(expected.begin(), expected.end(),
            [](const RomCode& a, const RomCode& b) { return TreeKey(a) < TreeKey(b); });
  OpenCurrent();

  const auto [found, error] = Enumerate();
  EXPECT_EQ(found, expected);
  EXPECT_EQ(error, OwErrNoData);
}

TEST_F(SearchTest, EmptyBusFailsAtTheResetAndLeavesTheStateAlone) {
  OpenCurrent();
  OwThreadSearchState().lastDiscrepancy = 9;
  RomCode rom{};
  EXPECT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoResponse);
  EXPECT_EQ(OwThreadSearchState().lastDiscrepancy, 9);
  EXPECT_EQ(OwThreadSearchState().rom, RomCode{});

  EXPECT_EQ(OwSearchNext(nullptr, 7), 0);  // the null output wins over the closed port
  EXPECT_EQ(OwLastError(), OwErrArgument);
  OwClose(OwCurrentPort);
  EXPECT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
}

TEST_F(SearchTest, DeviceLeavingMidPassEndsTheStepWithASearchError) {
  AddPairBranchingAtFive();
  OpenCounting();
  RomCode rom{};
  ASSERT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 1);
  ASSERT_EQ(rom, zeroAtFive);

  // The next pass takes the 1 branch at position 5; that device goes away at bit 20
  // (the reset byte and the 8 slots of the command come first, then three slots per bit).
  counting.actAtByte = counting.byteCount + 1 + 8 + 3 * 20;
  counting.afterWrite = [&] { bus.RemoveDevice(oneAtFive); };
  RomCode untouched{};
  EXPECT_EQ(OwSearchNext(untouched.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrSearch);
  EXPECT_EQ(untouched, RomCode{});
  EXPECT_EQ(OwThreadSearchState().lastDiscrepancy, 5);
  EXPECT_EQ(OwThreadSearchState().lastDevice, 0);

  const auto [found, error] = Enumerate();
  EXPECT_EQ(found, std::vector<RomCode>{zeroAtFive});
  EXPECT_EQ(error, OwErrNoData);
}

TEST_F(SearchTest, ExchangeFailureMidSearchIsReported) {
  AddThermometer(0x28, 1);
  OpenCounting();
  counting.actAtByte = counting.byteCount + 1 + 8 + 3 * 30;
  counting.afterWrite = [&] { bus.SetLineFault(LineFault::NoEcho); };
  RomCode rom{};
  EXPECT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(OwThreadSearchState().lastDevice, 0);
}

// The batched search against the plain one: the same scene on two identical buses.
struct SearchStepOutcome {
  int32_t result;
  OwError error;
  RomCode rom;
  int32_t lastDiscrepancy;
  uint8_t lastDevice;
  RomCode path;  // the state's rom, which a failed step may have changed in part
  bool operator==(const SearchStepOutcome&) const = default;
};

struct SearchSceneRun {
  std::vector<SearchStepOutcome> steps;  // up to the first step that did not find a code
  std::vector<CountingSerial::WireByte> wire;
  int32_t writes;
};

// A step is 1 reset byte, 8 command slots and 3 slots a bit: 201 bytes. The reads of bit k
// of the first step end at byte 3k + 8, where both exchanges end a write.
constexpr int32_t SearchStepBytes = 1 + 8 + 3 * 64;
constexpr int32_t ReadsOfBitEnd(int32_t bit) {
  return 3 * bit + 8;
}

using SceneDevices = std::vector<RomCode> (*)(VirtualBus&);  // before the port opens
using SceneEvent = void (*)(VirtualBus&, const std::vector<RomCode>& devices);

struct SearchScene {
  const char* name;
  SceneDevices devices;
  int32_t actAtByte;  // when `event` happens; 0: nothing happens mid-search
  SceneEvent event;
  int32_t maxSteps;
  size_t found;
  OwError finalError;
};

SearchSceneRun PlaySearchScene(const SearchScene& scene, testsupport::Exchanges exchanges) {
  SceneRig rig;
  rig.Use();
  const std::vector<RomCode> roms = scene.devices(rig.bus);
  EXPECT_TRUE(rig.Open());
  if (scene.event != nullptr) rig.ActAtByte(scene.actAtByte, [&] { scene.event(rig.bus, roms); });
  SearchSceneRun run;
  for (int32_t step = 0; step < scene.maxSteps; ++step) {
    RomCode rom{};
    const int32_t result = testsupport::SearchNextIn(exchanges, rom.data(), OwCurrentPort);
    const OwSearchState& state = OwThreadSearchState();
    run.steps.push_back(
        {result, OwLastError(), rom, state.lastDiscrepancy, state.lastDevice, state.rom});
    if (result != 1) break;
  }
  run.wire = rig.counting.wire;
  run.writes = rig.counting.writeCount;
  OwClose(OwCurrentPort);
  OwUsePlatform(PosixSerial(), SystemClock());
  return run;
}

std::vector<RomCode> RandomDevices(VirtualBus& bus, size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::set<RomCode> unique;
  while (unique.size() < count) {
    const uint8_t family = (random() & 1) != 0 ? 0x28 : 0x10;
    const RomCode rom = MakeRom(family, random() & 0xFFFFFFFFFFFFull);
    if (unique.insert(rom).second) bus.AddDevice({rom, 20.0, PowerMode::External});
  }
  return {unique.begin(), unique.end()};
}

std::vector<RomCode> PairBranchingAtFive(VirtualBus& bus) {
  const std::vector<RomCode> roms = {MakeRom(0x28, 0xABCDEF), MakeRom(0x38, 0xABCDEF)};
  for (const RomCode& rom : roms) bus.AddDevice({rom, 20.0, PowerMode::External});
  return roms;
}
std::vector<RomCode> HundredDevices(VirtualBus& bus) {
  return RandomDevices(bus, 100, 20261218);
}
std::vector<RomCode> OneDevice(VirtualBus& bus) {
  return RandomDevices(bus, 1, 7);
}
std::vector<RomCode> NoDevice(VirtualBus&) {
  return {};
}
std::vector<RomCode> OneDeviceOnAShortedBus(VirtualBus& bus) {
  bus.SetLineFault(LineFault::Shorted);
  return OneDevice(bus);
}

template <size_t index>
void DeviceLeaves(VirtualBus& bus, const std::vector<RomCode>& devices) {
  bus.RemoveDevice(devices[index]);
}
template <LineFault fault>
void LineFails(VirtualBus& bus, const std::vector<RomCode>&) {
  bus.SetLineFault(fault);
}

constexpr int32_t SecondStep = SearchStepBytes;

const SearchScene SearchScenes[] = {
    {"HundredRandomDevices", HundredDevices, 0, nullptr, 200, 100, OwErrNoData},
    {"OneDevice", OneDevice, 0, nullptr, 5, 1, OwErrNoData},
    {"NoPresence", NoDevice, 0, nullptr, 5, 0, OwErrNoResponse},
    // A bus held low reads 0 for every bit and its complement: a branch point at every bit.
    {"ShortedBus", OneDeviceOnAShortedBus, 0, nullptr, 3, 3, OwErrNone},
    {"DeviceLeavesMidSearch", PairBranchingAtFive, SecondStep + ReadsOfBitEnd(20), DeviceLeaves<1>,
     5, 1, OwErrSearch},
    {"DeviceLeavesBeforeTheLastDirection", OneDevice, ReadsOfBitEnd(64), DeviceLeaves<0>, 5, 1,
     OwErrNoData},
    {"EchoLostMidSearch", OneDevice, ReadsOfBitEnd(30), LineFails<LineFault::NoEcho>, 5, 0,
     OwErrExchange},
    // The last direction slot's echo is not checked, in either exchange.
    {"EchoLostAtTheLastDirection", OneDevice, ReadsOfBitEnd(64), LineFails<LineFault::NoEcho>, 5, 1,
     OwErrNoData},
    {"EchoDoubledMidSearch", OneDevice, ReadsOfBitEnd(10), LineFails<LineFault::DoubledEcho>, 5, 0,
     OwErrExchange},
};

class SearchExchanges : public LinkTest, public ::testing::WithParamInterface<SearchScene> {};

TEST_P(SearchExchanges, BatchedSearchPutsThePlainSlotsOnTheWireAndEndsAlike) {
  const SearchScene& scene = GetParam();
  const SearchSceneRun plain = PlaySearchScene(scene, testsupport::Exchanges::Plain);
  const SearchSceneRun batched = PlaySearchScene(scene, testsupport::Exchanges::Link);

  ASSERT_FALSE(plain.steps.empty());
  size_t found = 0;
  for (const SearchStepOutcome& step : plain.steps) found += step.result == 1 ? 1 : 0;
  EXPECT_EQ(found, scene.found);
  EXPECT_EQ(plain.steps.back().error, scene.finalError);
  EXPECT_EQ(batched.steps, plain.steps);
  EXPECT_LE(batched.writes, plain.writes);
  if (scene.finalError != OwErrExchange) {
    EXPECT_EQ(batched.wire, plain.wire);
    return;
  }
  // A lost echo shows one write later in the batched search, which has sent the rest of
  // that write by then: at most the two read slots of the failing bit.
  ASSERT_GE(batched.wire.size(), plain.wire.size());
  EXPECT_LE(batched.wire.size() - plain.wire.size(), 2u);
  EXPECT_TRUE(std::equal(plain.wire.begin(), plain.wire.end(), batched.wire.begin()));
}

INSTANTIATE_TEST_SUITE_P(Scenes, SearchExchanges, ::testing::ValuesIn(SearchScenes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTest, BatchedSearchTakesAboutOneRoundTripABit) {
  RandomDevices(bus, 10, 99);
  OpenCounting();
  const int32_t before = counting.writeCount;
  const auto [found, error] = Enumerate();
  ASSERT_EQ(found.size(), 10u);
  // A reset, the command, the first bit's reads, one write a bit after, the last direction.
  EXPECT_EQ((counting.writeCount - before) / 10, 1 + 1 + 1 + 63 + 1);
}

TEST(Crc8, KnownAnswers) {
  const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const std::vector<uint8_t> romBody = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(OwCrc8(digits.data(), 9), 0xA1);
  EXPECT_EQ(OwCrc8(romBody.data(), 7), 0xA2);
  std::vector<uint8_t> rom = romBody;
  rom.push_back(0xA2);
  EXPECT_EQ(OwCrc8(rom.data(), 8), 0);
  const RomCode made = MakeRom(0x28, 0x5C4B3A2);
  EXPECT_EQ(OwCrc8(made.data(), 8), 0);  // agrees with the virtual bus's own CRC
  EXPECT_EQ(OwLastError(), OwErrNone);
}

TEST(Crc8, InvalidInputIsAnArgumentErrorAndValidInputClearsIt) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (int32_t length : {0, -1}) {
    EXPECT_EQ(OwCrc8(digits, length), 0);
    EXPECT_EQ(OwLastError(), OwErrArgument);
  }
  EXPECT_EQ(OwCrc8(nullptr, 9), 0);
  EXPECT_EQ(OwLastError(), OwErrArgument);
  EXPECT_EQ(OwCrc8(digits, 9), 0xA1);
  EXPECT_EQ(OwLastError(), OwErrNone);
}

}  // namespace

namespace {

// A step that fails on the link is tried again from the state it began with: a late echo
// anywhere in an enumeration costs that step only, and every device is found once.
TEST_F(SearchTest, RetryingSearchRidesOutLateEchoes) {
  std::mt19937_64 random(20261218);
  std::set<RomCode> expected;
  while (expected.size() < 30) {
    const RomCode rom = MakeRom(0x28, random() & 0xFFFFFFFFFFFFull);
    if (expected.insert(rom).second) bus.AddDevice({rom, 20.0, PowerMode::External});
  }
  OpenCurrent();
  bus.SetLateEchoes(1000, 60);
  std::set<RomCode> found;
  OwSearchReset();
  RomCode rom{};
  while (OwSearchNextRetrying(rom.data(), 3, OwCurrentPort) == 1)
    EXPECT_TRUE(found.insert(rom).second);
  EXPECT_EQ(OwLastError(), OwErrNoData);
  EXPECT_EQ(found, expected);
  EXPECT_GE(bus.heldEchoes(), 5u) << "the fault must have struck";
}

struct RetryCase {
  const char* name;
  std::function<void(VirtualBus&)> arrange;
  int32_t result;
  OwError error;
  uint32_t resets;  // attempts made: a direction slot's echo is checked with the next reads
};

class SearchRetry : public SearchTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SearchRetry, StopsAtTheBoundOrAtAFinalError) {
  const RetryCase& c = GetParam();
  bus.AddDevice({zeroAtFive, 20.0, PowerMode::External});
  OpenCurrent();
  c.arrange(bus);
  uint32_t resets = 0;
  bus.SetTraceSink([&resets](const std::string& line) { resets += line.rfind("reset", 0) == 0; });
  const OwSearchState before = OwThreadSearchState();
  RomCode rom{};
  EXPECT_EQ(OwSearchNextRetrying(rom.data(), 3, OwCurrentPort), c.result);
  EXPECT_EQ(OwLastError(), c.error);
  EXPECT_EQ(resets, c.resets);
  bus.SetTraceSink(nullptr);
  if (c.result == 0) {
    EXPECT_EQ(OwThreadSearchState().lastDiscrepancy, before.lastDiscrepancy);
    EXPECT_EQ(OwThreadSearchState().rom, before.rom);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchRetry,
    ::testing::Values(
        RetryCase{"Found", [](VirtualBus&) {}, 1, OwErrNone, 1},
        // Byte 0 is the reset, 1..8 the command, then read, read, write for each bit.
        RetryCase{"LateReadSlotEcho", [](VirtualBus& bus) { bus.HoldEcho(21, 60); }, 1, OwErrNone,
                  2},
        RetryCase{"LateWriteSlotEcho", [](VirtualBus& bus) { bus.HoldEcho(20, 60); }, 1, OwErrNone,
                  2},
        RetryCase{"DeadLine", [](VirtualBus& bus) { bus.SetLineFault(LineFault::NoEcho); }, 0,
                  OwErrExchange, 4},
        RetryCase{"EndOfTheEnumeration",
                  [](VirtualBus&) {
                    RomCode rom{};
                    OwSearchNext(rom.data(), OwCurrentPort);
                  },
                  0, OwErrNoData, 0},
        RetryCase{"NoPort", [](VirtualBus&) { OwClose(OwCurrentPort); }, 0, OwErrNoPort, 0},
        RetryCase{"NoPresence",
                  [](VirtualBus& bus) {
                    for (const DeviceSetup& device : bus.Devices()) bus.SetAbsent(device.rom, true);
                  },
                  0, OwErrNoResponse, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
