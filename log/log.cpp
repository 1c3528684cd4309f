#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";

// Written by the measurement worker only; closed by the GUI thread after the worker ended.
int logFile = -1;

// The whole buffer, across short writes and signals. A failed write is not reported.
void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

// Opens or creates the file and places the next write at its end; an empty file gets the
// byte order mark first. Existing contents are never truncated.
bool OpenLogFile() {
  const int fd = ::open(LogFileName, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size == 0)
    WriteAll(fd, ByteOrderMark, sizeof ByteOrderMark - 1);
  logFile = fd;
  return true;
}

// "[dd/mm/yyyy hh:ii:ss]  " in local time.
std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[48];
  std::snprintf(text, sizeof text, "[%02d/%02d/%04d %02d:%02d:%02d]  ", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

void WriteLogLine(const std::string& message) {
  if (logFile < 0 && !OpenLogFile()) return;  // lost; the next line tries again
  std::string line;
  if (!message.empty()) {
    line = TimeStamp() + message;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';  // one reading, one line
    }
  }
  line += '\n';
  // One write per line goes straight to the file: nothing is held back in a buffer.
  WriteAll(logFile, line.data(), line.size());
}

void CloseLogFile() {
  if (logFile < 0) return;
  ::close(logFile);
  logFile = -1;
}
