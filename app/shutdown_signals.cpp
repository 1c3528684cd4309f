/*
 * Carries process signals into the event loop over one file-wide pipe, so only one object may
 * exist at a time. The pipe and its notifier are set up before the handlers that write to it.
 */
#include "app/shutdown_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace {

constexpr int HandledSignals[3] = {SIGINT, SIGTERM, SIGHUP};
int signalPipe[2] = {-1, -1};

void OnShutdownSignal(int) {
  // write may change errno under the code that the signal interrupted.
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

ShutdownSignals::ShutdownSignals(QObject* parent) : QObject(parent) {
  // Non-blocking, so a full pipe cannot stall the handler and DrainPipe stops once it is empty.
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    DrainPipe();
    emit received();
  });
  struct sigaction action {};
  action.sa_handler = OnShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(HandledSignals[i], &action, &previous_[i]);
}

ShutdownSignals::~ShutdownSignals() {
  if (notifier_ == nullptr) return;
  for (int i = 0; i < 3; ++i) sigaction(HandledSignals[i], &previous_[i], nullptr);
  delete notifier_;
  close(signalPipe[0]);
  close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

void ShutdownSignals::DrainPipe() {
  char bytes[64];
  // Signals that queued up before this read yield one received().
  while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
  }
}
