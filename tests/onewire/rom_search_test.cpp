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
  // (the reset and the command byte are the first two writes, then three per bit).
  counting.actAtWrite = counting.writeCount + 2 + 3 * 20;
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
  counting.actAtWrite = counting.writeCount + 2 + 3 * 30;
  counting.afterWrite = [&] { bus.SetLineFault(LineFault::NoEcho); };
  RomCode rom{};
  EXPECT_EQ(OwSearchNext(rom.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(OwThreadSearchState().lastDevice, 0);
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
  bus.SetLateEchoes(500, 60);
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
  uint32_t resets;  // attempts made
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
                  1},
        RetryCase{"DeadLine", [](VirtualBus& bus) { bus.SetLineFault(LineFault::NoEcho); }, 0,
                  OwErrExchange, 4},
        RetryCase{"EndOfTheEnumeration",
                  [](VirtualBus&) {
                    RomCode rom{};
                    OwSearchNext(rom.data(), OwCurrentPort);
                  },
                  0, OwErrNoData, 0},
        RetryCase{"NoPort", [](VirtualBus&) { OwClose(OwCurrentPort); }, 0, OwErrNoPort, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
