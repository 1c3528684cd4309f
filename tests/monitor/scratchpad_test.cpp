// Which nine bytes are a measurement, byte by byte; the CRC bytes come from the virtual
// bus's own CRC-8, not the link's.
#include <gtest/gtest.h>

#include <array>

#include "monitor/monitor.h"
#include "sim/virtual_bus.h"

namespace {

using Pad = std::array<uint8_t, 9>;

// Bytes 0 to 7 with a correct CRC-8 in byte 8.
Pad WithCrc(std::array<uint8_t, 8> body) {
  Pad pad{};
  std::copy(body.begin(), body.end(), pad.begin());
  pad[8] = SimCrc8(pad.data(), 8);
  return pad;
}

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
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyScratchpad(c.family, c.pad.data()), c.kind) << c.what;
}

}  // namespace
