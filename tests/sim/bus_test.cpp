// The virtual bus against the DS18B20/DS18S20 datasheets, byte by byte on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "sim/virtual_bus.h"
#include "tests/sim/test_master.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A ROM-only family. It answers Read ROM and searches but has no scratchpad and does not convert,
// so the tests use it as the bystander on a bus of thermometers.
constexpr uint8_t FamilyDS2401 = 0x01;

// googletest builds a fresh fixture for each TEST_F, so every test starts with an empty bus and a
// clock at 0, and serial numbers may repeat from one test to the next.
class BusTest : public ::testing::Test {
 protected:
  // The returned ROM code is the handle for every later call on the device. The default of 85.0
  // equals the power-on reading, so a test that must tell a real conversion from the power-on
  // contents has to pass another temperature.
  RomCode Add(uint8_t family, uint64_t serial, double celsius = 85.0,
              PowerMode power = PowerMode::External) {
    const RomCode rom = MakeRom(family, serial);
    bus.AddDevice({rom, celsius, power});
    return rom;
  }
  // Convert T to everyone, then the full conversion time.
  void ConvertAll() {
    // Skip ROM addresses every device at once, so one Convert T (0x44) starts them all and a
    // single wait is enough. The wait is the slow clone's 700 ms, which also covers the 600 ms of
    // a genuine chip at 12 bits.
    master.SkipRom();
    master.WriteBytes({0x44});
    clock.SleepMs(SimSlowCloneConversionMs);
  }
  // Reads whatever the selected device sends after a function command. A device that stays silent
  // leaves the read slots high, so the result is then count bytes of 0xFF.
  Bytes ReadAfterCommand(const RomCode& rom, uint8_t command, size_t count) {
    master.Select(rom);
    master.WriteBytes({command});
    return master.ReadBytes(count);
  }

  // The order of these three matters: the bus is built on the clock, and the master's callback
  // reaches the bus through this. Members are destroyed in reverse, so neither outlives what it
  // uses.
  FakeClock clock{0};
  VirtualBus bus{clock};
  TestMaster master{[this](int32_t baud, const Bytes& bytes) {
    return bus.Transfer(baud, bytes.data(), static_cast<int32_t>(bytes.size()));
  }};
};

// Byte 8 holds the CRC of bytes 0 to 7. The pad must have at least nine bytes, as the indexing is
// unchecked.
bool ScratchpadCrcValid(const Bytes& pad) {
  return SimCrc8(pad.data(), 8) == pad[8];
}

TEST(SimCrc, KnownAnswersAndRomCode) {
  // The ASCII string 123456789 is the customary check input for CRC algorithms; the Dallas/Maxim
  // CRC-8 gives 0xA1 for it.
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(SimCrc8(digits.data(), digits.size()), 0xA1);
  const Bytes rom7 = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(SimCrc8(rom7.data(), rom7.size()), 0xA2);
  // The serial goes in with its lowest byte first: 0x000005C4B3A2 becomes A2 B3 C4 05 00 00 after
  // the family code, and the last byte is the CRC of the seven before it.
  const RomCode rom = MakeRom(0x28, 0x000005C4B3A2);
  EXPECT_EQ(rom, (RomCode{0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F}));
  // Running this CRC over data followed by its own CRC leaves 0, which is how a master can check a
  // whole ROM code in one pass.
  EXPECT_EQ(SimCrc8(rom.data(), rom.size()), 0);
}

// At 9600 baud a bit lasts about 104 µs, so the start bit and the four low zero bits of 0xF0 hold
// the line down for about 520 µs, long enough for a reset. The four high bits release it, and a
// presence pulse in the first of them turns the echo into 0xE0.
TEST_F(BusTest, ResetPresenceOnlyAt9600AndOnlyFromPresentDevices) {
  EXPECT_EQ(master.Reset(), 0xF0) << "empty bus";
  const RomCode rom = Add(0x28, 1);
  EXPECT_EQ(master.Reset(), 0xE0) << "presence pulse pulls bit 4 low";
  EXPECT_EQ(master.Slots({0xF0}), Bytes{0xF0}) << "the same byte at 115200 is a write-0 slot";
  bus.SetAbsent(rom, true);
  EXPECT_EQ(master.Reset(), 0xF0);
}

