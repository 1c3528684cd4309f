#pragma once
// The worker's notices to the thread that runs the Qt event loop, queued as Qt events.
#include <QEvent>
#include <QObject>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "monitor/monitor.h"
#include "monitor/snapshot_listener.h"

class SensorView;

// Both notices go through the loop thread's one queue of posted events, which delivers in
// posting order, so the search messages arrive in order and before the snapshot notice that
// follows them. The events carry no data: the notices wait here under a lock of our
// own, because Qt's lock around its event queue is invisible to the race checkers. Create it
// on the loop thread; post from any thread; it must outlive the worker.
class EngineEventQueue : public QObject, public MonitorEvents {
 public:
  // snapshotReady handles EventSnapshotReady; the search messages go to view's status
  // field 0.
  EngineEventQueue(SensorView& view, std::function<void()> snapshotReady)
      : view_(view), snapshotReady_(std::move(snapshotReady)) {}
  // The worker's signs of life so far (WorkerAlive), from any thread.
  uint64_t Heartbeats() const { return heartbeats_.load(std::memory_order_relaxed); }

  void PostSnapshotReady() override;
  void ShowSearchStatus(const BusNotice& notice) override;
  void ShowBusSearchStatus(uint8_t bus, const BusNotice& notice) override;
  // Where the search messages go instead of the view: with the number of their bus.
  void RouteSearchStatus(std::function<void(uint8_t, const BusNotice&)> route) {
    route_ = std::move(route);
  }
  void WorkerAlive() override;
  // Each read as it happens goes to listener, from the worker's thread, until another one
  // (or none) is set; any thread. Once this returns the old listener hears nothing more.
  void ForwardReads(ReadingListener* listener);
  void SensorRead(const SensorRecord& record) override;

 protected:
  bool event(QEvent* event) override;

 private:
  std::pair<uint8_t, BusNotice> TakeSearchStatus();

  SensorView& view_;
  std::function<void()> snapshotReady_;
  std::atomic<uint64_t> heartbeats_{0};
  std::mutex mutex_;
  std::deque<std::pair<uint8_t, BusNotice>> searchNotices_;
  std::function<void(uint8_t, const BusNotice&)> route_;
  std::mutex readsMutex_;  // held across a listener's call, which returns at once
  ReadingListener* reads_ = nullptr;
};
