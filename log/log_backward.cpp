#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "log/log_tail.h"

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Never waits: a FIFO or a device named like the log is no log.
int OpenRegular(const std::string& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadAt(int fd, int64_t start, std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got =
        ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start) + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  return true;
}

}  // namespace

int64_t LogFileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

int64_t ReadLogBefore(const std::string& path, int64_t end, size_t maxBytes,
                      const std::function<void(const LoggedReading&)>& take) {
  struct stat info {};
  const int fd = OpenRegular(path, info);
  if (fd < 0) return -1;
  end = std::clamp<int64_t>(end, 0, info.st_size);
  const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(maxBytes));
  std::string text(static_cast<size_t>(end - start), '\0');
  ReadAt(fd, start, text);
  ::close(fd);
  std::string_view rest(text);
  // Before the first LF: the end of a line that begins in the next stretch back.
  int64_t first = start;
  if (start > 0) {
    const size_t cut = rest.find('\n');
    first = start + static_cast<int64_t>(cut) + 1;
    // All of it inside one long line, or only that line's end: skipped.
    if (cut == std::string_view::npos || first >= end) return start;
    rest.remove_prefix(cut + 1);
  } else if (rest.starts_with(ByteOrderMark)) {
    rest.remove_prefix(ByteOrderMark.size());
  }
  LoggedReading reading;
  // After the last LF: a line still being written, or the head of a line too long.
  for (size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    if (ParseLogLine(rest.substr(0, lf), reading)) take(reading);
    rest.remove_prefix(lf + 1);
  }
  return first;
}