// Read Power Supply on a parasite-powered device gives a steady 0 in every read slot, which makes
// the echo predictable. In a 0xFF slot the master pulls low only for the start bit; the device
// then holds the next three bits down, lowest first, giving 0xF8. In a 0x00 slot the line is low
// already, so the device cannot be seen.
TEST_F(BusTest, SlotEchoesCarryTheDevicePullingLow) {
  const RomCode parasite = Add(0x28, 1, 20.0, PowerMode::Parasite);
  master.Select(parasite);
  master.WriteBytes({0xB4});
  EXPECT_EQ(master.Slots({0xFF, 0x00, 0xFF}), (Bytes{0xF8, 0x00, 0xF8}));
}

TEST_F(BusTest, SearchSeesBothDevicesAtTheirFirstDifferentBit) {
  // Families 0x28 and 0x38 first differ at bit position 5 (bit 4 of the family code).
  const RomCode low = Add(0x28, 0x1234);
  const RomCode high = Add(0x38, 0x1234);
  ASSERT_EQ(master.Reset(), 0xE0);
  master.WriteBytes({0xF0});
  // Sent lowest bit first, 0x28 and 0x38 both begin 0, 0, 0, 1. While the devices agree, the bit
  // and its complement differ.
  for (int position = 1; position <= 4; ++position) {
    const bool bit = master.ReadBit();
    const bool complement = master.ReadBit();
    EXPECT_NE(bit, complement) << "position " << position;
    // Writing back the bit just read keeps both devices in the search; the opposite value would
    // drop both.
    master.WriteBit(bit);
  }
  EXPECT_FALSE(master.ReadBit()) << "one device sends 0, the other 1: wired-AND reads 0";
  EXPECT_FALSE(master.ReadBit());
  // The walk above stops at the fork without choosing a direction, so this also shows that a
  // half-finished search does not spoil the next. The device with 0 at the fork comes first.
  EXPECT_EQ(master.SearchAll(), (std::vector<RomCode>{low, high}));
}

TEST_F(BusTest, SearchFindsEveryOneOfManyDevicesOnce) {
  // The fixed seed gives the same 40 ROM codes on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::vector<RomCode> added;
  for (int i = 0; i < 40; ++i) {
    const uint8_t family = (i % 3 == 0) ? SimFamilyDS18S20 : (i % 3 == 1) ? SimFamilyDS18B20 : 0x01;
    // The mask cuts the random value to the 48 bits a ROM code has for its serial.
    added.push_back(Add(family, random() & 0xFFFFFFFFFFFF));
  }
  auto found = master.SearchAll();
  ASSERT_EQ(found.size(), added.size());
  // A search returns devices in the order of their bits, lowest first, which is not the order in
  // which arrays compare. Both lists are sorted so that only their contents count; with the sizes
  // equal, a device found twice or missed still shows.
  std::sort(found.begin(), found.end());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(found, added);
}

// Read ROM (0x33) carries no address, so with several devices the answers would be ANDed together.
// It only gives a usable code when one device is on the bus.
TEST_F(BusTest, ReadRomOfTheOnlyDevice) {
  const RomCode rom = Add(FamilyDS2401, 0xABCDEF);
  master.Reset();
  master.WriteBytes({0x33});
  const Bytes read = master.ReadBytes(8);
  EXPECT_EQ(RomCode({read[0], read[1], read[2], read[3], read[4], read[5], read[6], read[7]}), rom);
}

TEST_F(BusTest, PowerOnScratchpadsReadEightyFiveDegrees) {
  // The datasheets' power-on contents, CRC included.
  const RomCode b20 = Add(SimFamilyDS18B20, 1, 21.0);
  const RomCode s20 = Add(SimFamilyDS18S20, 2, 21.0);
  // Both devices are at 21.0, but no conversion has run. The register still says 85: 0x0550 is
  // 1360 sixteenths for the DS18B20, and 0x00AA is 170 halves for the DS18S20.
  EXPECT_EQ(master.ReadScratchpad(b20),
            (Bytes{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C}));
  EXPECT_EQ(master.ReadScratchpad(s20),
            (Bytes{0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87}));
}

