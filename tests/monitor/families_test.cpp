// Each family's scratchpad as its datasheet lays it out, and what is decoded from it.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "monitor/families.h"
#include "monitor/limits.h"
#include "monitor/monitor.h"
#include "tests/monitor/scratchpad_bytes.h"

namespace {

// Checks the family table and the scratchpad code built on it, one table of cases per test. The
// family code and the told chip model together select a family through FamilyOf, which then gives
// type text, conversion time and decoding. ModelOf goes the other way and finds the chip from the
// bytes, which matters for code 0x3B, shared by two chips. Later tests shape bytes from
// millidegrees and decode them again, and check the span a sensor's own limits may take.
// Temperatures are compared as whole sixteenths of a degree, limits as tenths, so no comparison
// depends on floating point rounding.
TEST(FamilyTable, TypeTextsAndWhatIsAThermometer) {
  const struct {
    uint8_t code;
    // The told model picks the text only where the code leaves a choice: 0x3B gives three texts
    // here, while 0xFF told as a DS18B20 still reads as a plain device.
    SensorModel told;
    const char* type;
    bool thermometer;
  } cases[] = {
      {FamilyDS18S20, SensorModel::Shared3B, "DS1820 / DS18S20", true},
      {FamilyDS18B20, SensorModel::Shared3B, "DS18B20", true},
      {FamilyDS1822, SensorModel::Shared3B, "DS1822", true},
      {FamilyDS28EA00, SensorModel::Shared3B, "DS28EA00", true},
      {FamilyDS1825, SensorModel::Shared3B, "DS1825 / MAX31850", true},
      {FamilyDS1825, SensorModel::DS1825, "DS1825", true},
      {FamilyDS1825, SensorModel::MAX31850, "MAX31850", true},
      // A chip of another family told for this one changes nothing.
      {FamilyDS18B20, SensorModel::MAX31850, "DS18B20", true},
      {0x01, SensorModel::Shared3B, "Устройство, семейство 01", false},
      {0x1D, SensorModel::Shared3B, "Устройство, семейство 1D", false},
      {0x00, SensorModel::Shared3B, "Устройство, семейство 00", false},
      {0xFF, SensorModel::DS18B20, "Устройство, семейство FF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(TypeTextOf(c.code, c.told), c.type);
    EXPECT_EQ(FamilyOf(c.code, c.told).thermometer(), c.thermometer);
    // IsThermometer sees the code alone, so it has to agree with the family's own answer whichever
    // chip was told for that code.
    EXPECT_EQ(IsThermometer(c.code), c.thermometer);
  }
}

// For chips with a settable resolution each bit less halves the 750000 us of 12 bits: 9 bits is
// three halvings, 750000 / 8 = 93750. The DS18S20 and the MAX31850 have one fixed time.
TEST(FamilyTable, ConversionTimesByResolution) {
  const struct {
    uint8_t code;
    SensorModel told;
    uint8_t bits;
    uint32_t us;
  } cases[] = {
      {FamilyDS18B20, SensorModel::DS18B20, 9, 93750},
      {FamilyDS18B20, SensorModel::DS18B20, 10, 187500},
      {FamilyDS18B20, SensorModel::DS18B20, 11, 375000},
      {FamilyDS18B20, SensorModel::DS18B20, 12, 750000},
      {FamilyDS1822, SensorModel::DS1822, 9, 93750},
      {FamilyDS28EA00, SensorModel::DS28EA00, 10, 187500},
      {FamilyDS1825, SensorModel::DS1825, 11, 375000},
      {FamilyDS18S20, SensorModel::DS18S20, 9, 750000},  // one resolution, the long time
      {FamilyDS18S20, SensorModel::DS18S20, 12, 750000},
      {FamilyDS1825, SensorModel::MAX31850, 14, 100000},
      {FamilyDS1825, SensorModel::Shared3B, 12, 750000},  // the longer of the two chips
  };
  for (const auto& c : cases) {
    // Code and bits name the failing row in the test output; the cast-free uint8_t values go
    // through to_string so they print as numbers, not as characters.
    SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.bits));
    EXPECT_EQ(FamilyOf(c.code, c.told).ConversionUs(c.bits), c.us);
  }
  EXPECT_TRUE(FamilyOf(FamilyDS18B20).resolutionSettable());
  EXPECT_FALSE(FamilyOf(FamilyDS18S20).resolutionSettable());
  // The model must be told here, because code 0x3B by itself does not say which of the two chips
  // is meant.
  EXPECT_FALSE(FamilyOf(FamilyDS1825, SensorModel::MAX31850).resolutionSettable());
}

