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
// The end of a line the file took only in part and that could not be taken back: it goes
// out before anything else, so that no line is ever glued to a cut one.
std::string unfinished;
std::string logPath = LogFileName;

// The whole buffer, across short writes and signals; the bytes written (fewer when the disk
// is full or the write fails).
size_t WriteAll(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t written = ::write(fd, data + done, length - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  return done;
}

// A line goes in whole or not at all: when the disk takes only its front part, the file is
// cut back to where the line began. That is only safe while nobody has appended behind it;
// otherwise the rest is kept for the next write.
void WriteWholeLine(const std::string& line) {
  const size_t written = WriteAll(logFile, line.data(), line.size());
  if (written == line.size() || written == 0) return;
  const off_t end = ::lseek(logFile, 0, SEEK_CUR);  // O_APPEND: just behind the part written
  struct stat now {};
  const off_t start = end - static_cast<off_t>(written);
  if (start >= 0 && ::fstat(logFile, &now) == 0 && now.st_size == end &&
      ::ftruncate(logFile, start) == 0)
    return;
  unfinished = line.substr(written);
}

// True when no part of an earlier line waits any more.
bool FinishUnfinished() {
  if (unfinished.empty()) return true;
  unfinished.erase(0, WriteAll(logFile, unfinished.data(), unfinished.size()));
  return unfinished.empty();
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
  // One write per line goes straight to the file: nothing is held back in a buffer. While
  // a cut line cannot be finished, the new one is lost rather than glued to it.
  if (FinishUnfinished()) WriteWholeLine(line);
}

void CloseLogFile() {
  if (logFile < 0) return;
  FinishUnfinished();  // a cut last line of the old file glues to nothing
  unfinished.clear();
  ::close(logFile);
  logFile = -1;
}

void UseLogFile(const std::string& path) {
  CloseLogFile();
  logPath = path;
}
