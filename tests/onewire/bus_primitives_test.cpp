// Resets, time slots, blocks and the command sequences: results, errors, echo counting,
// wait limits and the low-CPU sleeps.
#include <functional>
#include <optional>

#include "tests/onewire/serial_fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Answers every reset byte with `resetEcho`, slots with themselves.
ScriptedSerial::EchoFn ResetAnswer(Bytes resetEcho) {
  return [resetEcho](int32_t speed, const Bytes& written) {
    return speed == OwResetBaud ? resetEcho : written;
  };
}

struct ResetCase {
  const char* name;
  Bytes echo;
  int32_t result;
  OwError error;
};

class ResetOutcome : public LinkTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetOutcome, ReadsPresenceFromTheEchoAndReturnsToSlotSpeed) {
  const ResetCase& c = GetParam();
  Use(scripted);
  const int32_t handle = OpenCurrent();
  scripted.echo = ResetAnswer(c.echo);
  scripted.writes.clear();
  scripted.input = {0x55};  // stale input must not count as the echo

  EXPECT_EQ(OwReset(OwCurrentPort), c.result);
  EXPECT_EQ(OwLastError(), c.error);
  ASSERT_EQ(scripted.writes.size(), 1u);
  EXPECT_EQ(scripted.writes[0].speed, OwResetBaud);
  EXPECT_EQ(scripted.writes[0].bytes, Bytes{0xF0});
  EXPECT_EQ(scripted.speed, OwSlotBaud);
  EXPECT_EQ(scripted.BytesWaiting(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Echoes, ResetOutcome,
                         ::testing::Values(ResetCase{"NoDevice", {0xF0}, 0, OwErrNoResponse},
                                           ResetCase{"Presence", {0xE0}, 1, OwErrNone},
                                           ResetCase{"BusHeldLow", {0x00}, 1, OwErrNone},
                                           ResetCase{"NoEcho", {}, 0, OwErrExchange},
                                           ResetCase{"TwoBytes", {0xE0, 0xE0}, 0, OwErrExchange}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ResetOnAVirtualBusSeesPresenceOnlyWithADevice) {
  OpenCurrent();
  EXPECT_EQ(OwReset(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoResponse);
  AddThermometer(0x28, 1);
  EXPECT_EQ(OwReset(OwCurrentPort), 1);
  EXPECT_EQ(OwLastError(), OwErrNone);
  EXPECT_EQ(sim.speed(), OwSlotBaud);
  OwClose(OwCurrentPort);
  EXPECT_EQ(OwReset(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
}

// Every echo wait gives up at its limit when nothing comes back, then waits as long again
// (plus the exchange's wire time) for an echo that may only be late.
struct LimitCase {
  const char* name;
  std::function<void()> operation;
  uint32_t limitMs;
  uint32_t strayMs;
};

class EchoWaitLimit : public LinkTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(EchoWaitLimit, EndsAtTheLimitWithAnExchangeError) {
  OpenCurrent();
  bus.SetLineFault(LineFault::NoEcho);
  const uint32_t start = clock.now();
  GetParam().operation();
  const uint32_t elapsed = clock.now() - start;
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_GE(elapsed, GetParam().limitMs + GetParam().strayMs);
  EXPECT_LE(elapsed, GetParam().limitMs + GetParam().strayMs + 5);
}

const Bytes NineBytes(9, 0xA5);

INSTANTIATE_TEST_SUITE_P(
    Waits, EchoWaitLimit,
    ::testing::Values(
        LimitCase{"Reset", [] { EXPECT_EQ(OwReset(OwCurrentPort), 0); }, 32, 2 + 32},
        LimitCase{"TouchByte", [] { EXPECT_EQ(OwTouchByte(0x00, OwCurrentPort), 0xFF); }, 36,
                  1 + 36},
        LimitCase{"ReadBit",
                  [] { EXPECT_EQ(OwReadBit(OwCheckPort(OwCurrentPort), OwReadSlot), 1); }, 36,
                  1 + 36},
        LimitCase{"WriteNineBytes",
                  [] { EXPECT_EQ(OwWriteBytes(NineBytes.data(), 9, OwCurrentPort), 0); }, 54,
                  7 + 54},
        LimitCase{"ReadNineBytes",
                  [] {
                    Bytes buffer(9);
                    EXPECT_EQ(OwReadBytes(buffer.data(), 9, OwCurrentPort), 0);
                  },
                  54, 7 + 54}),
    [](const auto& info) { return std::string(info.param.name); });

// A block echo of the wrong length fails and leaves nothing behind.
struct EchoCountCase {
  const char* name;
  LineFault fault;
  bool read;
};

class BlockEchoCount : public LinkTest, public ::testing::WithParamInterface<EchoCountCase> {};

TEST_P(BlockEchoCount, WrongLengthIsAnExchangeErrorAndIsDiscarded) {
  const int32_t handle = OpenCurrent();
  bus.SetLineFault(GetParam().fault);
  Bytes buffer(9, 0x11);
  const int32_t result = GetParam().read ? OwReadBytes(buffer.data(), 9, OwCurrentPort)
                                         : OwWriteBytes(NineBytes.data(), 9, OwCurrentPort);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(sim.BytesWaiting(handle), 0);
  EXPECT_EQ(buffer, Bytes(9, 0x11));  // written only on success
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlockEchoCount,
    ::testing::Values(EchoCountCase{"ReadShort", LineFault::ShortEcho, true},
                      EchoCountCase{"WriteShort", LineFault::ShortEcho, false},
                      EchoCountCase{"ReadDoubled", LineFault::DoubledEcho, true},
                      EchoCountCase{"WriteDoubled", LineFault::DoubledEcho, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ShortWritesAreExchangeErrors) {
  OpenCurrent();
  AddThermometer(0x28, 1);
  sim.SetWriteShort(true);
  Bytes buffer(2);
  EXPECT_EQ(OwWriteBytes(0xCC, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(OwReadBytes(buffer.data(), 2, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
}

TEST_F(LinkTest, BlockArgumentsAreCheckedBeforeThePort) {
  Bytes buffer(4);
  // Port closed: an argument error still wins.
  for (int32_t count : {0, -1, 1000000}) {
    EXPECT_EQ(OwReadBytes(buffer.data(), count, OwCurrentPort), 0) << count;
    EXPECT_EQ(OwLastError(), OwErrArgument) << count;
    EXPECT_EQ(OwWriteBytes(buffer.data(), count, OwCurrentPort), 0) << count;
    EXPECT_EQ(OwLastError(), OwErrArgument) << count;
  }
  EXPECT_EQ(OwReadBytes(nullptr, 1, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrArgument);

  const int32_t handle = OpenCurrent();
  sim.InjectInput({7, 7});
  for (int32_t count : {1, 2}) {
    EXPECT_EQ(OwWriteBytes(nullptr, count, OwCurrentPort), 0);
    EXPECT_EQ(OwLastError(), OwErrArgument);
  }
  EXPECT_EQ(sim.BytesWaiting(handle), 2);  // input untouched
  EXPECT_EQ(OwWriteBytes(buffer.data(), 1, OwCurrentPort), 1);
  EXPECT_EQ(OwLastError(), OwErrNone);
  EXPECT_EQ(OwWriteBytes(0x00, 7), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
}

TEST_F(LinkTest, BytesGoOutAsSlotsLeastSignificantBitFirst) {
  Use(scripted);
  OpenCurrent();
  scripted.writes.clear();
  const Bytes twoBytes = {0xCC, 0x01};
  EXPECT_EQ(OwWriteBytes(0x00, OwCurrentPort), 1);
  EXPECT_EQ(OwWriteBytes(twoBytes.data(), 2, OwCurrentPort), 1);
  ASSERT_EQ(scripted.writes.size(), 2u);
  EXPECT_EQ(scripted.writes[0].bytes, Bytes(8, 0x00));
  const Bytes slots = {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(scripted.writes[1].bytes, slots);
  EXPECT_EQ(scripted.writes[1].speed, OwSlotBaud);
}

TEST_F(LinkTest, ReadSlotsDecodeOnlyFullOnesAsOne) {
  Use(scripted);
  OpenCurrent();
  scripted.echo = [](int32_t, const Bytes& written) {
    Bytes echo = written;
    const Bytes firstByte = {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(firstByte.begin(), firstByte.end(), echo.begin());
    echo[8] = 0x7F;  // a device holding the slot low late still counts as 0
    return echo;
  };
  scripted.writes.clear();
  Bytes buffer(2);
  ASSERT_EQ(OwReadBytes(buffer.data(), 2, OwCurrentPort), 1);
  EXPECT_EQ(buffer, (Bytes{0x7D, 0xFE}));
  ASSERT_EQ(scripted.writes.size(), 1u);
  EXPECT_EQ(scripted.writes[0].bytes, Bytes(16, 0xFF));
}

TEST_F(LinkTest, SingleSlots) {
  Use(scripted);
  const int32_t handle = OpenCurrent();
  scripted.echo = [](int32_t, const Bytes& written) {
    return written[0] == 0xFF ? Bytes{0xFC} : written;  // a device answering 0 to every read
  };
  EXPECT_EQ(OwTouchByte(0xFF, OwCurrentPort), 0x00);
  EXPECT_EQ(OwTouchByte(0x00, OwCurrentPort), 0x00);
  scripted.echo = [](int32_t, const Bytes& written) { return written; };
  EXPECT_EQ(OwTouchByte(0xA5, OwCurrentPort), 0xA5);
  EXPECT_EQ(OwLastError(), OwErrNone);

  // Mode 1 leaves the echo for a following decode, mode 3 consumes it.
  scripted.writes.clear();
  EXPECT_EQ(OwWriteBit(1, handle, OwSlotWait), 0);
  EXPECT_EQ(scripted.BytesWaiting(handle), 1);
  EXPECT_EQ(OwReadBit(handle, 0), 1);
  EXPECT_EQ(OwWriteBit(0, handle, OwWriteSlot), 0);
  EXPECT_EQ(scripted.BytesWaiting(handle), 0);
  EXPECT_EQ(scripted.writes.size(), 2u);

  // A read slot without its echo reads 1; the error tells it apart.
  EXPECT_EQ(OwReadBit(handle, 0), 1);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(OwTouchByte(0x00, OwCurrentPort + 1), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
}

struct SleepCase {
  const char* name;
  bool lowCpu;
  std::function<void(int32_t handle)> operation;
  int32_t sleeps;
  uint64_t sleptMs;
};

class EchoWaitSleeps : public LinkTest, public ::testing::WithParamInterface<SleepCase> {};

// With instant echoes each wait ends at its first poll, so the sleeps before it show.
TEST_P(EchoWaitSleeps, SleepBeforeTheFirstPollOnlyWhereAsked) {
  AddThermometer(0x28, 1);
  const int32_t handle = OpenCurrent();
  OwSetOptions(GetParam().lowCpu ? OwOptionLowCpu : 0);
  const int32_t calls = clock.sleepCalls();
  const uint64_t slept = clock.totalSleptMs();
  GetParam().operation(handle);
  EXPECT_EQ(OwLastError(), OwErrNone);
  EXPECT_EQ(clock.sleepCalls() - calls, GetParam().sleeps);
  EXPECT_EQ(clock.totalSleptMs() - slept, GetParam().sleptMs);
}

void ReadOneSlot(int32_t handle) {
  OwReadBit(handle, OwReadSlot);
}
void WriteCommand(int32_t) {
  OwWriteBytes(0xCC, OwCurrentPort);
}
void ResetBus(int32_t) {
  OwReset(OwCurrentPort);
}
void ExchangeSearchSlots(int32_t handle) {
  const uint8_t slots[3] = {0xFF, 0xFF, 0xFF};
  uint8_t echo[3];
  OwExchangeSlots(slots, echo, 3, handle);
}

// The reset's 2 ms sleeps stay with the low-CPU option; without it the reset sleeps in the
// serial service until its echo is there.
INSTANTIATE_TEST_SUITE_P(Options, EchoWaitSleeps,
                         ::testing::Values(SleepCase{"SlotLowCpu", true, ReadOneSlot, 1, 1},
                                           SleepCase{"SlotBusy", false, ReadOneSlot, 0, 0},
                                           SleepCase{"BlockLowCpu", true, WriteCommand, 1, 2},
                                           SleepCase{"BlockBusy", false, WriteCommand, 0, 0},
                                           SleepCase{"Reset", false, ResetBus, 0, 0},
                                           SleepCase{"ResetLowCpu", true, ResetBus, 1, 2},
                                           // The search's slots never sleep a millisecond a bit.
                                           SleepCase{"SearchSlotsLowCpu", true, ExchangeSearchSlots,
                                                     0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, CommandSequencesReadAThermometer) {
  const RomCode rom = AddThermometer(0x28, 0x5C4B3A2, 23.5);
  const RomCode parasite = AddThermometer(0x10, 0x1234, -5.0, PowerMode::Parasite);
  OpenCurrent();

  EXPECT_EQ(OwResetSkipRom(OwCurrentPort), 1);
  EXPECT_EQ(OwStartConversion(0, OwCurrentPort), 1);
  clock.SleepMs(800);

  uint8_t scratchpad[9] = {};
  EXPECT_EQ(OwMatchRom(rom.data(), OwCurrentPort), 1);
  EXPECT_EQ(OwReadScratchpad(scratchpad, OwCurrentPort), 1);
  EXPECT_EQ(OwCrc8(scratchpad, 8), scratchpad[8]);
  EXPECT_EQ(static_cast<int16_t>(scratchpad[0] | scratchpad[1] << 8), 376);  // 1/16 °C

  EXPECT_EQ(OwMatchRom(parasite.data(), OwCurrentPort), 1);
  EXPECT_EQ(OwReadScratchpad(scratchpad, OwCurrentPort), 1);
  EXPECT_EQ(OwCrc8(scratchpad, 8), scratchpad[8]);
  EXPECT_EQ(static_cast<int16_t>(scratchpad[0] | scratchpad[1] << 8), -10);  // 1/2 °C

  EXPECT_EQ(OwMatchRom(rom.data(), OwCurrentPort), 1);
  EXPECT_EQ(OwReadPowerSupply(OwCurrentPort), 1);
  EXPECT_EQ(OwMatchRom(parasite.data(), OwCurrentPort), 1);
  EXPECT_EQ(OwReadPowerSupply(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNone);

  EXPECT_EQ(OwResetSkipRom(OwCurrentPort), 1);
  const uint64_t slept = clock.totalSleptMs();
  EXPECT_EQ(OwStartConversion(100, OwCurrentPort), 1);
  EXPECT_EQ(clock.totalSleptMs() - slept, 100u);
}

TEST_F(LinkTest, CommandSequencesStopAtTheFirstFailure) {
  const RomCode rom = AddThermometer(0x28, 1);
  uint8_t scratchpad[9] = {};
  EXPECT_EQ(OwMatchRom(nullptr, OwCurrentPort), 0);  // closed port first
  EXPECT_EQ(OwLastError(), OwErrNoPort);
  EXPECT_EQ(OwReadScratchpad(nullptr, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);

  const int32_t handle = OpenCurrent();
  sim.InjectInput({1, 2, 3});
  EXPECT_EQ(OwMatchRom(nullptr, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrArgument);
  EXPECT_EQ(sim.BytesWaiting(handle), 0);
  EXPECT_EQ(OwReadScratchpad(nullptr, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrArgument);

  bus.RemoveDevice(rom);
  EXPECT_EQ(OwResetSkipRom(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoResponse);
  EXPECT_EQ(OwMatchRom(rom.data(), OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoResponse);

  bus.SetLineFault(LineFault::NoEcho);
  EXPECT_EQ(OwStartConversion(100, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(OwReadScratchpad(scratchpad, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(OwReadPowerSupply(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrExchange);
}

// Selecting and reading a thermometer in one block against Match ROM, then Read
// Scratchpad: the same scene on two identical buses.
using SceneChange = void (*)(SceneRig&, const RomCode& target);
enum class ReadArgs { Valid, NullRom, NullBuffer };

struct ReadScene {
  const char* name;
  SceneChange setup;       // before the port opens, or nullptr
  bool open;               // the port
  SceneChange afterReset;  // right after the reset's write, or nullptr
  ReadArgs args;
  int32_t result;
  OwError error;
};

struct ReadSceneRun {
  int32_t result;
  OwError error;
  Bytes scratchpad;
  std::vector<CountingSerial::WireByte> wire;
  int32_t writes;
};

ReadSceneRun PlayReadScene(const ReadScene& scene, testsupport::Exchanges exchanges) {
  SceneRig rig;
  rig.Use();
  const RomCode target = MakeRom(0x28, 0x5C4B3A2);
  rig.bus.AddDevice({target, 23.5, PowerMode::External});
  rig.bus.AddDevice({MakeRom(0x10, 0x1234), -5.0, PowerMode::Parasite});
  if (scene.setup != nullptr) scene.setup(rig, target);
  const bool opened = scene.open && rig.Open();
  EXPECT_EQ(opened, scene.open);
  if (scene.afterReset != nullptr) rig.ActAtByte(1, [&] { scene.afterReset(rig, target); });
  Bytes scratchpad(9, 0x11);
  ReadSceneRun run;
  run.result = testsupport::MatchReadScratchpadIn(
      exchanges, scene.args == ReadArgs::NullRom ? nullptr : target.data(),
      scene.args == ReadArgs::NullBuffer ? nullptr : scratchpad.data(), OwCurrentPort);
  run.error = OwLastError();
  run.scratchpad = scratchpad;
  run.wire = rig.counting.wire;
  run.writes = rig.counting.writeCount;
  OwClose(OwCurrentPort);
  OwUsePlatform(PosixSerial(), SystemClock());
  return run;
}

void MakeTargetAbsent(SceneRig& rig, const RomCode& target) {
  rig.bus.SetAbsent(target, true);
}
void RemoveTarget(SceneRig& rig, const RomCode& target) {
  rig.bus.RemoveDevice(target);
}
void RemoveAll(SceneRig& rig, const RomCode&) {
  for (const DeviceSetup& device : rig.bus.Devices()) rig.bus.RemoveDevice(device.rom);
}
void FailSpeedSwitch(SceneRig& rig, const RomCode&) {
  rig.sim.SetSpeedSwitchFails(true);
}
void ShortenWrites(SceneRig& rig, const RomCode&) {
  rig.sim.SetWriteShort(true);
}
template <LineFault fault>
void Fault(SceneRig& rig, const RomCode&) {
  rig.bus.SetLineFault(fault);
}

constexpr ReadArgs Valid = ReadArgs::Valid;

const ReadScene ReadScenes[] = {
    {"Reads", nullptr, true, nullptr, Valid, 1, OwErrNone},
    {"AbsentDeviceReadsAllOnes", MakeTargetAbsent, true, nullptr, Valid, 1, OwErrNone},
    {"DeviceLeavingAfterTheResetReadsAllOnes", nullptr, true, RemoveTarget, Valid, 1, OwErrNone},
    {"NoPresence", RemoveAll, true, nullptr, Valid, 0, OwErrNoResponse},
    {"PortClosed", nullptr, false, nullptr, Valid, 0, OwErrNoPort},
    {"NullRom", nullptr, true, nullptr, ReadArgs::NullRom, 0, OwErrArgument},
    {"NullBuffer", nullptr, true, nullptr, ReadArgs::NullBuffer, 0, OwErrArgument},
    {"SpeedSwitchFails", FailSpeedSwitch, true, nullptr, Valid, 0, OwErrBaud},
    {"EchoLostAfterTheReset", nullptr, true, Fault<LineFault::NoEcho>, Valid, 0, OwErrExchange},
    {"EchoShortAfterTheReset", nullptr, true, Fault<LineFault::ShortEcho>, Valid, 0, OwErrExchange},
    {"EchoDoubledAfterTheReset", nullptr, true, Fault<LineFault::DoubledEcho>, Valid, 0,
     OwErrExchange},
    // 60 ms: past the Match ROM command's own limit, within that of the whole block.
    {"EchoLateAfterTheReset", nullptr, true, Fault<LineFault::LateEcho>, Valid, 0, OwErrExchange},
    {"ShortWritesAfterTheReset", nullptr, true, ShortenWrites, Valid, 0, OwErrExchange},
};

class ReadExchanges : public LinkTest, public ::testing::WithParamInterface<ReadScene> {};

TEST_P(ReadExchanges, OneBlockEndsAsMatchRomThenReadScratchpad) {
  const ReadScene& scene = GetParam();
  const ReadSceneRun plain = PlayReadScene(scene, testsupport::Exchanges::Plain);
  const ReadSceneRun batched = PlayReadScene(scene, testsupport::Exchanges::Link);

  EXPECT_EQ(plain.result, scene.result);
  EXPECT_EQ(plain.error, scene.error);
  EXPECT_EQ(batched.result, plain.result);
  EXPECT_EQ(batched.error, plain.error);
  EXPECT_EQ(batched.scratchpad, plain.scratchpad);
  if (scene.result != 1) return;
  EXPECT_EQ(batched.wire, plain.wire);
  EXPECT_EQ(plain.writes, 5);  // reset, Match ROM, ROM, Read Scratchpad, read slots
  EXPECT_EQ(batched.writes, 2);
}

INSTANTIATE_TEST_SUITE_P(Scenes, ReadExchanges, ::testing::ValuesIn(ReadScenes),
                         [](const auto& info) { return std::string(info.param.name); });

// Each bus operation starts on a clean input: stale bytes do not count as its echo.
TEST_F(LinkTest, EveryBusOperationDiscardsStaleInputFirst) {
  const RomCode rom = AddThermometer(0x28, 1);
  OpenCurrent();
  uint8_t buffer[9] = {};
  const std::vector<std::pair<const char*, std::function<int32_t()>>> operations = {
      {"Reset", [] { return OwReset(OwCurrentPort); }},
      {"WriteBytes", [] { return OwWriteBytes(0xCC, OwCurrentPort); }},
      {"ReadBytes", [&] { return OwReadBytes(buffer, 2, OwCurrentPort); }},
      {"TouchByte", [] { return OwTouchByte(0xFF, OwCurrentPort) == 0xFF ? 1 : 0; }},
      {"ResetSkipRom", [] { return OwResetSkipRom(OwCurrentPort); }},
      {"MatchRom", [&] { return OwMatchRom(rom.data(), OwCurrentPort); }},
      {"StartConversion", [] { return OwStartConversion(0, OwCurrentPort); }},
      {"ReadScratchpad", [&] { return OwReadScratchpad(buffer, OwCurrentPort); }},
      {"SearchNext", [&] { return OwSearchReset() && OwSearchNext(buffer, OwCurrentPort); }},
  };
  for (const auto& [name, operation] : operations) {
    sim.InjectInput({0x00, 0x00, 0x00});
    EXPECT_EQ(operation(), 1) << name;
    EXPECT_EQ(OwLastError(), OwErrNone) << name;
  }
}

}  // namespace

// One echo byte held back past its wait: the exchange it belongs to fails with error 3, and
// the stray echo is gone before the next one, which reads the thermometer as if nothing had
// happened. Bytes are counted from the Match ROM's reset (1 reset byte, then 8 slot bytes
// per data byte: Match ROM, the 8 ROM bytes, Read Scratchpad, 9 bytes read).
struct HeldEchoCase {
  const char* name;
  uint64_t heldByte;
  uint32_t delayMs;
};

class HeldEcho : public LinkTest, public ::testing::WithParamInterface<HeldEchoCase> {};

TEST_P(HeldEcho, CostsOnlyTheExchangeItHit) {
  const RomCode rom = AddThermometer(0x28, 7, 21.5);
  OpenCurrent();
  bus.HoldEcho(GetParam().heldByte, GetParam().delayMs);
  Bytes scratchpad(9);
  const bool first = OwMatchRom(rom.data(), OwCurrentPort) == 1 &&
                     OwReadScratchpad(scratchpad.data(), OwCurrentPort) == 1;
  EXPECT_FALSE(first);
  EXPECT_EQ(OwLastError(), OwErrExchange);
  EXPECT_EQ(bus.heldEchoes(), 1u);
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    ASSERT_EQ(OwMatchRom(rom.data(), OwCurrentPort), 1);
    ASSERT_EQ(OwReadScratchpad(scratchpad.data(), OwCurrentPort), 1);
    EXPECT_EQ(scratchpad[0] | scratchpad[1] << 8, 85 * 16);  // no conversion yet: 85.0 °C
    EXPECT_EQ(OwCrc8(scratchpad.data(), 8), scratchpad[8]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, HeldEcho,
    ::testing::Values(HeldEchoCase{"ResetEcho", 0, 60}, HeldEchoCase{"MatchRomCommand", 3, 60},
                      HeldEchoCase{"RomCode", 1 + 8 + 40, 60},
                      HeldEchoCase{"ReadScratchpadCommand", 1 + 72 + 5, 60},
                      HeldEchoCase{"ScratchpadRead", 1 + 80 + 30, 60},
                      HeldEchoCase{"ScratchpadReadLastByte", 1 + 80 + 71, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, LateEchoOfAWriteSlotIsDroppedSilently) {
  const int32_t handle = OpenCurrent();
  bus.HoldEcho(0, 60);
  OwWriteBit(0, handle, OwWriteSlot);
  EXPECT_EQ(sim.BytesWaiting(handle), 0);
  // The next read slot sees its own echo, not the late one.
  EXPECT_EQ(OwReadBit(handle, 0 | OwSlotSend | OwSlotWait), 1);
  EXPECT_EQ(OwLastError(), OwErrNone);
}
