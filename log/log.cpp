#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";

// The workers of several buses take turns at the file, a whole line each.
std::mutex lineMutex;
// Written by the measurement workers only; closed by the GUI thread after they ended.
int logFile = -1;
// The end of a line the file took only in part and that could not be taken back: it goes
// out before anything else, so that no line is ever glued to a cut one.
std::string unfinished;
std::string logPath = LogFileName;
// The open file's last line lacks its line feed (an earlier crash, another program): the next
// line ends it first.
bool endLastLine = false;
std::atomic<uint64_t> lostLines{0};
bool failing = false;                                 // since the last line that went in
std::function<void(const std::string&)> tellTrouble;  // set before the worker starts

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

// A line that did not go in is counted, and the first of a run of them told.
void LineLost(const std::string& cause) {
  lostLines.fetch_add(1, std::memory_order_relaxed);
  if (failing) return;
  failing = true;
  if (tellTrouble) tellTrouble("Лог-файл " + logPath + " не записывается: " + cause);
}

// A line goes in whole or not at all: when the disk takes only its front part (it is full,
// or the file reached the size limit), the file is cut back to where the line began. That is
// only safe while nobody has appended behind it; otherwise the rest is kept for the next
// write. False, with errno, when the line is not (wholly) in.
bool WriteWholeLine(const std::string& line) {
  const size_t written = WriteAll(logFile, line.data(), line.size());
  if (written == line.size()) return true;
  const int error = errno;
  if (written == 0) {
    errno = error;
    return false;
  }
  const off_t end = ::lseek(logFile, 0, SEEK_CUR);  // O_APPEND: just behind the part written
  struct stat now {};
  const off_t start = end - static_cast<off_t>(written);
  if (!(start >= 0 && ::fstat(logFile, &now) == 0 && now.st_size == end &&
        ::ftruncate(logFile, start) == 0))
    unfinished = line.substr(written);
  errno = error;
  return false;
}

// True when no part of an earlier line waits any more.
bool FinishUnfinished() {
  if (unfinished.empty()) return true;
  unfinished.erase(0, WriteAll(logFile, unfinished.data(), unfinished.size()));
  return unfinished.empty();
}

// Whether the last byte of the open file ends a line; a file of nothing but the byte order
// mark has no line to end.
bool EndsWithLineFeed(const struct stat& opened) {
  if (opened.st_size == 0) return true;
  char last[3] = {};
  const off_t from = opened.st_size >= 3 ? opened.st_size - 3 : 0;
  const ssize_t got = ::pread(logFile, last, sizeof last, from);
  if (got <= 0) return true;  // cannot tell: nothing is added on a guess
  if (opened.st_size == 3 && std::memcmp(last, ByteOrderMark, 3) == 0) return true;
  return last[got - 1] == '\n';
}

// Only a regular file is a log: behind a FIFO or a device the lines would block the worker or
// go somewhere else, so they are lost for it instead. Nothing else is opened at all, and the
// open itself never waits. Existing contents are never truncated. `opened` describes the
// file opened.
bool OpenLogFile(struct stat& opened) {
  struct stat named {};
  if (::stat(logPath.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    errno = EINVAL;
    return false;
  }
  const int fd = ::open(logPath.c_str(),
                        O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  logFile = fd;
  endLastLine = !EndsWithLineFeed(opened);
  return true;
}

std::string CauseOf(int error) {
  return error == EINVAL ? "это не обычный файл" : std::strerror(error);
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
  const std::lock_guard lock(lineMutex);
  struct stat opened {};
  bool known = false;  // whether `opened` describes the open file
  if (logFile >= 0) {
    known = ::fstat(logFile, &opened) == 0;
    if (LogFileRotated(known ? &opened : nullptr)) CloseLogFile();
  }
  if (logFile < 0) {
    if (!OpenLogFile(opened)) return LineLost(CauseOf(errno));  // the next line tries again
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
  if (endLastLine) line.insert(0, "\n");
  // One write per line goes straight to the file: nothing is held back in a buffer. While
  // a cut line cannot be finished, the new one is lost rather than glued to it.
  if (!FinishUnfinished()) return LineLost(CauseOf(errno));
  if (!WriteWholeLine(line)) return LineLost(CauseOf(errno));
  endLastLine = false;
  failing = false;
}

uint64_t LogWriteFailures() {
  return lostLines.load(std::memory_order_relaxed);
}

void OnLogTrouble(std::function<void(const std::string&)> tell) {
  tellTrouble = std::move(tell);
  failing = false;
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
  failing = false;
}
