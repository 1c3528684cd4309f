#include "monitor/registry.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>

#include "monitor/monitor.h"

namespace {

TEST(RomTextTest, FamilySerialMostSignificantFirstCrc) {
  struct Case {
    RomCode rom;
    const char* text;
  };
  const Case cases[] = {
      {{0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F}, "28-000005C4B3A2-2F"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "00-000000000000-00"},
      {{0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF}, "10-060504030201-FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(RomText(c.rom), c.text);
}

TEST(PluralFormTest, OneFewManyBySignedRemainders) {
  const std::string one = "one", few = "few", many = "many";
  struct Case {
    int32_t n;
    const std::string& form;
  };
  const Case cases[] = {
      {1, one},   {21, one},   {101, one},        {2, few},          {4, few},    {22, few},
      {24, few},  {1002, few}, {0, many},         {5, many},         {11, many},  {12, many},
      {14, many}, {20, many},  {25, many},        {111, many},       {114, many}, {-1, many},
      {-2, many}, {-21, many}, {INT32_MIN, many}, {INT32_MAX, many},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(&PluralForm(c.n, one, few, many), &c.form) << c.n;
  }
}

TEST(RomIdTest, LittleEndianSignedAndBack) {
  const RomCode rom = {0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};
  EXPECT_EQ(RomNumber(rom), 0x2F000005C4B3A228LL);
  const RomCode high = {0x10, 0, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(RomNumber(high), static_cast<int64_t>(0xFF00000000000010ULL));
  EXPECT_EQ(RomOfNumber(RomNumber(high)), high);
  EXPECT_EQ(RomOfNumber(-1), (RomCode{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(SharedTextTest, KeepsWhatWasStored) {
  SharedText text;
  EXPECT_EQ(text.Load(), "");
  text.Store("/dev/ttyUSB0");
  EXPECT_EQ(text.Load(), "/dev/ttyUSB0");
}

struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(TemperatureTextTest, OneDecimalTiesToEvenPointWhateverTheLocale) {
  // The window runs under a Russian locale: a comma and digit grouping must not leak in.
  const std::locale previous = std::locale::global(std::locale(std::locale(), new CommaDecimal));
  struct Case {
    float celsius;
    const char* text;
  };
  const Case cases[] = {
      {25.0625f, "25.1"}, {-10.125f, "-10.1"}, {-55.0f, "-55.0"},     {125.0f, "125.0"},
      {20.25f, "20.2"},   {20.75f, "20.8"},    {-0.25f, "-0.2"},      {-0.0625f, "-0.1"},
      {0.0f, "0.0"},      {1234.5f, "1234.5"}, {-2048.0f, "-2048.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(TemperatureText(c.celsius), c.text) << c.celsius;
  std::locale::global(previous);
}

}  // namespace
