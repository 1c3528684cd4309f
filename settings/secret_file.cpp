#include "settings/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Far above any password or token; a bigger file is not a secret file but a mistake.
constexpr size_t MaxSecretBytes = 4096;

SecretRead Failure(const std::string& path, const std::string& cause) {
  SecretRead read;
  read.error = "файл «" + path + "» не читается: " + cause;
  return read;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "это папка, а не файл";
  if (S_ISFIFO(mode)) return "это канал (FIFO), а не файл";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "это устройство, а не файл";
  if (S_ISSOCK(mode)) return "это сокет, а не файл";
  return "это не обычный файл";
}

// Line feeds (and a carriage return before one) end the text; they are not part of it.
void DropTrailingLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace

SecretRead ReadSecretFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, returns at once; what it is
  // is then told by fstat before a byte is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Failure(path, std::strerror(errno));
  SecretRead read;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    read = Failure(path, std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    read = Failure(path, KindOf(info.st_mode));
  } else {
    char buffer[MaxSecretBytes + 1];
    size_t have = 0;
    int error = 0;
    while (have < sizeof buffer) {
      const ssize_t count = ::read(fd, buffer + have, sizeof buffer - have);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) error = errno;
      if (count <= 0) break;
      have += static_cast<size_t>(count);
    }
    if (error != 0) {
      read = Failure(path, std::strerror(error));
    } else if (have > MaxSecretBytes) {
      read = Failure(path, "больше 4 КиБ");
    } else {
      read.ok = true;
      read.secret.assign(buffer, have);
      DropTrailingLineEnds(read.secret);
    }
    explicit_bzero(buffer, sizeof buffer);
  }
  close(fd);
  return read;
}