// Family 0x3B is told apart by bit 7 of byte 4: a MAX31850 reads 1 in its reserved bits 4-7
// beside the address pins, a DS1825 has 0 R1 R0 1 and the pins.
TEST(FamilyTable, TheScratchpadTellsDs1825FromMax31850) {
  // The DS1825 rows end at 0x7F and the MAX31850 rows begin at 0xF0, with differing low bits in
  // both groups, so the address pins must not sway the answer.
  const struct {
    uint8_t config;
    SensorModel model;
  } cases[] = {
      {0x7F, SensorModel::DS1825},   {0x1A, SensorModel::DS1825},   {0x5F, SensorModel::DS1825},
      {0xF0, SensorModel::MAX31850}, {0xF5, SensorModel::MAX31850}, {0xFF, SensorModel::MAX31850},
  };
  for (const auto& c : cases) {
    // Apart from the checksum only byte 4 differs between rows. The register is 0x0550 = 1360
    // sixteenths, or 85 °C, in each of them, so the temperature cannot be what tells the chips
    // apart.
    const Pad pad = WithCrc({0x50, 0x05, 0x4B, 0x46, c.config, 0xFF, 0x0C, 0x10});
    EXPECT_EQ(ModelOf(FamilyDS1825, pad.data()), c.model) << int(c.config);
  }
  // The same bytes that mean a MAX31850 under code 0x3B: with bit 7 of byte 4 set, a DS18B20 code
  // must still give a DS18B20.
  const Pad pad = WithCrc({0x50, 0x05, 0x4B, 0x46, 0xF5, 0xFF, 0x0C, 0x10});
  EXPECT_EQ(ModelOf(FamilyDS18B20, pad.data()), SensorModel::DS18B20);
}

