#pragma once
// The worker's notices to the thread that runs the Qt event loop, posted to its inbox.
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "engine/loop_inbox.h"
#include "monitor/monitor.h"
#include "monitor/snapshot_listener.h"

class SensorView;

// The worker's notices to the thread that runs the Qt event loop, through the loop's one
// inbox: it delivers in posting order, so the search messages arrive in order and before
// the snapshot notice that follows them. Create it on the loop thread; post from any thread;
// it and the inbox must outlive the worker.
class EngineEventQueue : public MonitorEvents {
 public:
  // snapshotReady handles a published snapshot; the search messages go to view's status
  // field 0.
  EngineEventQueue(LoopInbox& inbox, SensorView& view, std::function<void()> snapshotReady)
      : inbox_(inbox), view_(view), snapshotReady_(std::move(snapshotReady)) {}
  // The worker's signs of life so far (WorkerAlive), from any thread.
  uint64_t Heartbeats() const { return heartbeats_.load(std::memory_order_relaxed); }

  void PostSnapshotReady() override;
  void ShowSearchStatus(const BusNotice& notice) override;
  void ShowBusSearchStatus(uint8_t bus, const BusNotice& notice) override;
  // Where the search messages go instead of the view: with the number of their bus. On the
  // loop thread, before the workers start.
  void RouteSearchStatus(std::function<void(uint8_t, const BusNotice&)> route) {
    route_ = std::move(route);
  }
  void WorkerAlive() override;
  // Each read as it happens goes to listener, from the worker's thread, until another one
  // (or none) is set; any thread. Once this returns the old listener hears nothing more.
  void ForwardReads(ReadingListener* listener);
  void SensorRead(const SensorRecord& record) override;

 private:
  LoopInbox& inbox_;
  SensorView& view_;
  std::function<void()> snapshotReady_;
  std::atomic<uint64_t> heartbeats_{0};
  std::function<void(uint8_t, const BusNotice&)> route_;
  std::mutex readsMutex_;  // held across a listener's call, which returns at once
  ReadingListener* reads_ = nullptr;
};
