// SimSerialService: handles, speed, the test hooks and the line faults; FakeClock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/virtual_bus.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SerialTest : public ::testing::Test {
 protected:
  SerialTest() { bus.AddDevice({MakeRom(SimFamilyDS18B20, 1), 20.0, PowerMode::External}); }

  Bytes WriteAndRead(int32_t handle, const Bytes& bytes) {
    EXPECT_EQ(serial.Write(handle, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    return ReadAll(handle);
  }
  Bytes ReadAll(int32_t handle) {
    Bytes echo(static_cast<size_t>(serial.BytesWaiting(handle)));
    if (!echo.empty()) {
      EXPECT_EQ(serial.Read(handle, echo.data(), static_cast<int32_t>(echo.size())),
                static_cast<int32_t>(echo.size()));
    }
    return echo;
  }

  FakeClock clock{0};
  VirtualBus bus{clock};
  SimSerialService serial{bus};
};

TEST_F(SerialTest, HandlesByPortNumberAndNewHandles) {
  EXPECT_EQ(serial.Open(5, "/dev/ttyUSB0"), 1);
  EXPECT_TRUE(serial.IsOpen(5));
  EXPECT_EQ(serial.Open(SerialService::SerialNewHandle, "/dev/ttyUSB0"), 1000);
  EXPECT_EQ(serial.Open(SerialService::SerialNewHandle, "/dev/ttyUSB0"), 1001);
  EXPECT_EQ(serial.Open(1000, "/dev/ttyUSB0"), 0) << "not a port number";
  EXPECT_EQ(serial.Open(-5, "/dev/ttyUSB0"), 0);
  EXPECT_EQ(serial.Open(6, ""), 0);
  serial.Close(1000);
  EXPECT_FALSE(serial.IsOpen(1000));
  EXPECT_EQ(serial.Open(SerialService::SerialNewHandle, "/dev/ttyUSB0"), 1000) << "free again";
  const uint8_t slot = 0xFF;
  EXPECT_EQ(serial.Write(7, &slot, 1), 0) << "unknown handle";
  EXPECT_FALSE(serial.IsOpen(7));
}

TEST_F(SerialTest, OpenablePathSpeedAndShortWrites) {
  serial.SetOpenablePath("/dev/ttyUSB1");
  EXPECT_EQ(serial.Open(1, "/dev/ttyUSB0"), 0);
  ASSERT_EQ(serial.Open(1, "/dev/ttyUSB1"), 1);
  EXPECT_EQ(serial.speed(), 115200);
  EXPECT_TRUE(serial.SetSpeed(1, 9600));
  EXPECT_EQ(serial.speed(), 9600);
  EXPECT_FALSE(serial.SetSpeed(1, 38400)) << "a rate neither adapter speaks";
  serial.SetSpeedSwitchFails(true);
  EXPECT_FALSE(serial.SetSpeed(1, 115200));
  EXPECT_EQ(serial.speed(), 9600);
  const uint8_t reset = 0xF0;
  EXPECT_EQ(WriteAndRead(1, {reset}), Bytes{0xE0}) << "a write at 9600 is a reset pulse";

  serial.SetSpeedSwitchFails(false);
  ASSERT_TRUE(serial.SetSpeed(1, 115200));
  serial.SetWriteShort(true);
  const Bytes slots(8, 0xFF);
  EXPECT_EQ(serial.Write(1, slots.data(), 8), 7);
  EXPECT_EQ(serial.BytesWaiting(1), 7) << "only the accepted bytes went on the wire";
}

TEST_F(SerialTest, ControlLinesAndStaleInput) {
  serial.InjectInput({0x12, 0x34});
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  serial.SetControlLine(0, ControlLine::Dtr, true);
  serial.SetControlLine(0, ControlLine::Rts, true);
  serial.SetControlLine(0, ControlLine::Rts, false);
  serial.SetControlLine(3, ControlLine::Dtr, false);  // not open: nothing driven
  const auto changes = serial.lineChanges();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].line, ControlLine::Dtr);
  EXPECT_TRUE(changes[0].asserted);
  EXPECT_EQ(changes[2].line, ControlLine::Rts);
  EXPECT_FALSE(changes[2].asserted);
  EXPECT_TRUE(serial.dtr());
  EXPECT_FALSE(serial.rts());
  EXPECT_EQ(WriteAndRead(0, {0xFF}), (Bytes{0x12, 0x34, 0xFF})) << "stale bytes come first";
  serial.InjectInput({0x56});
  serial.Close(0);
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  EXPECT_EQ(serial.BytesWaiting(0), 0) << "closing the port drops its input";
}

