#pragma once
// The engine's tests wait on its event loop: the queued hand-overs from the workers and the
// store arrive only while it runs.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>

#include "tests/support/child_process.h"

// Runs the loop until condition holds; false when it has not within the deadline (stretched
// for the sanitizer builds).
inline bool RunEventsUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
  const QDeadlineTimer deadline(static_cast<qint64>(timeoutMs * testsupport::Slowdown()));
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
