#pragma once
// The service manager's watchdog, fed while the measurement worker lives: the worker counts
// a heartbeat at every step of its waits, reads and searches, whatever the bus does (an
// adapter away, a bus that does not answer, a port being reopened), and the pings stop only
// when it has been stuck past its bound. The pings go out from the loop thread, so a loop
// that hangs stops them as well.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>

class ServiceNotifier;

// The longest a healthy worker goes without a heartbeat is one bounded exchange or file
// write, far below this.
inline constexpr std::chrono::milliseconds StuckWorkerLimit{10000};

// Whether to ping, from the heartbeats seen at each tick: steady time in milliseconds.
class WorkerWatch {
 public:
  explicit WorkerWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  bool Alive(uint64_t heartbeats, int64_t nowMs);

 private:
  std::chrono::milliseconds limit_;
  uint64_t lastHeartbeats_ = 0;
  int64_t lastMoveMs_ = 0;
  bool seen_ = false;
};

class ServiceWatchdog : public QObject {
 public:
  ServiceWatchdog(std::function<uint64_t()> heartbeats, ServiceNotifier& notifier)
      : heartbeats_(std::move(heartbeats)), notifier_(notifier) {}
  // Starts the pings when the service manager asked for them (WATCHDOG_USEC): four a period,
  // the bound at most half of it, so that it tells a stuck worker before it is killed.
  void Start();

 private:
  void Tick();

  std::function<uint64_t()> heartbeats_;
  ServiceNotifier& notifier_;
  QTimer timer_;
  WorkerWatch watch_{StuckWorkerLimit};
};
