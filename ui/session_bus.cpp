#include "ui/session_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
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

}  // namespace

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
  const QByteArray name = SessionBusSocketName(DefaultAddress());
  sockaddr_un address{};
  if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
    // Nothing to ask here: an unknown transport is left to the usual connect, no bus is none.
    const bool unknown = !DefaultAddress().isEmpty() && name.isEmpty();
    QTimer::singleShot(0, this, [this, unknown] { Finish(unknown); });
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (name.startsWith('\0') ? 0 : 1));
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool connecting =
      fd_ >= 0 &&
      (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EINPROGRESS);
  if (!connecting) {  // EAGAIN as well: a backlog that nobody takes from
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
