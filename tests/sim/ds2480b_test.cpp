// The simulator's DS2480B byte by byte, for what neither OWFS's driver nor our master
// shows on its own: the timing byte, noise at the wrong speed, the master reset, E3h as
// data, the accelerator's answer with nobody on the bus, pulses of infinite duration.
#include "sim/ds2480b.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

class SimDs2480bTest : public ::testing::Test {
 protected:
  Bytes Send(const Bytes& bytes, int32_t baud = 0) {
    return chip.Receive(baud, bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  FakeClock clock;
  VirtualBus bus{clock};
  SimDs2480b chip{bus};
};

TEST_F(SimDs2480bTest, CommandModeAnswers) {
  EXPECT_EQ(Send({0xC1}), Bytes{}) << "the timing byte after power-up";
  EXPECT_EQ(Send({0xC1}), Bytes{0xCF}) << "reset, nobody there";
  bus.AddDevice({MakeRom(0x28, 1), 20.0});
  EXPECT_EQ(Send({0xC5, 0x17, 0x45, 0x0F, 0x09}), (Bytes{0xCD, 0x16, 0x44, 0x00, 0x04}))
      << "reset with presence; configuration written and read back (PPD 512 us)";
  EXPECT_EQ(chip.value(SimDs2480b::Write1LowTime), 2);
  EXPECT_EQ(Send({0x95, 0x85}), (Bytes{0x97, 0x84})) << "single bits read back";
  EXPECT_EQ(Send({0xC9}), Bytes{0xCF}) << "no thermometer answers at overdrive speed";
  bus.SetLineFault(LineFault::Shorted);
  EXPECT_EQ(Send({0xC5}), Bytes{0xCC}) << "a short";
  bus.SetLineFault(LineFault::None);

  // Infinite pull-up: the single bit answers at once, the pulse when the host ends it.
  EXPECT_EQ(Send({0x3F}), Bytes{0x3E});
  EXPECT_EQ(Send({0x97}), Bytes{0x97});
  EXPECT_EQ(Send({0xF1}), Bytes{0x94});
  EXPECT_EQ(chip.strongPullUps(), 1);
}

TEST_F(SimDs2480bTest, DataModeEscapesAndTheSpeedItListensAt) {
  const RomCode rom = MakeRom(0x28, 0xE3);
  bus.AddDevice({rom, 20.0});
  Send({0xC1});
  // Read ROM: E3h inside the data goes twice and comes back once.
  Bytes read = Send({0xC5, 0xE1, 0x33, 0xFF, 0xE3, 0xE3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(read.size(), 10u);
  EXPECT_EQ(read[0], 0xCD);
  EXPECT_EQ(Bytes(read.begin() + 2, read.end()), Bytes(rom.begin(), rom.end()));
  EXPECT_TRUE(chip.dataMode());
  EXPECT_EQ(Send({0xE3, 0xC5}), Bytes{0xCD}) << "E3h and a command: back in command mode";

  EXPECT_EQ(Send({0xC5}, 19200), Bytes{}) << "noise at a speed above the chip's";
  EXPECT_EQ(Send({0x77}, 9600), Bytes{0x76}) << "115200 from now on";
  EXPECT_EQ(chip.baud(), 115200);
  EXPECT_EQ(Send({0xC5}, 115200), Bytes{0xCD});
  EXPECT_EQ(Send({0xC5}, 9600), Bytes{}) << "a start bit longer than a character: master reset";
  EXPECT_EQ(chip.baud(), 9600);
  EXPECT_EQ(Send({0xC5}, 9600), Bytes{}) << "and the timing byte comes again";
  EXPECT_EQ(Send({0xC5}, 9600), Bytes{0xCD});
  EXPECT_EQ(Send({0x00}, 4800), Bytes{}) << "a NULL at half the speed: master reset";
  EXPECT_EQ(Send({0xC5}, 9600), Bytes{});
  EXPECT_EQ(Send({0xC5}, 9600), Bytes{0xCD});
}

TEST_F(SimDs2480bTest, TheAcceleratorWithNobodyAnsweringGivesOnes) {
  Send({0xC1});
  bus.AddDevice({MakeRom(0x28, 5), 20.0});
  Send({0xC5, 0xE1, 0xF0, 0xE3, 0xB5, 0xE1});
  const Bytes first = Send({0x00, 0x00});
  EXPECT_EQ(first, (Bytes{0x80, 0x08})) << "family 28h's bits taken, no discrepancy";
  bus.RemoveDevice(MakeRom(0x28, 5));
  const Bytes rest = Send(Bytes(14, 0x00));
  EXPECT_EQ(rest, Bytes(14, 0xFF)) << "discrepancy and ones after the device went";
}

}  // namespace