TEST_F(BusTest, ScratchpadTemperatureEncodings) {
  struct Case {
    uint8_t family;
    double celsius;
    uint8_t lsb, msb;
  };
  // The DS18B20 counts sixteenths of a degree and the DS18S20 halves, both in two's complement. So
  // -10.125 is -162 sixteenths, 0xFF5E, and -25.0 is -50 halves, 0xFFCE. The 127.0625 row shows
  // that values above 125 are not clamped.
  const Case cases[] = {
      {SimFamilyDS18B20, 25.0625, 0x91, 0x01},  {SimFamilyDS18B20, -10.125, 0x5E, 0xFF},
      {SimFamilyDS18B20, -55.0, 0x90, 0xFC},    {SimFamilyDS18B20, 125.0, 0xD0, 0x07},
      {SimFamilyDS18B20, 127.0625, 0xF1, 0x07}, {SimFamilyDS18B20, -0.0625, 0xFF, 0xFF},
      {SimFamilyDS18S20, 85.0, 0xAA, 0x00},     {SimFamilyDS18S20, -25.0, 0xCE, 0xFF},
      {SimFamilyDS18S20, -0.5, 0xFF, 0xFF},     {SimFamilyDS18S20, 23.5, 0x2F, 0x00},
  };
  // The serial is the row index plus one, so the reading loop can rebuild each ROM code without
  // storing it. Both loops must use the same rule.
  for (size_t i = 0; i < std::size(cases); ++i) Add(cases[i].family, i + 1, cases[i].celsius);
  ConvertAll();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Bytes pad = master.ReadScratchpad(MakeRom(cases[i].family, i + 1));
    EXPECT_EQ(pad[0], cases[i].lsb) << cases[i].celsius;
    EXPECT_EQ(pad[1], cases[i].msb) << cases[i].celsius;
    EXPECT_TRUE(ScratchpadCrcValid(pad)) << cases[i].celsius;
  }
}

