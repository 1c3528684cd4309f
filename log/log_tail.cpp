#include "log/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view Separator = "  \xE2\x80\x94  ";  // two spaces, an em dash, two spaces
constexpr std::string_view Unit =
    " \xC2\xB0"
    "C";
constexpr size_t StampLength = 23;  // "[dd/mm/yyyy hh:ii:ss]  "
constexpr size_t RomLength = 18;    // "28-000005C4B3A2-2F"
constexpr size_t ValueStart = StampLength + RomLength + Separator.size();
constexpr size_t GoOnLines = 4096;  // lines between two questions whether to go on

// Decimal digits at text[at, at + count); -1 when one is not a digit.
int Digits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The log's ROM text: family, the six serial bytes from the most significant one, CRC.
bool ParseRom(std::string_view text, std::array<uint8_t, 8>& rom) {
  if (text[2] != '-' || text[15] != '-') return false;
  constexpr size_t Offsets[8] = {0, 13, 11, 9, 7, 5, 3, 16};  // of bytes 0..7 of the code
  for (size_t i = 0; i < 8; ++i) {
    const int high = HexDigit(text[Offsets[i]]);
    const int low = HexDigit(text[Offsets[i] + 1]);
    if (high < 0 || low < 0) return false;
    rom[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// Local date and time to the epoch. mktime is slow and the lines come in time order, so the
// start of the last hour seen is kept: a change of daylight saving time falls on an hour.
class LocalTime {
 public:
  bool ToEpochMs(int year, int month, int day, int hour, int minute, int second, int64_t& ms) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
      return false;
    const int64_t key = ((static_cast<int64_t>(year) * 100 + month) * 100 + day) * 100 + hour;
    if (key != hourKey_) {
      std::tm local{};
      local.tm_year = year - 1900;
      local.tm_mon = month - 1;
      local.tm_mday = day;
      local.tm_hour = hour;
      local.tm_isdst = -1;
      const std::time_t start = std::mktime(&local);
      if (start == static_cast<std::time_t>(-1)) return false;
      hourKey_ = key;
      hourStart_ = start;
    }
    ms = (static_cast<int64_t>(hourStart_) + minute * 60 + second) * 1000;
    return true;
  }

 private:
  int64_t hourKey_ = -1;
  std::time_t hourStart_ = 0;
};

bool ParseLine(std::string_view line, LoggedReading& reading, LocalTime& clock) {
  if (line.size() <= ValueStart + Unit.size()) return false;
  if (line[0] != '[' || line[3] != '/' || line[6] != '/' || line[11] != ' ' || line[14] != ':' ||
      line[17] != ':' || line.substr(20, 3) != "]  ")
    return false;
  const int day = Digits(line, 1, 2), month = Digits(line, 4, 2), year = Digits(line, 7, 4);
  const int hour = Digits(line, 12, 2), minute = Digits(line, 15, 2);
  const int second = Digits(line, 18, 2);
  if (day < 0 || month < 0 || year < 0 || hour < 0 || minute < 0 || second < 0) return false;
  if (!ParseRom(line.substr(StampLength, RomLength), reading.rom)) return false;
  if (line.substr(StampLength + RomLength, Separator.size()) != Separator) return false;
  if (line.substr(line.size() - Unit.size()) != Unit) return false;
  const char* first = line.data() + ValueStart;
  const char* last = line.data() + line.size() - Unit.size();
  const auto [end, error] = std::from_chars(first, last, reading.celsius);
  if (error != std::errc() || end != last) return false;
  return clock.ToEpochMs(year, month, day, hour, minute, second, reading.timeMs);
}

// The last maxBytes of the file, or all of it (whole); false when it cannot be opened or is
// no regular file. The open never waits: a FIFO without a writer would block it for good,
// and a device would give endless or no bytes.
bool ReadTail(const std::string& path, size_t maxBytes, std::string& text, bool& whole) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const auto size = ok ? static_cast<size_t>(info.st_size) : 0;
  const size_t start = size > maxBytes ? size - maxBytes : 0;
  whole = start == 0;
  text.resize(size - start);
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t got =
        ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the file shrank meanwhile: what was read is kept
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  ::close(fd);
  return ok;
}

}  // namespace

bool ReadLogTail(const std::string& path, size_t maxBytes,
                 const std::function<void(const LoggedReading&)>& take,
                 const std::function<bool()>& goOn) {
  std::string text;
  bool whole = false;
  if (!ReadTail(path, maxBytes, text, whole)) return false;
  std::string_view rest(text);
  // A line cut by the start of the window fails the form, which begins at its '['.
  if (whole && rest.starts_with(ByteOrderMark)) rest.remove_prefix(ByteOrderMark.size());
  LocalTime clock;
  LoggedReading reading;
  size_t lines = 0;
  for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    if (++lines % GoOnLines == 0 && goOn && !goOn()) return false;
    if (ParseLine(rest.substr(0, end), reading, clock)) take(reading);
    rest.remove_prefix(end + 1);
  }
  return true;
}

bool ParseLogLine(std::string_view line, LoggedReading& reading) {
  thread_local LocalTime clock;
  return ParseLine(line, reading, clock);
}