// Bytes 0 and 1 are the register, low byte first and signed: 0x91, 0x01 is 0x0191 = 401
// sixteenths, 25.0625 °C. A DS18S20 counts half degrees instead, so 0x1F = 31 halves becomes 31 *
// 8 = 248 sixteenths.
TEST(FamilyTable, DecodingOfEachFamily) {
  struct Case {
    const char* what;
    uint8_t code;
    SensorModel told;
    // The eight bytes before the checksum, in the order the chip sends them; WithCrc completes
    // them in the loop.
    std::array<uint8_t, 8> body;
    // Asks for the finer DS18S20 value from COUNT_REMAIN and COUNT_PER_C (bytes 6 and 7). The
    // power-on bytes give 85 °C either way: 85 - 0.25 + (16 - 12) / 16 = 85.0.
    bool extended;
    int32_t sixteenths;
    // On the DS18B20 kind of chip this is 9 plus bits 5 and 6 of byte 4: 0x5A holds binary 10
    // there, so 11. A DS18S20 stays at 9 although its byte 4 is 0xFF, and a MAX31850 at 14.
    uint8_t bits;
    // Empty for chips without a cold junction, which is not the same as 0, a real reading of 0 °C
    // in the -250.0 row. It comes from the upper twelve bits of bytes 2 and 3: 0x1910 gives 0x191
    // = 401.
    std::optional<int32_t> coldJunction;
    // Bit 0 of byte 0 says there is a fault, and the low three bits of byte 2 say which: 1 open, 2
    // ground, 4 supply. The fault bit must not leak into the temperature: 0x65 decodes to 100, not
    // 101.
    ThermocoupleFault fault;
  };
  const auto none = std::nullopt;
  const auto ok = ThermocoupleFault::None;
  const Case cases[] = {
      {"DS18B20 25.0625",
       FamilyDS18B20,
       SensorModel::DS18B20,
       {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10},
       false,
       401,
       12,
       none,
       ok},
      {"DS18B20 -10.125",
       FamilyDS18B20,
       SensorModel::DS18B20,
       {0x5E, 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x02, 0x10},
       false,
       -162,
       12,
       none,
       ok},
      {"DS18B20 -55 at 9 bits",
       FamilyDS18B20,
       SensorModel::DS18B20,
       {0x90, 0xFC, 0x4B, 0x46, 0x1F, 0xFF, 0x10, 0x10},
       false,
       -880,
       9,
       none,
       ok},
      {"DS18B20 register's end",
       FamilyDS18B20,
       SensorModel::DS18B20,
       {0x00, 0x80, 0x4B, 0x46, 0x7F, 0xFF, 0x10, 0x10},
       false,
       -32768,
       12,
       none,
       ok},
      {"DS1822 at 10 bits",
       FamilyDS1822,
       SensorModel::DS1822,
       {0xD0, 0x07, 0x4B, 0x46, 0x3F, 0xFF, 0x10, 0x10},
       false,
       2000,
       10,
       none,
       ok},
      {"DS1825 at 11 bits, pins 1010",
       FamilyDS1825,
       SensorModel::DS1825,
       {0xA2, 0x00, 0x4B, 0x46, 0x5A, 0xFF, 0x0E, 0x10},
       false,
       162,
       11,
       none,
       ok},
      {"DS28EA00 -40",
       FamilyDS28EA00,
       SensorModel::DS28EA00,
       {0x80, 0xFD, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10},
       false,
       -640,
       12,
       none,
       ok},
      {"DS18S20 85.0",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10},
       false,
       1360,
       9,
       none,
       ok},
      {"DS18S20 -25.0",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0xCE, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10},
       false,
       -400,
       9,
       none,
       ok},
      {"DS18S20 -0.5",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0xFF, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10},
       false,
       -8,
       9,
       none,
       ok},
      // 15.6875 °C: register 15.5, COUNT_REMAIN 1: 15 - 0.25 + 15/16.
      {"DS18S20 15.6875 in half degrees",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0x1F, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x01, 0x10},
       false,
       248,
       9,
       none,
       ok},
      {"DS18S20 15.6875 extended",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0x1F, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x01, 0x10},
       true,
       251,
       9,
       none,
       ok},
      // -10.125 °C: register -10.0 (0xEC), TEMP_READ -10, COUNT_REMAIN 14: -10.25 + 2/16.
      {"DS18S20 -10.125 extended",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0xEC, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x0E, 0x10},
       true,
       -162,
       9,
       none,
       ok},
      // -0.3125 °C: register -0.5 (0xFF), TEMP_READ -1, COUNT_REMAIN 1: -1.25 + 15/16.
      {"DS18S20 -0.3125 extended",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0xFF, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x01, 0x10},
       true,
       -5,
       9,
       none,
       ok},
      {"DS18S20 85.0 power-on, extended",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10},
       true,
       1360,
       9,
       none,
       ok},
      // Without COUNT_PER_C there is nothing to divide by: the half degrees stay.
      {"DS18S20 COUNT_PER_C 0",
       FamilyDS18S20,
       SensorModel::DS18S20,
       {0x1F, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x01, 0x00},
       true,
       248,
       9,
       none,
       ok},
      // MAX31850: +100.75 °C (0x064C with the fault bit clear), cold junction 25.0625.
      {"MAX31850 100.75",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x4C, 0x06, 0x10, 0x19, 0xF3, 0xFF, 0xFF, 0xFF},
       false,
       1612,
       14,
       401,
       ok},
      {"MAX31850 -250.0",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x60, 0xF0, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       -4000,
       14,
       0,
       ok},
      {"MAX31850 1600, cold -55",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x00, 0x64, 0x00, 0xC9, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       25600,
       14,
       -880,
       ok},
      {"MAX31850 -0.25, cold -0.0625",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0xFC, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       -4,
       14,
       -1,
       ok},
      {"MAX31850 open",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x01, 0x00, 0x91, 0x01, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       0,
       14,
       25,
       ThermocoupleFault::Open},
      {"MAX31850 short to GND",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x01, 0x00, 0x92, 0x01, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       0,
       14,
       25,
       ThermocoupleFault::ShortToGround},
      {"MAX31850 short to VDD",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x01, 0x00, 0x94, 0x01, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       0,
       14,
       25,
       ThermocoupleFault::ShortToSupply},
      // The fault kinds without the fault bit are no fault; the bit without a kind is one.
      {"MAX31850 kinds without the bit",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x64, 0x00, 0x97, 0x01, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       100,
       14,
       25,
       ok},
      {"MAX31850 the bit alone",
       FamilyDS1825,
       SensorModel::MAX31850,
       {0x65, 0x00, 0x90, 0x01, 0xF0, 0xFF, 0xFF, 0xFF},
       false,
       100,
       14,
       25,
       ThermocoupleFault::Open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pad pad = WithCrc(c.body);
    // The model is given by the row, not found from the bytes, so a failure here points at
    // decoding and not at ModelOf.
    const DecodedScratchpad decoded =
        DecodeScratchpad(FamilyOf(c.code, c.told), pad.data(), {.extendedDs18s20 = c.extended});
    EXPECT_EQ(decoded.sixteenths, c.sixteenths);
    EXPECT_EQ(decoded.bits, c.bits);
    EXPECT_EQ(decoded.coldJunctionSixteenths, c.coldJunction);
    EXPECT_EQ(decoded.fault, c.fault);
  }
}

