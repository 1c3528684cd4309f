// The program's icon, served as "favicon.ico" and shown as the window's icon: a
// thermometer lying diagonally from its red bulb at the lower left to the upper right,
// with the marks °F and °C. The picture is kept as 32 rows of one letter per pixel and
// turned into the ICO file's bytes at compile time.
#include <array>
#include <cstddef>
#include <string_view>

#include "web/web.h"

namespace {

constexpr int IconSide = 32;
constexpr size_t IconFileSize = 766;

// One letter per palette entry of the 16 PC text-mode colours, in palette order:
// k black, n navy, g green, t teal, m maroon, p purple, o olive, s silver (light grey),
// d dark grey, B blue, L lime, C cyan, R red, M magenta, Y yellow, W white.
// A dot is a transparent pixel.
constexpr std::string_view PaletteLetters = "kngtmposdBLCRMYW";
constexpr char Transparent = '.';

// Top row first, as the picture is seen.
// clang-format off
constexpr std::array<std::string_view, IconSide> IconArt = {
    "................................",
    "................................",
    "..B..BBBB................nnnn...",
    ".B.B.B..................nWWWsn..",
    "..B..BBB...............nWWWWsn..",
    ".....B................nnWWWWsn..",
    ".....B...............nnWWWWsnn..",
    "....................nnWWWWsnn...",
    "...................nnWWWWsnn....",
    "..................nnnWWWsnn.....",
    ".................nnWWWWsnn......",
    "................nnnWWWsnn.......",
    "...............nnWRWWsnn........",
    "..............nnnRRRsnn.........",
    ".............nnWRRRsnn..........",
    "............nnnRRRsnn...........",
    "...........nnWRRRsnn............",
    "..........nnnRRRsnn.............",
    ".........nnWRRRsnn..............",
    "........nnnRRRsnn...............",
    ".....nnnnWRRRsnn................",
    "...nnWWWWRRRsnn.................",
    "...nWRRRRRRsnn..................",
    "..nWRWWRRRsnn...................",
    "..nWRWRRRRdn....................",
    "..nWRRRRRmdn...........B...BBB..",
    "..nWRRRRmmdn..........B.B.B.....",
    "...nWRRmmdn............B..B.....",
    "...nnsdddnn...............B.....",
    ".....nnnn..................BBB..",
    "................................",
    "................................",
};
// clang-format on

constexpr int PaletteIndex(char letter) {
  size_t index = PaletteLetters.find(letter);
  return index == std::string_view::npos ? 0 : static_cast<int>(index);
}

constexpr bool IsValidArt() {
  for (std::string_view row : IconArt) {
    if (row.size() != IconSide) return false;
    for (char letter : row) {
      if (letter != Transparent && PaletteLetters.find(letter) == std::string_view::npos) {
        return false;
      }
    }
  }
  return true;
}
static_assert(IsValidArt(), "every icon row holds 32 palette letters or dots");

// Appends little-endian fields to the file being built.
struct IcoWriter {
  std::array<uint8_t, IconFileSize> bytes{};
  size_t position = 0;

  constexpr void Put8(uint32_t value) { bytes[position++] = static_cast<uint8_t>(value); }
  constexpr void Put16(uint32_t value) {
    Put8(value & 0xFF);
    Put8(value >> 8);
  }
  constexpr void Put32(uint32_t value) {
    Put16(value & 0xFFFF);
    Put16(value >> 16);
  }
};

// Entry i: bit 0 blue, bit 1 green, bit 2 red, bit 3 bright; 7 and 8 are the two greys.
constexpr void PutPalette(IcoWriter& ico) {
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t level = (i & 8) != 0 ? 255 : 128;
    uint32_t blue = (i & 1) != 0 ? level : 0;
    uint32_t green = (i & 2) != 0 ? level : 0;
    uint32_t red = (i & 4) != 0 ? level : 0;
    if (i == 7) blue = green = red = 192;
    if (i == 8) blue = green = red = 128;
    ico.Put8(blue);
    ico.Put8(green);
    ico.Put8(red);
    ico.Put8(0);
  }
}

// 4 bits per pixel, left pixel in the high nibble, bottom row first; transparent
// pixels take colour 0.
constexpr void PutColourImage(IcoWriter& ico) {
  for (int y = IconSide - 1; y >= 0; --y) {
    for (int x = 0; x < IconSide; x += 2) {
      ico.Put8(PaletteIndex(IconArt[y][x]) << 4 | PaletteIndex(IconArt[y][x + 1]));
    }
  }
}

// 1 bit per pixel, 1 = transparent, leftmost pixel in the highest bit, bottom row first.
constexpr void PutMask(IcoWriter& ico) {
  for (int y = IconSide - 1; y >= 0; --y) {
    for (int x = 0; x < IconSide; x += 8) {
      uint32_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (IconArt[y][x + bit] == Transparent) bits |= 0x80u >> bit;
      }
      ico.Put8(bits);
    }
  }
}

constexpr IcoWriter EncodeIcon() {
  IcoWriter ico;
  // Icon header: reserved, type 1 (icon), one image.
  ico.Put16(0);
  ico.Put16(1);
  ico.Put16(1);
  // Directory entry: 32 x 32, no colour count, reserved, 1 plane, 4 bits, size, offset.
  ico.Put8(IconSide);
  ico.Put8(IconSide);
  ico.Put8(0);
  ico.Put8(0);
  ico.Put16(1);
  ico.Put16(4);
  ico.Put32(744);
  ico.Put32(22);
  // Bitmap header: the height counts colour image and mask together.
  ico.Put32(40);
  ico.Put32(IconSide);
  ico.Put32(2 * IconSide);
  ico.Put16(1);
  ico.Put16(4);
  ico.Put32(0);
  ico.Put32(512);
  for (int unused = 0; unused < 4; ++unused) ico.Put32(0);
  PutPalette(ico);
  PutColourImage(ico);
  PutMask(ico);
  return ico;
}

constexpr IcoWriter IconFile = EncodeIcon();
static_assert(IconFile.position == IconFileSize, "the icon's parts fill the file exactly");

}  // namespace

const std::vector<uint8_t>& FaviconData() {
  static const std::vector<uint8_t> icon(IconFile.bytes.begin(), IconFile.bytes.end());
  return icon;
}
