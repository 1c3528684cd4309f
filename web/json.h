#pragma once
// JSON and UTF-8 pieces shared by the documents that carry sensor names: the names come
// from the settings file as bytes and may hold anything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence at the start of text, 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text);

// Names come from the settings file as bytes; every document needs UTF-8, so a byte that
// starts no valid sequence becomes U+FFFD. Each character goes to append, which escapes.
template <typename Append>
void ForEachUtf8Character(std::string_view text, Append append) {
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    append(length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(0, length));
    text.remove_prefix(length == 0 ? 1 : length);
  }
}

// A JSON string literal of text: quotes, backslashes and control characters escaped,
// every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// The shortest text that reads back as the same number; the readings are multiples of
// 1/16 degree and come out as "23.5" or "-10.125".
void AppendNumber(std::string& out, double value);
// All digits, as times in seconds want: 1780000000, never 1.78e+09.
void AppendInteger(std::string& out, int64_t value);
