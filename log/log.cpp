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
std::string logPath = LogFileName;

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

// Only a regular file is a log: behind a FIFO or a device the lines would block the worker or
// go somewhere else, so they are lost for it instead. Nothing else is opened at all, and the
// open itself never waits. Existing contents are never truncated. `opened` describes the
// file opened.
bool OpenLogFile(struct stat& opened) {
  struct stat named {};
  if (::stat(logPath.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return false;
  const int fd = ::open(logPath.c_str(),
                        O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return false;
  }
  logFile = fd;
  return true;
}

// Log rotation renames or deletes the file while it is open: then the name no longer leads
// to it, and the next line starts a new file there. A name that cannot be looked up for
// another reason keeps the open file, and so does an open file that cannot be looked up
// (opened is null then).
bool LogFileRotated(const struct stat* opened) {
  struct stat named {};
  if (::stat(logPath.c_str(), &named) != 0) return errno == ENOENT;
  return opened != nullptr && (named.st_dev != opened->st_dev || named.st_ino != opened->st_ino);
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
  struct stat opened {};
  bool known = false;  // whether `opened` describes the open file
  if (logFile >= 0) {
    known = ::fstat(logFile, &opened) == 0;
    if (LogFileRotated(known ? &opened : nullptr)) CloseLogFile();
  }
  if (logFile < 0) {
    if (!OpenLogFile(opened)) return;  // lost; the next line tries again
    known = true;
  }
  // Looked at every line rather than once at the open: a mark that could not be written (the
  // disk was full) goes in front of the first line that can be.
  std::string line = known && opened.st_size == 0 ? ByteOrderMark : "";
  if (!message.empty()) {
    std::string text = TimeStamp() + message;
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';  // one reading, one line
    }
    line += text;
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

void UseLogFile(const std::string& path) {
  CloseLogFile();
  logPath = path;
}
