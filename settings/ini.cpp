#include "settings/ini.h"

#include <charconv>

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Group names and keys cannot hold a line break, so LF separates them unambiguously.
std::string LookupKey(std::string_view group, std::string_view key) {
  std::string joined;
  joined.reserve(group.size() + key.size() + 1);
  for (char c : group) joined.push_back(LowerAscii(c));
  joined.push_back('\n');
  for (char c : key) joined.push_back(LowerAscii(c));
  return joined;
}

// Takes the next line off text, without its LF and a CR before the LF.
std::string_view NextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "[name]" -> true and the trimmed name; anything after the ']' is ignored.
bool ParseGroupLine(std::string_view line, std::string_view& name) {
  if (line.empty() || line.front() != '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(line.substr(1, close - 1));
  return true;
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile file;
  if (text.starts_with(ByteOrderMark)) text.remove_prefix(ByteOrderMark.size());
  std::string_view group;
  int number = 0;
  while (!text.empty()) {
    ++number;
    std::string_view line = Trim(NextLine(text));
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (ParseGroupLine(line, group)) {
      file.groups_.push_back({number, std::string(group)});
      continue;
    }
    size_t equals = line.find('=');
    std::string_view key = Trim(line.substr(0, equals));
    if (equals == std::string_view::npos || key.empty()) {
      file.unread_.push_back({number, std::string(line)});
      continue;
    }
    file.Add(group, key, Trim(line.substr(equals + 1)), number);
  }
  return file;
}

void IniFile::Add(std::string_view group, std::string_view key, std::string_view value, int line) {
  // The first occurrence is the one read.
  const bool added = index_.try_emplace(LookupKey(group, key), entries_.size()).second;
  entries_.push_back({std::string(group), std::string(key), std::string(value), line, !added});
}

const std::string* IniFile::Find(std::string_view group, std::string_view key) const {
  auto found = index_.find(LookupKey(group, key));
  return found == index_.end() ? nullptr : &entries_[found->second].value;
}

int IniFile::LineOf(std::string_view group, std::string_view key) const {
  auto found = index_.find(LookupKey(group, key));
  return found == index_.end() ? 0 : entries_[found->second].line;
}

std::string IniFile::ReadText(std::string_view group, std::string_view key,
                              const std::string& defaultValue) const {
  const std::string* value = Find(group, key);
  return value ? *value : defaultValue;
}

int64_t IniFile::ReadInt64(std::string_view group, std::string_view key,
                           int64_t defaultValue) const {
  const std::string* text = Find(group, key);
  int64_t value = 0;
  return (text && ParseInt64(*text, value)) ? value : defaultValue;
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool ParseInt64(std::string_view text, int64_t& value) {
  // from_chars takes a '-' but no '+'; "+-5" must still fail.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

IniWriter::IniWriter() : text_(ByteOrderMark) {
  text_ += '\n';
}

void IniWriter::BeginGroup(std::string_view name) {
  text_ += '[';
  text_ += name;
  text_ += "]\n";
}

void IniWriter::WriteText(std::string_view key, std::string_view value) {
  text_ += key;
  text_ += " = ";
  for (char c : value) text_ += (c == '\n' || c == '\r') ? ' ' : c;
  text_ += '\n';
}

void IniWriter::WriteInt(std::string_view key, int64_t value) {
  WriteText(key, std::to_string(value));
}