// Every modelled chip's whole scratchpad after a conversion, as its datasheet lays it out,
// and the clones' reserved bytes as the published studies found them.
TEST_F(BusTest, EachChipsScratchpadAfterAConversion) {
  struct Case {
    const char* what;
    DeviceSetup setup;
    Bytes body;  // bytes 0-7; byte 8 is their CRC-8
  };
  const auto setup = [](uint8_t family, uint64_t serial, double celsius) {
    return DeviceSetup{MakeRom(family, serial), celsius};
  };
  DeviceSetup ds1825 = setup(SimFamilyDS1825, 3, 10.125);
  ds1825.addressPins = 0x0A;
  // The family code is the same as the DS1825's; the thermocouple flag makes the device a
  // MAX31850. Its cold junction of 25.0625 is 0x191 sixteenths, stored four bits higher as 0x1910,
  // which leaves the low nibble of byte 2 for the fault bits.
  DeviceSetup max31850 = setup(SimFamilyDS1825, 4, 100.75);
  max31850.thermocouple = true;
  max31850.addressPins = 0x03;
  max31850.coldJunction = 25.0625;
  // The fault variants are copies that keep the temperatures and pins, so their expected bytes
  // differ only in the fault flag (0x4C becomes 0x4D) and in the low bits of byte 2. Each needs
  // its own ROM code, as all share one bus.
  DeviceSetup open = max31850;
  open.rom = MakeRom(SimFamilyDS1825, 5);
  open.thermocoupleFault = SimThermocoupleFault::Open;
  DeviceSetup toGround = open;
  toGround.rom = MakeRom(SimFamilyDS1825, 6);
  toGround.thermocoupleFault = SimThermocoupleFault::ShortToGround;
  DeviceSetup toSupply = open;
  toSupply.rom = MakeRom(SimFamilyDS1825, 7);
  toSupply.thermocoupleFault = SimThermocoupleFault::ShortToSupply;
  DeviceSetup fixed = setup(SimFamilyDS18B20, 8, 25.0625);
  fixed.clone = SimClone::FixedByte6;
  DeviceSetup noParasite = setup(SimFamilyDS18B20, 9, 25.0625);
  noParasite.clone = SimClone::NoParasite;
  DeviceSetup noEeprom = setup(SimFamilyDS18B20, 12, 25.0625);
  noEeprom.clone = SimClone::NoEeprom;
  // 25.0625 lies one sixteenth above the 25.0 this clone reports on parasite power, so the low
  // byte, 0x91 or 0x90, tells whether the conversion took effect.
  DeviceSetup noParasiteOnParasite = noParasite;
  noParasiteOnParasite.rom = MakeRom(SimFamilyDS18B20, 10);
  noParasiteOnParasite.power = PowerMode::Parasite;
  const Case cases[] = {
      {"DS18B20",
       setup(SimFamilyDS18B20, 1, 25.0625),
       {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10}},
      {"DS1822",
       setup(SimFamilyDS1822, 2, -10.125),
       {0x5E, 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x02, 0x10}},
      {"DS1825, pins 1010", ds1825, {0xA2, 0x00, 0x4B, 0x46, 0x7A, 0xFF, 0x0E, 0x10}},
      {"MAX31850, pins 0011", max31850, {0x4C, 0x06, 0x10, 0x19, 0xF3, 0xFF, 0xFF, 0xFF}},
      {"MAX31850 open", open, {0x4D, 0x06, 0x11, 0x19, 0xF3, 0xFF, 0xFF, 0xFF}},
      {"MAX31850 short to GND", toGround, {0x4D, 0x06, 0x12, 0x19, 0xF3, 0xFF, 0xFF, 0xFF}},
      {"MAX31850 short to VCC", toSupply, {0x4D, 0x06, 0x14, 0x19, 0xF3, 0xFF, 0xFF, 0xFF}},
      {"DS28EA00: byte 6 stays 0x0C",
       setup(SimFamilyDS28EA00, 11, -40.0),
       {0x80, 0xFD, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}},
      {"clone with a fixed byte 6", fixed, {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}},
      {"clone failing on parasite power, on its own supply",
       noParasite,
       {0x91, 0x01, 0x4B, 0x46, 0x7F, 0x7E, 0x81, 0x66}},
      {"clone without EEPROM", noEeprom, {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"the same on parasite power: still its 25.0 °C",
       noParasiteOnParasite,
       {0x90, 0x01, 0x4B, 0x46, 0x7F, 0x7E, 0x81, 0x66}},
  };
  for (const Case& c : cases) bus.AddDevice(c.setup);
  ConvertAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes expected = c.body;
    // The CRC is computed rather than listed. SimCrc8 itself is held to fixed answers in the
    // SimCrc test.
    expected.push_back(SimCrc8(expected.data(), 8));
    EXPECT_EQ(master.ReadScratchpad(c.setup.rom), expected);
  }
}

// Copy Scratchpad keeps TH, TL and the configuration over a power cycle, except in the clone
// that has no EEPROM.
TEST_F(BusTest, OnlyAChipWithAnEepromKeepsWhatWasCopied) {
  for (SimClone clone : {SimClone::Genuine, SimClone::NoEeprom}) {
    // The first device stays on the bus during the second pass, so the two need different serials.
    DeviceSetup setup{MakeRom(SimFamilyDS18B20, clone == SimClone::Genuine ? 1 : 2), 20.0};
    setup.clone = clone;
    bus.AddDevice(setup);
    master.Select(setup.rom);
    master.WriteBytes({0x4E, 0x11, 0x22, 0x1F});
    // A function command follows a fresh selection, so the device is addressed again before Copy
    // Scratchpad (0x48).
    master.Select(setup.rom);
    master.WriteBytes({0x48});
    bus.PowerCycle(setup.rom);
    const Bytes pad = master.ReadScratchpad(setup.rom);
    const bool kept = clone == SimClone::Genuine;
    // Without EEPROM the factory values return: 0x4B, a TH of 75, and 0x7F, the 12-bit
    // configuration.
    EXPECT_EQ(pad[2], kept ? 0x11 : 0x4B);
    EXPECT_EQ(pad[4], kept ? 0x1F : 0x7F);
  }
}