// A temperature that came without its bytes (the kernel's millidegrees) shaped into the
// scratchpad of the family's chip: decoded, it is the temperature again, in the family's step,
// and a measurement; nothing is shaped for a device or for what the register cannot hold.
TEST(FamilyTable, ScratchpadShapedFromMillidegrees) {
  // Rounding goes to the nearest step of the chip: 15687 is 250.99 sixteenths, so 251 extended,
  // but 31 halves, so 248, without. For code 0x3B the value also chooses the chip: 125000 still
  // fits a DS1825, while 125063 becomes a MAX31850, whose quarter degree step brings it back to
  // 2000.
  struct Case {
    const char* what;
    uint8_t code;
    int32_t millidegrees;
    bool extended;
    // False for a code that is no thermometer and for a value past the signed 16-bit register:
    // 2048 °C is 32768 sixteenths, one more than 32767. A DS18S20 meets the same end at 16384 °C,
    // in halves.
    bool shaped;
    int32_t sixteenths;
    SensorModel model;
  };
  const Case cases[] = {
      {"DS18S20 halves", FamilyDS18S20, 15687, false, true, 248, SensorModel::DS18S20},
      {"DS18S20 extended", FamilyDS18S20, 15687, true, true, 251, SensorModel::DS18S20},
      {"DS18S20 just above zero", FamilyDS18S20, 62, true, true, 1, SensorModel::DS18S20},
      {"DS18S20 just below zero", FamilyDS18S20, -62, true, true, -1, SensorModel::DS18S20},
      {"DS18S20 a half below zero", FamilyDS18S20, -500, false, true, -8, SensorModel::DS18S20},
      {"DS18S20 at its bottom", FamilyDS18S20, -55000, true, true, -880, SensorModel::DS18S20},
      {"DS18S20 at its top, halves", FamilyDS18S20, 125000, false, true, 2000,
       SensorModel::DS18S20},
      {"DS18B20 rounded to 1/16", FamilyDS18B20, -10063, false, true, -161, SensorModel::DS18B20},
      {"DS18B20 at 85 is a measurement", FamilyDS18B20, 85000, false, true, 1360,
       SensorModel::DS18B20},
      {"DS1822", FamilyDS1822, 21250, false, true, 340, SensorModel::DS1822},
      {"DS28EA00", FamilyDS28EA00, -40000, false, true, -640, SensorModel::DS28EA00},
      {"0x3B within a DS1825's range", FamilyDS1825, 125000, false, true, 2000,
       SensorModel::DS1825},
      {"0x3B above it", FamilyDS1825, 125063, false, true, 2000, SensorModel::MAX31850},
      {"0x3B far above it, 1/4 °C", FamilyDS1825, 1768250, false, true, 28292,
       SensorModel::MAX31850},
      {"0x3B below it", FamilyDS1825, -270000, false, true, -4320, SensorModel::MAX31850},
      {"beyond the register", FamilyDS18B20, 2048000, false, false, 0, SensorModel::DS18B20},
      {"beyond the half-degree register", FamilyDS18S20, 16384000, false, false, 0,
       SensorModel::DS18S20},
      {"a device", 0x01, 21000, false, false, 0, SensorModel::Device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<uint8_t, 9> pad{};
    // ASSERT leaves the whole test at a mismatch, so bytes that were not shaped as expected are
    // never decoded below.
    ASSERT_EQ(ScratchpadOfMillidegrees(c.code, c.millidegrees, pad), c.shaped);
    // Rows that are not shaped stop here; their sixteenths and model are placeholders that nothing
    // compares.
    if (!c.shaped) continue;
    // The rows at 85 °C are the hard ones: that is also the power-on value of a DS18B20, so the
    // other shaped bytes have to mark it as a measurement.
    EXPECT_EQ(ClassifyScratchpad(c.code, pad.data()), ScratchpadKind::Reading);
    // The model is read back from the shaped bytes and then used for decoding, the way a reader
    // that knows only the code and the bytes would have to do it.
    const SensorModel model = ModelOf(c.code, pad.data());
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(DecodeScratchpad(FamilyOf(c.code, model), pad.data(), {.extendedDs18s20 = c.extended})
                  .sixteenths,
              c.sixteenths);
  }
}

// A sensor's own limits span its family's range, never less than -55...125 °C.
TEST(FamilyTable, OwnLimitsSpanTheFamilysRange) {
  const struct {
    uint8_t code;
    // Lowest and highest limit in tenths of a degree: -2700 to 17680 is -270.0 to 1768.0 °C. Code
    // 0x01, no thermometer, still gets the common -55.0 to 125.0 °C.
    OwnLimitSpan span;
  } cases[] = {
      {FamilyDS18S20, {-550, 1250}},  {FamilyDS18B20, {-550, 1250}},  {FamilyDS1822, {-550, 1250}},
      {FamilyDS28EA00, {-550, 1250}}, {FamilyDS1825, {-2700, 17680}}, {0x01, {-550, 1250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(OwnLimitSpanOf(c.code), c.span);
    // Limits are held as int16_t, and the widest end, 17680, fits with room for the step beyond it
    // taken below.
    const auto low = static_cast<int16_t>(c.span.lowTenths);
    const auto high = static_cast<int16_t>(c.span.highTenths);
    // Both ends belong to the span; one tenth past either end, such as -551 or 1251, is already
    // refused.
    EXPECT_TRUE(ValidOwnLimits({low, high}, c.code));
    EXPECT_FALSE(ValidOwnLimits({static_cast<int16_t>(low - 1), high}, c.code));
    EXPECT_FALSE(ValidOwnLimits({low, static_cast<int16_t>(high + 1)}, c.code));
    // Each limit lies within the span here, so only their reversed order can make the pair
    // invalid.
    EXPECT_FALSE(ValidOwnLimits({high, low}, c.code));
  }
}

}  // namespace