TEST_F(SerialTest, LineFaultsShapeTheEcho) {
  struct Case {
    LineFault fault;
    Bytes echo;  // of a read slot and a write-0 slot
  };
  const Case cases[] = {
      {LineFault::None, {0xFF, 0x00}},
      {LineFault::NoEcho, {}},
      {LineFault::Shorted, {0x00, 0x00}},
      {LineFault::ShortEcho, {0xFF}},
      {LineFault::DoubledEcho, {0xFF, 0xFF, 0x00, 0x00}},
  };
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  for (const Case& c : cases) {
    bus.SetLineFault(c.fault);
    EXPECT_EQ(WriteAndRead(0, {0xFF, 0x00}), c.echo) << static_cast<int>(c.fault);
  }
}

TEST_F(SerialTest, LateEchoWaitsOnTheBusClock) {
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  bus.SetLineFault(LineFault::LateEcho);
  const uint8_t slot = 0xFF;
  ASSERT_EQ(serial.Write(0, &slot, 1), 1);
  clock.SleepMs(LateEchoDelayMs - 1);
  EXPECT_EQ(serial.BytesWaiting(0), 0);
  clock.SleepMs(1);
  EXPECT_EQ(ReadAll(0), Bytes{0xFF});
}

TEST_F(SerialTest, HeldEchoHoldsBackTheBytesBehindIt) {
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  bus.HoldEcho(1, 60);
  EXPECT_EQ(WriteAndRead(0, {0xFF, 0x00, 0xFF}), Bytes{0xFF});
  EXPECT_EQ(WriteAndRead(0, {0x00}), Bytes{}) << "queued behind the held byte";
  clock.SleepMs(60);
  EXPECT_EQ(ReadAll(0), (Bytes{0x00, 0xFF, 0x00}));
  EXPECT_EQ(bus.heldEchoes(), 1u);
}

TEST_F(SerialTest, LateEchoRateHoldsAboutOneByteInN) {
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  bus.SetLateEchoes(100, 5);
  const Bytes slots(20000, 0xFF);
  ASSERT_EQ(serial.Write(0, slots.data(), static_cast<int32_t>(slots.size())), 20000);
  EXPECT_GT(bus.heldEchoes(), 150u);
  EXPECT_LT(bus.heldEchoes(), 250u);
  clock.SleepMs(5);
  EXPECT_EQ(ReadAll(0), slots) << "every byte comes, in order";
  bus.SetLateEchoes(0, 5);
  const uint64_t held = bus.heldEchoes();
  EXPECT_EQ(WriteAndRead(0, slots), slots);
  EXPECT_EQ(bus.heldEchoes(), held);
}

TEST_F(SerialTest, UnpluggedAdapterLeavesGoneHandlesUntilClosed) {
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  EXPECT_FALSE(serial.DeviceGone(0));
  serial.Unplug();
  EXPECT_TRUE(serial.IsOpen(0));
  EXPECT_TRUE(serial.DeviceGone(0));
  const uint8_t slot = 0xFF;
  EXPECT_EQ(serial.Write(0, &slot, 1), 0);
  EXPECT_FALSE(serial.SetSpeed(0, 9600));
  EXPECT_EQ(serial.Open(1, "/dev/ttyUSB0"), 0) << "nothing opens while unplugged";
  serial.Plug();
  EXPECT_TRUE(serial.DeviceGone(0)) << "the old handle stays gone";
  serial.Close(0);
  EXPECT_FALSE(serial.DeviceGone(0));
  ASSERT_EQ(serial.Open(0, "/dev/ttyUSB0"), 1);
  EXPECT_FALSE(serial.DeviceGone(0));
  EXPECT_EQ(WriteAndRead(0, {0xFF}), Bytes{0xFF});
}

TEST_F(SerialTest, RealTimePacingDeliversEveryEchoInOrder) {
  SimSerialService paced(bus, SimSerialService::Pacing::RealTime);
  ASSERT_EQ(paced.Open(0, "/dev/ttyUSB0"), 1);
  Bytes slots(64, 0xFF);
  slots[3] = 0x00;
  ASSERT_EQ(paced.Write(0, slots.data(), 64), 64);
  Bytes echo;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (echo.size() < slots.size() && std::chrono::steady_clock::now() < giveUp) {
    uint8_t buffer[64];
    const int32_t n = paced.Read(0, buffer, 64);
    echo.insert(echo.end(), buffer, buffer + n);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(echo, slots);
}

TEST(FakeClockTest, NowAdvancesAfterReadingAndSleepsAreCounted) {
  FakeClock clock(3);
  EXPECT_EQ(clock.NowMs(), 0u);
  EXPECT_EQ(clock.NowMs(), 3u);
  EXPECT_EQ(clock.now(), 6u);
  clock.SleepMs(10);
  clock.SleepMs(0);
  EXPECT_EQ(clock.now(), 16u);
  EXPECT_EQ(clock.totalSleptMs(), 10u);
  EXPECT_EQ(clock.sleepCalls(), 2);
}

TEST(FakeClockTest, SharedBetweenThreads) {
  FakeClock clock(1);
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      clock.NowMs();
      clock.SleepMs(1);
    }
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(clock.now(), 40000u);
  EXPECT_EQ(clock.sleepCalls(), 20000);
}

}  // namespace
