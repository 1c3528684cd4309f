#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int64_t TickUs = 100'000;       // demo dynamics move ten times a second
constexpr int64_t HangupCheckUs = 5'000;  // how often to look whether a master came back
constexpr size_t MaxCommandLength = 4096;
constexpr size_t MaxClients = 64;

struct BaudRate {
  speed_t code;
  int32_t baud;
};
constexpr BaudRate BaudRates[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

// 0 (hang-up, or a rate we do not know) carries no signal on the virtual wire.
int32_t BaudOf(speed_t code) {
  for (const auto& rate : BaudRates) {
    if (rate.code == code) return rate.baud;
  }
  return 0;
}

std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

bool FillSocketAddress(const std::string& path, sockaddr_un& address) {
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

PtyServer::PtyServer(VirtualBus& bus, SimController& controller, PtyServerOptions options)
    : bus_(bus), controller_(controller), options_(std::move(options)), chip_(bus) {}

PtyServer::~PtyServer() {
  Cleanup();
}

bool PtyServer::Start(std::string& error) {
  return OpenPty(error) && MakeLink(error) && ListenControl(error);
}

bool PtyServer::OpenPty(std::string& error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) {
    error = SystemError("posix_openpt");
    return false;
  }
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = SystemError("grantpt/unlockpt");
    return false;
  }
  const char* name = ptsname(master_);
  if (name == nullptr) {
    error = SystemError("ptsname");
    return false;
  }
  slavePath_ = name;
  slaveClosed_ = true;  // until a master program opens the slave
  return true;
}

void PtyServer::MarkSlaveClosed() {
  if (slaveClosed_ || master_ < 0) return;
  slaveClosed_ = true;
  RenewPtyIfLeftExclusive();
}

// A master program that ended without closing its port (or without releasing it first)
// leaves the slave marked exclusive, and a pseudo-terminal keeps that mark for as long as
// its master side lives: no later program but the superuser's could open the bus again.
// Then the bus moves to a fresh pseudo-terminal behind the same link.
void PtyServer::RenewPtyIfLeftExclusive() {
  const int probe = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
    return;
  }
  if (errno != EBUSY) return;
  // Exclusive and open again (a master that closed and reopened at once) is no leftover.
  pollfd hangup{master_, POLLIN, 0};
  if (poll(&hangup, 1, 0) != 1 || (hangup.revents & POLLHUP) == 0) return;
  const int oldMaster = master_;
  const std::string oldSlave = slavePath_;
  std::string error;
  const std::string fresh = options_.linkPath + ".new";
  if (!OpenPty(error) || symlink(slavePath_.c_str(), fresh.c_str()) != 0 ||
      rename(fresh.c_str(), options_.linkPath.c_str()) != 0) {
    unlink(fresh.c_str());
    if (master_ != oldMaster) close(master_);
    master_ = oldMaster;
    slavePath_ = oldSlave;
    if (options_.trace) options_.trace("slave left exclusive; no fresh pseudo-terminal: " + error);
    return;
  }
  close(oldMaster);
  droppingBytes_ = false;
  if (options_.trace) options_.trace("slave left exclusive: the bus moved to " + slavePath_);
}

bool PtyServer::MakeLink(std::string& error) {
  struct stat info {};
  if (lstat(options_.linkPath.c_str(), &info) == 0) {
    // A link left by an earlier run is replaced; anything else is not ours to delete.
    if (!S_ISLNK(info.st_mode)) {
      error = options_.linkPath + " exists and is not a symbolic link; not replacing it";
      return false;
    }
    if (unlink(options_.linkPath.c_str()) != 0) {
      error = SystemError("cannot remove the old link " + options_.linkPath);
      return false;
    }
  }
  if (symlink(slavePath_.c_str(), options_.linkPath.c_str()) != 0) {
    error = SystemError("cannot create the link " + options_.linkPath);
    return false;
  }
  linkMade_ = true;
  return true;
}

bool PtyServer::ListenControl(std::string& error) {
  sockaddr_un address{};
  if (!FillSocketAddress(options_.controlPath, address)) {
    error = "control socket path is empty or too long: " + options_.controlPath;
    return false;
  }
  struct stat info {};
  if (lstat(options_.controlPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      error = options_.controlPath + " exists and is not a socket; not replacing it";
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool inUse =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (inUse) {
      error = "another program serves " + options_.controlPath;
      return false;
    }
    unlink(options_.controlPath.c_str());  // stale socket of an earlier run
  }
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0) {
    error = SystemError("control socket " + options_.controlPath);
    return false;
  }
  controlMade_ = true;
  return true;
}

