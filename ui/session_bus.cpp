#include "ui/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The first AUTH of the D-Bus authentication, as every client starts it: any answer shows a
// daemon that reads and writes.
QByteArray AuthRequest() {
  return QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(getuid()).toHex() + "\r\n";
}

QString DefaultAddress() {
  const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!given.isEmpty()) return QString::fromLocal8Bit(given);
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  return runtime.isEmpty() ? QString() : "unix:path=" + QString::fromLocal8Bit(runtime) + "/bus";
}

// A non-blocking socket on its way to the named one; -1 when it cannot get there (EAGAIN as
// well: a backlog that nobody takes from).
int ConnectWithoutWaiting(const QByteArray& name) {
  sockaddr_un address{};
  if (static_cast<size_t>(name.size()) >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (name.startsWith('\0') ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EINPROGRESS)
    return fd;
  ::close(fd);
  return -1;
}

// Waits for events on fd until the deadline; false when it passed or the socket failed.
bool WaitFor(int fd, short events, const std::chrono::steady_clock::time_point& deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & events) != 0;
  }
}

}  // namespace

bool SessionBusAnswersWithin(int deadlineMs) {
  const QString address = DefaultAddress();
  const QByteArray name = SessionBusSocketName(address);
  if (name.isEmpty()) return !address.isEmpty();  // as SessionBusProbe
  const int fd = ConnectWithoutWaiting(name);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  const QByteArray request = AuthRequest();
  char reply[256];
  const bool answered = WaitFor(fd, POLLOUT, deadline) &&
                        ::send(fd, request.constData(), static_cast<size_t>(request.size()),
                               MSG_NOSIGNAL) == request.size() &&
                        WaitFor(fd, POLLIN, deadline) &&
                        ::recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0;
  ::close(fd);
  return answered;
}

void ForgetSessionBus() {
  // A path that cannot be a socket: the connect fails at once, nothing is started instead
  // (an unset address would let the library try to launch a bus of its own).
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus");
}

QByteArray SessionBusSocketName(const QString& address) {
  const QString first = address.section(';', 0, 0);
  if (!first.startsWith(QStringLiteral("unix:"))) return {};
  for (const QString& pair : first.mid(5).split(',')) {
    const QString key = pair.section('=', 0, 0), value = pair.section('=', 1);
    // Values are escaped with %XX, as in a URL.
    const QByteArray name = QByteArray::fromPercentEncoding(value.toLocal8Bit());
    if (key == QStringLiteral("path")) return name;
    if (key == QStringLiteral("abstract")) return QByteArray(1, '\0') + name;
  }
  return {};
}

SessionBusProbe::SessionBusProbe(int deadlineMs, QObject* parent)
    : QObject(parent), deadlineMs_(deadlineMs) {}

SessionBusProbe::~SessionBusProbe() {
  if (fd_ >= 0) ::close(fd_);
}

void SessionBusProbe::Start() {
  const QString address = DefaultAddress();
  const QByteArray name = SessionBusSocketName(address);
  if (name.isEmpty()) {
    // Nothing to ask here: an unknown transport is left to the usual connect, no bus is none.
    const bool unknown = !address.isEmpty();
    QTimer::singleShot(0, this, [this, unknown] { Finish(unknown); });
    return;
  }
  fd_ = ConnectWithoutWaiting(name);
  if (fd_ < 0) {
    QTimer::singleShot(0, this, [this] { Finish(false); });
    return;
  }
  deadline_ = new QTimer(this);
  deadline_->setSingleShot(true);
  connect(deadline_, &QTimer::timeout, this, [this] { Finish(false); });
  deadline_->start(deadlineMs_);
  writable_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
  connect(writable_, &QSocketNotifier::activated, this, &SessionBusProbe::OnWritable);
}

void SessionBusProbe::OnWritable() {
  writable_->setEnabled(false);
  const QByteArray request = AuthRequest();
  if (::send(fd_, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) !=
      request.size()) {
    Finish(false);  // a request this small goes in one piece, or the socket is broken
    return;
  }
  readable_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(readable_, &QSocketNotifier::activated, this, &SessionBusProbe::OnReadable);
}

void SessionBusProbe::OnReadable() {
  char reply[256];
  Finish(::recv(fd_, reply, sizeof reply, MSG_DONTWAIT) > 0);
}

// Once; the socket goes with it, so that the daemon drops the half-begun login.
void SessionBusProbe::Finish(bool answered) {
  if (done_) return;
  done_ = true;
  delete writable_;
  delete readable_;
  writable_ = readable_ = nullptr;
  if (deadline_ != nullptr) deadline_->stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  emit finished(answered);
}
