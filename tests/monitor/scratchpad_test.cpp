// Which nine bytes are a measurement, byte by byte; the CRC bytes come from the virtual
// bus's own CRC-8, not the link's.
#include <gtest/gtest.h>

#include <array>

#include "monitor/monitor.h"
#include "tests/monitor/scratchpad_bytes.h"

namespace {

Pad WithBadCrc(std::array<uint8_t, 8> body) {
  Pad pad = WithCrc(body);
  pad[8] ^= 0x01;
  return pad;
}

TEST(ClassifyScratchpadTest, OnlyMeasurementsAreReadings) {
  struct Case {
    const char* what;
    uint8_t family;
    Pad pad;
    ScratchpadKind kind;
  };
  const Case cases[] = {
      {"line held low", FamilyDS18B20, Pad{}, ScratchpadKind::LineLow},
      {"line held low, DS18S20", FamilyDS18S20, Pad{}, ScratchpadKind::LineLow},
      {"absent: all ones", FamilyDS18B20, Pad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       ScratchpadKind::NoAnswer},
      {"absent DS18S20: all ones", FamilyDS18S20,
       Pad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ScratchpadKind::NoAnswer},
      {"ones but byte 8", FamilyDS18B20, Pad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
       ScratchpadKind::CrcError},
      {"25.1", FamilyDS18B20, WithCrc({0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10}),
       ScratchpadKind::Reading},
      {"25.1, bad CRC", FamilyDS18B20, WithBadCrc({0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10}),
       ScratchpadKind::CrcError},
      {"power-on", FamilyDS18B20, WithCrc({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}),
       ScratchpadKind::PowerOn},
      {"power-on, other alarm bytes", FamilyDS18B20,
       WithCrc({0x50, 0x05, 0x00, 0x00, 0x1F, 0xFF, 0x0C, 0x10}), ScratchpadKind::PowerOn},
      {"power-on, bad CRC", FamilyDS18B20,
       WithBadCrc({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}), ScratchpadKind::CrcError},
      {"measured 85.0", FamilyDS18B20, WithCrc({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x10, 0x10}),
       ScratchpadKind::Reading},
      {"0x0C in byte 6 beside another value", FamilyDS18B20,
       WithCrc({0x54, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}), ScratchpadKind::Reading},
      {"DS18S20 85.0 (power-on or measured)", FamilyDS18S20,
       WithCrc({0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}), ScratchpadKind::Reading},
      {"DS18S20 with the DS18B20 power-on bytes", FamilyDS18S20,
       WithCrc({0x50, 0x05, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}), ScratchpadKind::Reading},
      {"a zero temperature with the rest sound", FamilyDS18B20,
       WithCrc({0x00, 0x00, 0x4B, 0x46, 0x7F, 0xFF, 0x10, 0x10}), ScratchpadKind::Reading},
      {"zeros but byte 8", FamilyDS18B20, Pad{0, 0, 0, 0, 0, 0, 0, 0, 0x01},
       ScratchpadKind::CrcError},
      // A thermocouple's fault is the chip's own word and no reading; a DS1825's odd
      // sixteenth in bit 0 is no fault.
      {"MAX31850 reading", FamilyDS1825, WithCrc({0x4C, 0x06, 0x10, 0x19, 0xF3, 0xFF, 0xFF, 0xFF}),
       ScratchpadKind::Reading},
      {"MAX31850 open", FamilyDS1825, WithCrc({0x01, 0x00, 0x91, 0x01, 0xF0, 0xFF, 0xFF, 0xFF}),
       ScratchpadKind::SensorFault},
      {"MAX31850 short to VDD", FamilyDS1825,
       WithCrc({0x01, 0x00, 0x94, 0x01, 0xF0, 0xFF, 0xFF, 0xFF}), ScratchpadKind::SensorFault},
      {"DS1825 odd sixteenths", FamilyDS1825,
       WithCrc({0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10}), ScratchpadKind::Reading},
      // Only a DS18B20 tells its power-on value by byte 6; the DS28EA00's is a constant 0x0C,
      // so its 85.0 °C, its top, is a reading.
      {"DS1822 85.0 with 0x0C", FamilyDS1822,
       WithCrc({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}), ScratchpadKind::Reading},
      {"DS28EA00 85.0", FamilyDS28EA00, WithCrc({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}),
       ScratchpadKind::Reading},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyScratchpad(c.family, c.pad.data()), c.kind) << c.what;
}

}  // namespace