void PtyServer::Run(const volatile std::sig_atomic_t& stop, const sigset_t& waitMask) {
  const int64_t startUs = MonotonicUs();
  int64_t nextTickUs = startUs;
  // Kept across turns: a search wakes the loop once per time slot.
  std::vector<pollfd> fds;
  while (stop == 0) {
    int64_t nowUs = MonotonicUs();
    if (nowUs >= nextTickUs) {
      controller_.Tick(static_cast<double>(nowUs - startUs) / 1e6);
      if (options_.tick) options_.tick(static_cast<uint32_t>(nowUs / 1000));
      nextTickUs = nowUs + TickUs;
    }
    FlushLateEchoes(nowUs);
    if (slaveClosed_ && master_ >= 0 && nowUs >= nextHangupCheckUs_) {
      // The master reports a hang-up for as long as no program has the slave open.
      pollfd probe{master_, POLLIN, 0};
      slaveClosed_ = poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0;
      // A program that opens the port powers the adapter from its lines.
      if (!slaveClosed_) chip_.PowerUp();
      // A master may have come and gone between two looks.
      if (slaveClosed_) RenewPtyIfLeftExclusive();
      nextHangupCheckUs_ = nowUs + HangupCheckUs;
    }

    fds.clear();
    fds.push_back({slaveClosed_ || master_ < 0 ? -1 : master_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& client : clients_) fds.push_back({client.fd, POLLIN, 0});
    const int timeoutMs =
        std::min<int64_t>(WaitTimeoutMs(nowUs), (nextTickUs - nowUs + 999) / 1000);
    const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000L};
    if (ppoll(fds.data(), fds.size(), &timeout, &waitMask) <= 0) continue;

    if (fds[0].revents & POLLIN) ServeBusBytes();
    if (fds[0].revents & (POLLHUP | POLLERR)) MarkSlaveClosed();
    // Serve the polled clients in reverse so that removing one keeps the indices of the
    // rest; accept new ones only afterwards, they were not polled.
    for (size_t i = fds.size() - 2; i-- > 0;) {
      if (fds[2 + i].revents == 0 || ServeClient(clients_[i])) continue;
      close(clients_[i].fd);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents & POLLIN) AcceptClient();
  }
  Cleanup();
}

int PtyServer::WaitTimeoutMs(int64_t nowUs) const {
  int64_t timeoutUs = TickUs;
  if (slaveClosed_) timeoutUs = std::min(timeoutUs, HangupCheckUs);
  if (!lateEchoes_.empty()) timeoutUs = std::min(timeoutUs, lateEchoes_.front().dueUs - nowUs);
  return static_cast<int>(std::max<int64_t>(0, (timeoutUs + 999) / 1000));
}

void PtyServer::ServeBusBytes() {
  uint8_t bytes[4096];
  const ssize_t n = read(master_, bytes, sizeof bytes);
  if (n < 0) {
    if (errno == EIO) MarkSlaveClosed();
    return;
  }
  if (n == 0) return;
  termios line{};
  if (tcgetattr(master_, &line) != 0) return;
  // Until the slave is raw its line discipline echoes and edits by itself; answering
  // then would feed the master program's own echo back onto the bus.
  const bool cooked = (line.c_lflag & (ICANON | ECHO)) != 0;
  if (cooked != droppingBytes_ && options_.trace) {
    options_.trace(cooked ? "slave not in raw mode: bytes dropped" : "slave in raw mode");
  }
  droppingBytes_ = cooked;
  if (cooked) return;
  const LineFault fault = bus_.lineFault();
  const int32_t baud = BaudOf(cfgetospeed(&line));
  std::vector<uint8_t> echo;
  if (options_.adapter == SimAdapter::Ds2480b) {
    // The serial line's faults apply to the chip's answers; a shorted wire is its to report.
    echo = chip_.Receive(baud, bytes, static_cast<int32_t>(n));
    if (fault != LineFault::Shorted) echo = ApplyLineFault(fault, std::move(echo));
  } else {
    echo = ApplyLineFault(fault, bus_.Transfer(baud, bytes, static_cast<int32_t>(n)));
  }
  QueueEcho(echo, fault == LineFault::LateEcho ? int64_t{LateEchoDelayMs} * 1000 : 0);
}

