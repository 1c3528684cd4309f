#include "engine/program_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace {

int signalPipe[2] = {-1, -1};

void OnProgramSignal(int signalNumber) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signalNumber);
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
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

void ProgramSignals::DrainPipe() {
  unsigned char numbers[64];
  ssize_t count = 0;
  while ((count = read(signalPipe[0], numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < count; ++i) emit received(numbers[i]);
  }
}
