#include "engine/program_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <ctime>

namespace {

int signalPipe[2] = {-1, -1};
// Armed by ExitWithin: the first signal starts it, its expiry ends the process.
timer_t exitTimer{};
itimerspec exitAfter{};
volatile sig_atomic_t exitTimerReady = 0;

void OnExitTimer(int) {
  _exit(0);
}

void OnProgramSignal(int signalNumber) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signalNumber);
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
  // timer_settime is async-signal-safe; the first signal starts the count, later ones leave
  // it running.
  if (exitTimerReady == 1) {
    exitTimerReady = 2;
    timer_settime(exitTimer, 0, &exitAfter, nullptr);
  }
  errno = savedErrno;
}

}  // namespace

ProgramSignals::ProgramSignals(std::initializer_list<int> handled, QObject* parent)
    : QObject(parent), handled_(handled), previous_(handled.size()) {
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { DrainPipe(); });
  struct sigaction action {};
  action.sa_handler = OnProgramSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < handled_.size(); ++i) sigaction(handled_[i], &action, &previous_[i]);
}

ProgramSignals::~ProgramSignals() {
  if (notifier_ == nullptr) return;
  for (size_t i = 0; i < handled_.size(); ++i) sigaction(handled_[i], &previous_[i], nullptr);
  delete notifier_;
  close(signalPipe[0]);
  close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

void ProgramSignals::ExitWithin(std::chrono::milliseconds limit) {
  if (exitTimerReady != 0) return;
  struct sigaction action {};
  action.sa_handler = OnExitTimer;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  if (timer_create(CLOCK_MONOTONIC, &event, &exitTimer) != 0) return;
  exitAfter.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  exitAfter.it_value.tv_nsec = static_cast<long>(limit.count() % 1000 * 1000000);
  exitTimerReady = 1;
}

void ProgramSignals::DrainPipe() {
  unsigned char numbers[64];
  ssize_t count = 0;
  while ((count = read(signalPipe[0], numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < count; ++i) emit received(numbers[i]);
  }
}
