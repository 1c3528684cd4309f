#include "onewire/rom_text.h"

#include <string>

namespace {

// Bytes in text order: family, serial bytes 6 down to 1, CRC.
constexpr int TextOrder[8] = {0, 6, 5, 4, 3, 2, 1, 7};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<RomCode> ParseRomText(std::string_view text) {
  std::string digits;
  if (text.size() == 18) {
    if (text[2] != '-' || text[15] != '-') return std::nullopt;
    digits = std::string(text.substr(0, 2)) + std::string(text.substr(3, 12)) +
             std::string(text.substr(16, 2));
  } else if (text.size() == 16) {
    digits = text;
  } else {
    return std::nullopt;
  }
  RomCode rom{};
  for (int i = 0; i < 8; ++i) {
    const int high = HexValue(digits[2 * i]);
    const int low = HexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    rom[TextOrder[i]] = static_cast<uint8_t>(high * 16 + low);
  }
  return rom;
}
