#pragma once
// The settings file's INI form: a tolerant reader for files edited by hand and a writer
// whose output is fixed byte for byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A parsed INI text. Reading rules:
// - an optional UTF-8 byte order mark at the very start is skipped;
// - lines end with LF, a CR before it is dropped; blanks (space, tab) around a line,
//   a key and a value are ignored;
// - "[name]" starts a group; lines before the first group belong to the group "";
// - "key = value" splits at the first '='; a line with no '=' or an empty key, and
//   comment lines starting with ';' or '#', are ignored;
// - group names and keys compare without regard to ASCII case;
// - when a key occurs twice in a group (also across repeated group lines), the first
//   occurrence counts, so a stray copy appended by hand cannot override the original.
// What was skipped is kept, with its line number, so that a reader can say so.
class IniFile {
 public:
  // A "key = value" line as written, blanks trimmed; line numbers count from 1.
  struct Entry {
    std::string group;
    std::string key;
    std::string value;
    int line = 0;
    bool repeated = false;  // a later copy of a key the group already has: not read
  };
  struct Line {
    int line = 0;
    std::string text;
  };

  // Never fails: whatever does not fit the form is skipped. Safe on arbitrary bytes.
  static IniFile Parse(std::string_view text);

  // The value under group/key, or nullptr.
  const std::string* Find(std::string_view group, std::string_view key) const;
  std::string ReadText(std::string_view group, std::string_view key,
                       const std::string& defaultValue) const;
  // A decimal integer with an optional sign; a value that is not one whole number in
  // the signed 64-bit range gives the default.
  int64_t ReadInt64(std::string_view group, std::string_view key, int64_t defaultValue) const;
  // The line of the value under group/key, 0 when there is none.
  int LineOf(std::string_view group, std::string_view key) const;

  // Every key line in the file's order, repeated ones included.
  const std::vector<Entry>& Entries() const { return entries_; }
  // Every group line ("[name]", the name trimmed) in the file's order.
  const std::vector<Line>& Groups() const { return groups_; }
  // Lines that are neither blank, a comment, a group nor "key = value".
  const std::vector<Line>& Unread() const { return unread_; }

 private:
  void Add(std::string_view group, std::string_view key, std::string_view value, int line);

  std::vector<Entry> entries_;
  std::vector<Line> groups_;
  std::vector<Line> unread_;
  std::unordered_map<std::string, size_t> index_;  // "group\nkey", lower case -> entries_
};

// Builds the text of an INI file in the program's own form: byte order mark, an empty
// line, then "[Group]" and "Key = Value" lines, each ended by LF.
class IniWriter {
 public:
  IniWriter();
  void BeginGroup(std::string_view name);
  // Line breaks in the value would start new lines of the file; they become blanks.
  void WriteText(std::string_view key, std::string_view value);
  void WriteInt(std::string_view key, int64_t value);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Group names and keys compare so: without regard to ASCII case.
bool SameKey(std::string_view a, std::string_view b);

// Parses a decimal signed 64-bit integer ("+" or "-" allowed, no blanks); false when the
// whole text is not one such number.
bool ParseInt64(std::string_view text, int64_t& value);