// A MAX31850 has nothing to write, and its conversion takes its own time whatever its
// configuration byte says; a DS1825's resolution bits are written beside its pins.
TEST_F(BusTest, WritesTheMax31850IgnoresAndTheDs1825Takes) {
  DeviceSetup max31850{MakeRom(SimFamilyDS1825, 1), 20.0};
  max31850.thermocouple = true;
  max31850.conversionMs = 75;
  DeviceSetup ds1825{MakeRom(SimFamilyDS1825, 2), 20.0};
  ds1825.addressPins = 0x05;
  bus.AddDevice(max31850);
  bus.AddDevice(ds1825);
  for (const RomCode& rom : {max31850.rom, ds1825.rom}) {
    master.Select(rom);
    master.WriteBytes({0x4E, 0x11, 0x22, 0x1F});  // 9 bits
  }
  // With its address pins at 0 the byte stays 0xF0, so none of the written 0x1F got in.
  EXPECT_EQ(master.ReadScratchpad(max31850.rom)[4], 0xF0);
  const Bytes ds = master.ReadScratchpad(ds1825.rom);
  EXPECT_EQ(ds[2], 0x11);
  EXPECT_EQ(ds[4], 0x15);  // 0 00 1 0101
  master.Select(max31850.rom);
  master.WriteBytes({0x44});
  // Had the 9-bit setting been taken, the conversion would last an eighth of 75 ms and be long
  // over by now. The last millisecond then pins the end to exactly 75.
  clock.SleepMs(74);
  EXPECT_FALSE(master.ReadBit()) << "still converting";
  clock.SleepMs(1);
  EXPECT_TRUE(master.ReadBit());
}

TEST_F(BusTest, Ds18s20CountRemainGivesTheSixteenthsBack) {
  // TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C, TEMP_READ being the
  // register with its 0.5 °C bit truncated, must give the temperature to 1/16 °C, and the
  // register itself the temperature to the nearest half degree.
  const RomCode rom = Add(SimFamilyDS18S20, 1);
  // A step of 7 shares no factor with 16, so the loop meets every possible sixteenth, on both
  // sides of zero, without trying every value.
  for (int sixteenths = -55 * 16; sixteenths <= 125 * 16; sixteenths += 7) {
    const double celsius = sixteenths / 16.0;
    bus.SetTemperature(rom, celsius);
    ConvertAll();
    const Bytes pad = master.ReadScratchpad(rom);
    // The cast to 16 bits restores the sign; the two bytes joined as an int would make a negative
    // reading a large positive one.
    const auto reg = static_cast<int16_t>(pad[0] | pad[1] << 8);
    // Clearing the lowest bit first makes the division exact and rounds down for negatives too:
    // -25.5 is -51, which becomes -52 and then -26. For 25.0625 the register is 50 and tempRead
    // 25, so the formula needs a COUNT_REMAIN of 11: 25 - 0.25 + 5/16.
    const double tempRead = (reg & ~1) / 2;
    EXPECT_DOUBLE_EQ(tempRead - 0.25 + (pad[7] - pad[6]) / double(pad[7]), celsius);
    EXPECT_LE(std::abs(reg / 2.0 - celsius), 0.25) << celsius;
    ASSERT_TRUE(ScratchpadCrcValid(pad));
  }
}

