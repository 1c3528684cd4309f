#pragma once
// SIGINT (Ctrl+C), SIGTERM (kill) and SIGHUP (the session's end) as a Qt signal on the GUI
// thread. The handler only writes a byte to a pipe; the GUI thread reads it.
#include <QObject>
#include <csignal>

class QSocketNotifier;

class ShutdownSignals : public QObject {
  Q_OBJECT
 public:
  explicit ShutdownSignals(QObject* parent = nullptr);
  // Restores the previous handlers before the pipe is closed.
  ~ShutdownSignals() override;

 signals:
  void received();

 private:
  void DrainPipe();

  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_[3]{};
};
