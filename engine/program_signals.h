#pragma once
// Signals such as SIGINT (Ctrl+C), SIGTERM (kill) and SIGHUP as a Qt signal on the thread
// that runs the event loop. The handler only writes the signal's number to a pipe; the loop
// reads it.
#include <QObject>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

class ProgramSignals : public QObject {
  Q_OBJECT
 public:
  // One object at a time: the handlers share one pipe.
  explicit ProgramSignals(std::initializer_list<int> handled, QObject* parent = nullptr);
  // Restores the previous handlers before the pipe is closed.
  ~ProgramSignals() override;
  // From the first signal on, the process ends with status 0 within limit whatever the
  // event loop does: a thread stuck in a dialog or a call cannot keep it alive.
  void ExitWithin(std::chrono::milliseconds limit);

 signals:
  // Once for each signal received, in the order they came.
  void received(int signalNumber);

 private:
  void DrainPipe();

  QSocketNotifier* notifier_ = nullptr;
  std::vector<int> handled_;
  std::vector<struct sigaction> previous_;
};
