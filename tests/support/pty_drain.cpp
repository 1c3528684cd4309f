// Preloaded into a 1-Wire program under test (OWFS's owserver) that talks to gradovik-sim
// through a pseudo-terminal: tcdrain there returns at once, where a serial port waits
// until the bytes written have left on the line. A program that drains and then flushes
// both queues before its next command (as owserver does around every exchange) would lose
// its last bytes to the flush whenever the simulator had not read them yet. Here a drain
// on a pseudo-terminal waits as long as the bytes written since the last one take on the
// line at its speed, as on a UART, so the simulator sees every byte a real adapter would.
// The kernel moves the bytes to the simulator's side on a worker of its own, later under
// load than any such wait: a flush of the output after a drain, which on a UART finds the
// queue empty, leaves them alone here; what was written since is flushed as before.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

constexpr int MaxFd = 1024;
constexpr int PtySlaveMajorFirst = 136;  // Unix98 pseudo-terminal slaves: 136..143
constexpr int PtySlaveMajorLast = 143;
constexpr long BitsPerByte = 10;
constexpr long MinimumWaitUs = 100;  // enough for the simulator to be scheduled

std::atomic<long> written[MaxFd];

bool IsPtySlave(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  const unsigned int major = ::major(info.st_rdev);
  return major >= PtySlaveMajorFirst && major <= PtySlaveMajorLast;
}

long Baud(speed_t code) {
  switch (code) {
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 9600;
  }
}

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t n = real(fd, data, count);
  if (n > 0 && fd >= 0 && fd < MaxFd) written[fd].fetch_add(n, std::memory_order_relaxed);
  return n;
}

// Drained bytes are on the line: only the input, and what came after, can be flushed.
extern "C" int tcflush(int fd, int queue) {
  static const auto real = Next<int (*)(int, int)>("tcflush");
  const bool drained = fd >= 0 && fd < MaxFd && written[fd].load(std::memory_order_relaxed) == 0;
  if (queue == TCIOFLUSH && drained && IsPtySlave(fd)) return real(fd, TCIFLUSH);
  if (queue == TCOFLUSH && drained && IsPtySlave(fd)) return 0;
  return real(fd, queue);
}

extern "C" int tcdrain(int fd) {
  static const auto real = Next<int (*)(int)>("tcdrain");
  const int result = real(fd);
  if (result != 0 || fd < 0 || fd >= MaxFd) return result;
  const long bytes = written[fd].exchange(0, std::memory_order_relaxed);
  if (!IsPtySlave(fd)) return result;
  termios line{};
  const long baud = tcgetattr(fd, &line) == 0 ? Baud(cfgetospeed(&line)) : 9600;
  long waitUs = bytes * BitsPerByte * 1'000'000 / baud;
  if (waitUs < MinimumWaitUs) waitUs = MinimumWaitUs;
  const int savedErrno = errno;
  timespec wait{waitUs / 1'000'000, (waitUs % 1'000'000) * 1000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  errno = savedErrno;
  return result;
}