// Late echoes keep their order: a byte held back holds back every byte behind it.
void PtyServer::QueueEcho(const std::vector<uint8_t>& echo, int64_t lineDelayUs) {
  const int64_t nowUs = MonotonicUs();
  std::vector<uint8_t> onTime;
  for (uint8_t byte : echo) {
    int64_t dueUs = nowUs + lineDelayUs + int64_t{bus_.NextEchoDelayMs()} * 1000;
    if (lateEchoes_.empty() && dueUs <= nowUs) {
      onTime.push_back(byte);
      continue;
    }
    if (!lateEchoes_.empty()) dueUs = std::max(dueUs, lateEchoes_.back().dueUs);
    if (!lateEchoes_.empty() && lateEchoes_.back().dueUs == dueUs) {
      lateEchoes_.back().bytes.push_back(byte);
    } else {
      lateEchoes_.push_back({dueUs, {byte}});
    }
  }
  WriteEcho(onTime);
}

void PtyServer::WriteEcho(const std::vector<uint8_t>& echo) {
  // A master program that does not read lets the slave's input fill up; what does not
  // fit is lost, as on a real port.
  if (!echo.empty() && write(master_, echo.data(), echo.size()) < 0 && errno == EIO) {
    MarkSlaveClosed();
  }
}

void PtyServer::FlushLateEchoes(int64_t nowUs) {
  size_t due = 0;
  while (due < lateEchoes_.size() && lateEchoes_[due].dueUs <= nowUs) {
    WriteEcho(lateEchoes_[due].bytes);
    ++due;
  }
  lateEchoes_.erase(lateEchoes_.begin(), lateEchoes_.begin() + static_cast<std::ptrdiff_t>(due));
}

void PtyServer::AcceptClient() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (clients_.size() >= MaxClients) {
    SendAll(fd, "error too many control connections\n");
    close(fd);
    return;
  }
  clients_.push_back({fd, {}});
}

bool PtyServer::ServeClient(Client& client) {
  char buffer[1024];
  const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  client.pending.append(buffer, static_cast<size_t>(n));
  size_t newline;
  while ((newline = client.pending.find('\n')) != std::string::npos) {
    const std::string answer = Execute(client.pending.substr(0, newline));
    client.pending.erase(0, newline + 1);
    if (options_.trace) options_.trace("control: " + answer);
    if (!SendAll(client.fd, answer + "\n")) return false;
  }
  if (client.pending.size() > MaxCommandLength) {
    SendAll(client.fd, "error command too long\n");
    return false;
  }
  return true;
}

// The adapter's own commands; everything else is the bus's.
std::string PtyServer::Execute(const std::string& command) {
  const size_t start = command.find_first_not_of(" \t\r");
  const size_t end = command.find_last_not_of(" \t\r");
  const std::string verb = start == std::string::npos ? "" : command.substr(start, end - start + 1);
  if (verb == "unplug") return Unplug();
  if (verb == "plug") return Plug();
  return controller_.Execute(command);
}

// As if the USB adapter were pulled out: the pseudo-terminal goes (the program that has
// its slave open sees a hang-up) and so does the link.
std::string PtyServer::Unplug() {
  if (master_ < 0) return "error already unplugged";
  RemoveOwnLink();
  close(master_);
  master_ = -1;
  slaveClosed_ = true;
  droppingBytes_ = false;
  lateEchoes_.clear();
  return "ok";
}

// Plugged in again: a fresh pseudo-terminal behind the same link.
std::string PtyServer::Plug() {
  if (master_ >= 0) return "error already plugged in";
  std::string error;
  if (!OpenPty(error) || !MakeLink(error)) {
    if (master_ >= 0) close(master_);
    master_ = -1;
    return "error " + error;
  }
  return "ok " + slavePath_;
}

void PtyServer::RemoveOwnLink() {
  if (!linkMade_) return;
  // Only our own link: another run may have taken the path over since.
  char target[4096];
  const ssize_t n = readlink(options_.linkPath.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<size_t>(n)) == slavePath_) {
    unlink(options_.linkPath.c_str());
  }
  linkMade_ = false;
}

void PtyServer::Cleanup() {
  for (const auto& client : clients_) close(client.fd);
  clients_.clear();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  if (controlMade_) unlink(options_.controlPath.c_str());
  controlMade_ = false;
  RemoveOwnLink();
  if (master_ >= 0) close(master_);
  master_ = -1;
}
