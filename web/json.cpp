#include "web/json.h"

#include <charconv>

size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  ForEachUtf8Character(text, [&](std::string_view c) {
    const unsigned char first = static_cast<unsigned char>(c[0]);
    if (c == "\\" || c == "\"") {
      out += '\\';
      out += c;
    } else if (first < 0x20) {
      constexpr char Hex[] = "0123456789abcdef";
      out += "\\u00";
      out += Hex[first >> 4];
      out += Hex[first & 15];
    } else {
      out += c;
    }
  });
  out += '"';
}

void AppendInteger(std::string& out, int64_t value) {
  out += std::to_string(value);
}

void AppendNumber(std::string& out, double value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}