TEST_F(BusTest, ConversionIsBusyForItsTimeThenLatchesTheValue) {
  struct Case {
    uint8_t config;  // written with Write Scratchpad
    int32_t chipMs;  // the device's 12-bit conversion time
    PowerMode power;
    int32_t conversionMs;  // at the configured resolution
    uint8_t lsb;           // of the latched value, low bits cut to the resolution
  };
  // 23.5625 is 0x179 in sixteenths. At 9 bits the low three bits are cut and at 10 bits the low
  // two, both giving 0x78. Each bit less halves the time: 600 ms at 12 bits, 150 at 10, 75 at 9.
  const Case cases[] = {
      {0x7F, SimGenuineConversionMs, PowerMode::External, 600, 0x79},
      {0x1F, SimGenuineConversionMs, PowerMode::External, 75, 0x78},
      {0x3F, SimGenuineConversionMs, PowerMode::External, 150, 0x78},
      {0x7F, SimSlowCloneConversionMs, PowerMode::External, 700, 0x79},
      {0x7F, SimFastCloneConversionMs, PowerMode::External, 30, 0x79},
      {0x7F, SimGenuineConversionMs, PowerMode::Parasite, 600, 0x79},
  };
  for (const Case& c : cases) {
    // Rows with the same time get the same ROM code, which works only because each pass removes
    // its device at the end.
    const RomCode rom = MakeRom(SimFamilyDS18B20, c.conversionMs);
    bus.AddDevice({rom, 23.5625, c.power, false, false, c.chipMs});
    // Only a chip on its own supply can hold the read slots low while it converts.
    const bool signalsBusy = c.power == PowerMode::External;
    master.Select(rom);
    master.WriteBytes({0x4E, 0x4B, 0x46, c.config});
    master.Select(rom);
    master.WriteBytes({0x44});
    EXPECT_EQ(master.ReadBit(), !signalsBusy) << "right after Convert T, " << c.conversionMs;
    clock.SleepMs(c.conversionMs - 1);
    EXPECT_EQ(master.ReadBit(), !signalsBusy) << c.conversionMs;
    EXPECT_EQ(master.ReadScratchpad(rom)[0], 0x50) << "still 85.0 while converting";
    // Reading the scratchpad began with a reset, which ended the busy signalling, so the read
    // slots mean something again only after another Convert T. The full time is then waited from
    // this command.
    master.Select(rom);
    master.WriteBytes({0x44});
    clock.SleepMs(c.conversionMs);
    EXPECT_TRUE(master.ReadBit()) << c.conversionMs;
    const Bytes pad = master.ReadScratchpad(rom);
    EXPECT_EQ(pad[0], c.lsb) << c.conversionMs;
    EXPECT_EQ(pad[4], c.config);
    bus.RemoveDevice(rom);
  }
}

TEST_F(BusTest, Ds18b20Byte6IsWhatAGenuineChipLeavesAfterAConversion) {
  struct Case {
    double celsius;
    uint8_t config;  // resolution
    uint8_t lsb, byte6;
  };
  // After a conversion byte 6 is 16 minus the low four bits of the register: 25.0625 is 0x191,
  // giving 0x0F, and 85.0 ends in 0, giving 0x10. The last row shows that the cut value counts: at
  // 9 bits 0x179 becomes 0x178, giving 0x08 and not 0x07.
  const Case cases[] = {
      {85.0, 0x7F, 0x50, 0x10},    {25.0625, 0x7F, 0x91, 0x0F}, {31.5, 0x7F, 0xF8, 0x08},
      {-10.125, 0x7F, 0x5E, 0x02}, {-0.0625, 0x7F, 0xFF, 0x01}, {23.5625, 0x1F, 0x78, 0x08},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const RomCode rom = Add(SimFamilyDS18B20, i + 1, c.celsius);
    EXPECT_EQ(master.ReadScratchpad(rom)[6], 0x0C) << "power-on, " << c.celsius;
    master.Select(rom);
    master.WriteBytes({0x4E, 0x4B, 0x46, c.config});
  }
  ConvertAll();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Bytes pad = master.ReadScratchpad(MakeRom(SimFamilyDS18B20, i + 1));
    EXPECT_EQ(pad[0], cases[i].lsb) << cases[i].celsius;
    EXPECT_EQ(pad[6], cases[i].byte6) << cases[i].celsius;
    EXPECT_TRUE(ScratchpadCrcValid(pad)) << cases[i].celsius;
  }
}

