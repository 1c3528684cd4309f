// The serial service on a Linux terminal device (termios).
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "onewire/serial_service.h"

namespace {

bool ToSpeed(int32_t rate, speed_t& speed) {
  switch (rate) {
    case 4800:
      speed = B4800;
      return true;
    case 9600:
      speed = B9600;
      return true;
    case 19200:
      speed = B19200;
      return true;
    case 57600:
      speed = B57600;
      return true;
    case 115200:
      speed = B115200;
      return true;
    default:
      return false;
  }
}

// Raw 8N1 without flow control at 115200 baud; reads return at once with what is there.
bool ConfigureRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD | CS8;
  tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0) return false;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// USB-serial drivers (FTDI above all) hold received bytes back for up to 16 ms unless asked
// for low latency, which would add that to every echo. Drivers without the request ignore it.
void RequestLowLatency(int fd) {
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return;
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) return;
  info.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &info);
}

// Why the calling thread's last open failed.
thread_local PortOpenProblem lastOpenProblem;

int OpenTerminal(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    lastOpenProblem = OpenProblemOf(errno, path);
    return -1;
  }
  if (!ConfigureRaw(fd)) {
    const int error = errno;
    close(fd);
    lastOpenProblem = error == ENOTTY || error == EINVAL
                          ? PortOpenProblem{PortOpenFailure::NotATerminal, ""}
                          : OpenProblemOf(error, path);
    return -1;
  }
  // Another program's bytes on the line would corrupt the echoes: keep others out.
  ioctl(fd, TIOCEXCL);
  RequestLowLatency(fd);
  return fd;
}

// What names the device a descriptor or path leads to.
struct DeviceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DeviceIdentity&) const = default;
};

DeviceIdentity IdentityOf(const struct stat& info) {
  return {info.st_rdev, info.st_ino};
}

bool IdentityOfPath(const std::string& path, DeviceIdentity& identity) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  identity = IdentityOf(info);
  return true;
}

DeviceIdentity IdentityOfFd(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? IdentityOf(info) : DeviceIdentity{};
}

// The errors with which the kernel says that the device itself is no more.
bool MeansDeviceGone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV;
}

