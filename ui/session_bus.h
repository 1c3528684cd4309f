#pragma once
// Reaching the session bus without waiting for it: a bus that accepts and never answers (a
// frozen dbus-daemon, a stray socket) would hold a blocking connect for minutes.
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

// Milliseconds the session bus has to answer before notifications are off for the run.
inline constexpr int SessionBusDeadlineMs = 2000;

// Asks the session bus of DBUS_SESSION_BUS_ADDRESS (or $XDG_RUNTIME_DIR/bus) for the start
// of an authentication, on the thread's event loop, and tells whether it answered in time.
// Only once it has may the program connect to it the usual way. An address of another
// transport than a Unix socket cannot be asked and counts as answered.
class SessionBusProbe : public QObject {
  Q_OBJECT
 public:
  explicit SessionBusProbe(int deadlineMs = SessionBusDeadlineMs, QObject* parent = nullptr);
  ~SessionBusProbe() override;
  // Asks; finished comes once, from the event loop, within the deadline.
  void Start();

 signals:
  void finished(bool answered);

 private:
  void Finish(bool answered);
  void OnWritable();
  void OnReadable();

  int deadlineMs_;
  int fd_ = -1;
  QSocketNotifier* writable_ = nullptr;
  QSocketNotifier* readable_ = nullptr;
  QTimer* deadline_ = nullptr;
  bool done_ = false;
};

// Before the application object exists, when nothing else waits: asks as SessionBusProbe
// does and waits up to the deadline for the answer. Qt's own first use of the bus (the
// global menu, the accessibility bridge) connects without a bound, so a bus that does not
// answer here is one this process must not see: ForgetSessionBus then.
bool SessionBusAnswersWithin(int deadlineMs);
// Points this process at no session bus: every connect to it fails at once.
void ForgetSessionBus();

// The Unix socket the address names first: "unix:path=/run/user/1000/bus" gives the path,
// "unix:abstract=name" gives '\0' + name; empty for other transports.
QByteArray SessionBusSocketName(const QString& address);