TEST_F(BusTest, PowerCycleHoldsThePowerOnScratchpadUntilTheNextConversion) {
  const Bytes b20PowerOn = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C};
  const Bytes s20PowerOn = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87};
  const RomCode b20 = Add(SimFamilyDS18B20, 1, 21.0);
  const RomCode s20 = Add(SimFamilyDS18S20, 2, 21.0);
  master.Select(b20);
  master.WriteBytes({0x4E, 0x11, 0x22, 0x1F});  // not copied to EEPROM: lost with the power
  ConvertAll();
  // Drops the CRC, so the expected bytes can be written without it.
  const auto body = [](const Bytes& pad) { return Bytes(pad.begin(), pad.begin() + 8); };
  // 21.0 is 0x0150 and the power-on 85.0 is 0x0550: the low bytes are equal, and only the second
  // byte tells them apart.
  EXPECT_EQ(body(master.ReadScratchpad(b20)),
            (Bytes{0x50, 0x01, 0x11, 0x22, 0x1F, 0xFF, 0x10, 0x10}));  // 21.0 °C
  EXPECT_EQ(master.ReadScratchpad(s20)[0], 0x2A);

  EXPECT_TRUE(bus.PowerCycle(b20));
  EXPECT_TRUE(bus.PowerCycle(s20));
  EXPECT_EQ(master.ReadScratchpad(b20), b20PowerOn);
  EXPECT_EQ(master.ReadScratchpad(s20), s20PowerOn);

  // Power lost during a conversion: the conversion is lost with it.
  master.SkipRom();
  master.WriteBytes({0x44});
  // The power cycle has put the device back to 12 bits, so 100 ms falls well inside its
  // conversion; at the 9 bits set earlier it would already be over.
  clock.SleepMs(100);
  bus.PowerCycle(b20);
  // Longer than a full conversion, so one that had survived the power loss would show its result
  // here.
  clock.SleepMs(750);
  EXPECT_EQ(master.ReadScratchpad(b20), b20PowerOn);

  ConvertAll();
  EXPECT_EQ(body(master.ReadScratchpad(b20)),
            (Bytes{0x50, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x10, 0x10}));
  EXPECT_EQ(master.ReadScratchpad(s20)[0], 0x2A);
  EXPECT_FALSE(bus.PowerCycle(MakeRom(SimFamilyDS18B20, 9)));
}

TEST_F(BusTest, ReadPowerSupplyIsTheWiredAndOfTheSelected) {
  const RomCode external = Add(SimFamilyDS18B20, 1, 20.0, PowerMode::External);
  const RomCode parasite = Add(SimFamilyDS18S20, 2, 20.0, PowerMode::Parasite);
  master.Select(external);
  master.WriteBytes({0xB4});
  EXPECT_TRUE(master.ReadBit());
  master.Select(parasite);
  master.WriteBytes({0xB4});
  EXPECT_FALSE(master.ReadBit());
  master.SkipRom();
  master.WriteBytes({0xB4});
  EXPECT_FALSE(master.ReadBit()) << "any parasite device on the bus pulls the slot low";
}

TEST_F(BusTest, DevicesThatCannotAnswerReadAllOnes) {
  const RomCode present = Add(SimFamilyDS18B20, 1, 20.0);
  const RomCode absent = Add(SimFamilyDS18B20, 2, 20.0);
  const RomCode romOnly = Add(FamilyDS2401, 3);
  bus.SetAbsent(absent, true);
  const Bytes allOnes(9, 0xFF);
  EXPECT_EQ(master.ReadScratchpad(absent), allOnes);
  EXPECT_EQ(master.ReadScratchpad(romOnly), allOnes) << "a DS2401 has no scratchpad";
  // The same device answers properly in the next check because ReadScratchpad starts with a reset.
  EXPECT_EQ(ReadAfterCommand(present, 0x99, 9), allOnes) << "an unknown command silences";
  EXPECT_TRUE(ScratchpadCrcValid(master.ReadScratchpad(present))) << "until the next reset";
  // The lowest bit of 0x28 is 0 and that of 0x01 is 1, so the thermometer comes before the DS2401.
  EXPECT_EQ(master.SearchAll(), (std::vector<RomCode>{present, romOnly})) << "tree order, 0 first";
  bus.SetAbsent(absent, false);
  EXPECT_EQ(master.SearchAll().size(), 3u);
}