bool HungUp(int fd) {
  pollfd hangup{fd, 0, 0};  // POLLHUP and POLLERR are reported without being asked for
  return poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// An open port: its descriptor, the device it was opened on, and the bytes a wait has
// already taken from the kernel. poll() reports input as soon as one byte is there, so a
// wait for more moves what has arrived out of the kernel's buffer and sleeps again until
// the next bytes come.
struct Port {
  int fd;
  std::string path;
  DeviceIdentity identity;  // of the device opened, to tell when the path leads elsewhere
  bool gone = false;
  std::vector<uint8_t> taken;

  // Passes a system call's result through; a failure that says the device is gone marks
  // the port (errno as the call left it).
  int NoteFailure(int result) {
    if (result != 0 && MeansDeviceGone(errno)) gone = true;
    return result;
  }
};

class PosixSerialService : public SerialService {
 public:
  int32_t Open(int32_t port, const std::string& path) override {
    const bool numbered = port >= 0 && port <= SerialMaxPortNumber;
    if (!numbered && port != SerialNewHandle) {
      lastOpenProblem = {PortOpenFailure::Other, ""};
      return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The old port under this number goes first: it may hold the same device exclusively.
    if (numbered) CloseLocked(port);
    const int fd = OpenTerminal(path);
    if (fd < 0) return 0;
    lastOpenProblem = {};
    const int32_t handle = numbered ? port : nextHandle_++;
    ports_[handle] = Port{fd, path, IdentityOfFd(fd), false, {}};
    return numbered ? 1 : handle;
  }

  PortOpenProblem LastOpenProblem() override { return lastOpenProblem; }

  bool IsOpen(int32_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.count(handle) != 0;
  }

  void SetControlLine(int32_t handle, ControlLine line, bool asserted) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port* port = PortLocked(handle);
    if (port == nullptr) return;
    int bits = line == ControlLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    // A pseudo-terminal refuses (ENOTTY, EINVAL): ignored.
    port->NoteFailure(ioctl(port->fd, asserted ? TIOCMBIS : TIOCMBIC, &bits));
  }

  int32_t BytesWaiting(int32_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port* port = PortLocked(handle);
    return port == nullptr ? 0 : static_cast<int32_t>(port->taken.size()) + KernelWaiting(*port);
  }

  void WaitForInput(int32_t handle, int32_t count, int32_t timeoutMs) override {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Port* port = PortLocked(handle);
      if (port == nullptr || timeoutMs <= 0) return;
      const int32_t kernel = KernelWaiting(*port);
      if (static_cast<int32_t>(port->taken.size()) + kernel >= count) return;
      // Fewer than `count`, so `taken` stays below it: a flood cannot grow it.
      if (kernel > 0) TakeFromKernel(*port, kernel);
      fd = port->fd;
    }
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&wait, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A hung-up or failed port reports at once and forever: sleep the time out instead of
    // letting the caller poll it again and again.
    if (ready > 0 && (wait.revents & POLLIN) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    }
    // A hang-up is found by DeviceGone, which looks at the descriptor itself.
  }

  // The bytes a wait has taken in come first, then what the kernel holds.
  int32_t Read(int32_t handle, uint8_t* buffer, int32_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port* port = PortLocked(handle);
    if (port == nullptr || buffer == nullptr || count <= 0) return 0;
    const int32_t fromTaken = std::min(count, static_cast<int32_t>(port->taken.size()));
    std::copy_n(port->taken.begin(), fromTaken, buffer);
    port->taken.erase(port->taken.begin(), port->taken.begin() + fromTaken);
    if (fromTaken == count) return count;
    return fromTaken + TransferLocked(*port, buffer + fromTaken, count - fromTaken, ::read);
  }

  int32_t Write(int32_t handle, const uint8_t* data, int32_t count) override {
    return Transfer(handle, data, count, ::write);
  }

  void Close(int32_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked(handle);
  }

  bool SetSpeed(int32_t handle, int32_t rate) override {
    speed_t speed;
    if (!ToSpeed(rate, speed)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Port* port = PortLocked(handle);
    if (port == nullptr) return false;
    termios tio{};
    return port->NoteFailure(tcgetattr(port->fd, &tio)) == 0 && cfsetispeed(&tio, speed) == 0 &&
           cfsetospeed(&tio, speed) == 0 &&
           port->NoteFailure(tcsetattr(port->fd, TCSANOW, &tio)) == 0;
  }

  bool DeviceGone(int32_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port* port = PortLocked(handle);
    if (port == nullptr) return false;
    if (!port->gone && HungUp(port->fd)) port->gone = true;
    DeviceIdentity now;
    if (!port->gone && (!IdentityOfPath(port->path, now) || now != port->identity))
      port->gone = true;
    return port->gone;
  }

 private:
  // One read or write on the port's descriptor; the count it moved, 0 on failure.
  template <typename Buffer, typename Call>
  int32_t Transfer(int32_t handle, Buffer* buffer, int32_t count, Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port* port = PortLocked(handle);
    if (port == nullptr || buffer == nullptr || count <= 0) return 0;
    return TransferLocked(*port, buffer, count, call);
  }

  template <typename Buffer, typename Call>
  static int32_t TransferLocked(Port& port, Buffer* buffer, int32_t count, Call call) {
    ssize_t moved;
    do {
      moved = call(port.fd, buffer, static_cast<size_t>(count));
    } while (moved < 0 && errno == EINTR);
    if (moved < 0) port.NoteFailure(-1);
    return moved > 0 ? static_cast<int32_t>(moved) : 0;
  }

  Port* PortLocked(int32_t handle) {
    const auto it = ports_.find(handle);
    return it == ports_.end() ? nullptr : &it->second;
  }

  static int32_t KernelWaiting(Port& port) {
    int waiting = 0;
    return port.NoteFailure(ioctl(port.fd, FIONREAD, &waiting)) == 0 ? waiting : 0;
  }

  static void TakeFromKernel(Port& port, int32_t count) {
    const size_t before = port.taken.size();
    port.taken.resize(before + static_cast<size_t>(count));
    const int32_t got = TransferLocked(port, port.taken.data() + before, count, ::read);
    port.taken.resize(before + static_cast<size_t>(got));
  }

  void CloseLocked(int32_t handle) {
    const auto it = ports_.find(handle);
    if (it == ports_.end()) return;
    // A pseudo-terminal keeps the exclusive mark after the last close for as long as its
    // master lives, which would keep this very program from opening it again.
    ioctl(it->second.fd, TIOCNXCL);
    close(it->second.fd);
    ports_.erase(it);
  }

  std::mutex mutex_;
  std::map<int32_t, Port> ports_;
  int32_t nextHandle_ = SerialFirstNewHandle;
};

}  // namespace

SerialService& PosixSerial() {
  // Never destroyed: a worker still running at exit may use it; the process end closes the ports.
  static PosixSerialService* const service = new PosixSerialService;
  return *service;
}
