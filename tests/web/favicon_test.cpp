// The icon file: its ICO layout read back field by field, and the picture's layout.
#include <gtest/gtest.h>

#include <algorithm>

#include "web/web.h"

namespace {

uint32_t Read16(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8;
}
uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at) {
  return Read16(bytes, at) | Read16(bytes, at + 2) << 16;
}

TEST(FaviconTest, HeadersDescribeOne32By32ImageWith4Bits) {
  const std::vector<uint8_t>& ico = FaviconData();
  ASSERT_EQ(ico.size(), 766u);
  const struct {
    size_t at, width;
    uint32_t value;
  } fields[] = {
      // Icon header.
      {0, 2, 0},
      {2, 2, 1},
      {4, 2, 1},
      // Directory entry.
      {6, 1, 32},
      {7, 1, 32},
      {8, 1, 0},
      {9, 1, 0},
      {10, 2, 1},
      {12, 2, 4},
      {14, 4, 744},
      {18, 4, 22},
      // Bitmap header.
      {22, 4, 40},
      {26, 4, 32},
      {30, 4, 64},
      {34, 2, 1},
      {36, 2, 4},
      {38, 4, 0},
      {42, 4, 512},
      {46, 4, 0},
      {50, 4, 0},
      {54, 4, 0},
      {58, 4, 0},
  };
  for (const auto& f : fields) {
    uint32_t value = f.width == 1   ? ico[f.at]
                     : f.width == 2 ? Read16(ico, f.at)
                                    : Read32(ico, f.at);
    EXPECT_EQ(value, f.value) << "field at byte " << f.at;
  }
}

TEST(FaviconTest, PaletteIsThePcTextModeColours) {
  const std::vector<uint8_t>& ico = FaviconData();
  // blue, green, red of each entry.
  const uint8_t expected[16][3] = {
      {0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128}, {128, 0, 128},
      {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0}, {255, 255, 0},
      {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
  };
  for (int i = 0; i < 16; ++i) {
    const size_t at = 62 + 4 * i;
    EXPECT_EQ(ico[at], expected[i][0]) << "entry " << i;
    EXPECT_EQ(ico[at + 1], expected[i][1]) << "entry " << i;
    EXPECT_EQ(ico[at + 2], expected[i][2]) << "entry " << i;
    EXPECT_EQ(ico[at + 3], 0) << "entry " << i;
  }
}

constexpr int Transparent = -1;
constexpr int Red = 12, Blue = 9, White = 15;

// Pixel (x, y) with y = 0 at the top as seen; the file stores the bottom row first.
int Pixel(int x, int y) {
  const std::vector<uint8_t>& ico = FaviconData();
  const int row = 31 - y;
  const bool masked = (ico[126 + 512 + row * 4 + x / 8] >> (7 - x % 8) & 1) != 0;
  const uint8_t pair = ico[126 + row * 16 + x / 2];
  const int colour = x % 2 == 0 ? pair >> 4 : pair & 0x0F;
  return masked ? (colour == 0 ? Transparent : -2) : colour;
}

// Which quarters of the picture hold a colour: bit 0 upper left, 1 upper right,
// 2 lower left, 3 lower right.
int QuartersWith(int colour) {
  int quarters = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (Pixel(x, y) == colour) quarters |= 1 << ((y >= 16) * 2 + (x >= 16));
    }
  }
  return quarters;
}

// The quarter (as a bit, like QuartersWith) that holds most pixels of a colour.
int QuarterOfMost(int colour) {
  int counts[4] = {};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (Pixel(x, y) == colour) ++counts[(y >= 16) * 2 + (x >= 16)];
    }
  }
  return 1 << (std::max_element(counts, counts + 4) - counts);
}

TEST(FaviconTest, ThermometerRunsFromARedBulbLowerLeftWithBlueMarksInTwoCorners) {
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_NE(Pixel(x, y), -2) << "transparent pixels take colour 0, at " << x << "," << y;
    }
  }
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(Pixel(x, y), Transparent) << x << "," << y;
  }
  EXPECT_EQ(QuarterOfMost(Red), 1 << 2);            // the bulb, lower left
  EXPECT_EQ(QuartersWith(Blue), 1 << 0 | 1 << 3);   // °F upper left, °C lower right
  EXPECT_EQ(QuartersWith(White) & 1 << 1, 1 << 1);  // the glass reaches the upper right
}

}  // namespace