TEST_F(BusTest, DamagedScratchpadCrc) {
  const RomCode rom = Add(SimFamilyDS18B20, 1, 20.0);
  bus.SetScratchpadCrcDamaged(rom, true);
  EXPECT_FALSE(ScratchpadCrcValid(master.ReadScratchpad(rom)));
  bus.SetScratchpadCrcDamaged(rom, false);
  EXPECT_TRUE(ScratchpadCrcValid(master.ReadScratchpad(rom)));
}

TEST_F(BusTest, CopyAndRecallKeepTheAlarmBytes) {
  const RomCode rom = Add(SimFamilyDS18B20, 1, 20.0);
  master.Select(rom);
  master.WriteBytes({0x4E, 0x11, 0x22, 0x5F});
  master.Select(rom);
  master.WriteBytes({0x48});
  master.Select(rom);
  // Different values overwrite the scratchpad after the copy, so that the recall (0xB8) has
  // something visible to undo.
  master.WriteBytes({0x4E, 0x33, 0x44, 0x7F});
  EXPECT_EQ(master.ReadScratchpad(rom)[2], 0x33);
  master.Select(rom);
  master.WriteBytes({0xB8});
  const Bytes pad = master.ReadScratchpad(rom);
  EXPECT_EQ(Bytes(pad.begin() + 2, pad.begin() + 5), (Bytes{0x11, 0x22, 0x5F}));
}

TEST_F(BusTest, AlarmSearchFindsOnlyDevicesOutsideTheirLimits) {
  const RomCode warm = Add(SimFamilyDS18B20, 1, 80.0);  // above the factory TH of 75
  // 72 lies between the factory limits of 70 and 75. A room temperature would be below TL and
  // raise the alarm as well.
  Add(SimFamilyDS18B20, 2, 72.0);
  Add(FamilyDS2401, 3);
  ConvertAll();
  EXPECT_EQ(master.SearchAll(0xEC), std::vector<RomCode>{warm});
}

TEST_F(BusTest, TemperaturesChangeSafelyWhileTheBusIsInUse) {
  const RomCode rom = Add(SimFamilyDS18B20, 1, 20.0);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Runs against the transfers of the main thread until told to stop, and keeps the temperature
    // between 20 and 29 whole degrees.
    for (int i = 0; !done; ++i) {
      bus.SetTemperature(rom, 20.0 + i % 10);
      bus.SetScratchpadCrcDamaged(rom, false);
      (void)bus.Devices();
    }
  });
  for (int pass = 0; pass < 50; ++pass) {
    ConvertAll();
    const Bytes pad = master.ReadScratchpad(rom);
    ASSERT_TRUE(ScratchpadCrcValid(pad));
    const int16_t raw = static_cast<int16_t>(pad[0] | pad[1] << 8);
    // Which temperature a conversion catches depends on timing, so only the range is checked: 320
    // to 464 sixteenths. The power-on 85.0 would be 1360 and fail, so this also shows that the
    // conversion finished.
    ASSERT_TRUE(raw >= 20 * 16 && raw <= 29 * 16) << raw;
  }
  // The flag must be set before the join, as the thread's loop ends on nothing else.
  done = true;
  changer.join();
}

TEST_F(BusTest, BadArgumentsAndHungUpLine) {
  Add(SimFamilyDS18B20, 1);
  EXPECT_TRUE(bus.Transfer(115200, nullptr, 4).empty());
  const uint8_t reset = 0xF0;
  EXPECT_TRUE(bus.Transfer(9600, &reset, 0).empty());
  // A device is present and would turn this byte into 0xE0 at 9600 baud, so the unchanged echo
  // shows that it saw no reset.
  EXPECT_EQ(bus.Transfer(0, &reset, 1), Bytes{0xF0}) << "no speed: no signal, plain echo";
  // The ROM code is that of the device added above, so the refusal is due to the NaN; in the next
  // check it is due to the unknown ROM code.
  EXPECT_FALSE(bus.SetTemperature(MakeRom(SimFamilyDS18B20, 1), std::nan("")));
  EXPECT_FALSE(bus.SetTemperature(MakeRom(SimFamilyDS18B20, 99), 20.0));
}

}  // namespace
