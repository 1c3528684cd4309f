#include "service/watchdog.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

#include "service/notify.h"

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool WorkerWatch::Alive(uint64_t heartbeats, int64_t nowMs) {
  if (!seen_ || heartbeats != lastHeartbeats_) {
    seen_ = true;
    lastHeartbeats_ = heartbeats;
    lastMoveMs_ = nowMs;
  }
  return nowMs - lastMoveMs_ <= limit_.count();
}

void ServiceWatchdog::Start() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const auto period = std::chrono::milliseconds(std::max<uint64_t>(usec / 1000, 4));
  watch_ = WorkerWatch(std::min(StuckWorkerLimit, period / 2));
  connect(&timer_, &QTimer::timeout, this, &ServiceWatchdog::Tick);
  timer_.start(period / 4);
  Tick();
}

void ServiceWatchdog::Tick() {
  if (watch_.Alive(heartbeats_(), SteadyMs())) notifier_.WatchdogPing();
}
