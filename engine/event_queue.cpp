#include "engine/event_queue.h"

#include "engine/view_sync.h"

void EngineEventQueue::PostSnapshotReady() {
  inbox_.Post([this] { snapshotReady_(); });
}

void EngineEventQueue::ShowSearchStatus(const BusNotice& notice) {
  ShowBusSearchStatus(0, notice);
}

void EngineEventQueue::ShowBusSearchStatus(uint8_t bus, const BusNotice& notice) {
  inbox_.Post([this, bus, notice] {
    if (route_) {
      route_(bus, notice);
    } else {
      view_.SetStatusText(NoticeText(notice));
    }
  });
}

void EngineEventQueue::WorkerAlive() {
  heartbeats_.fetch_add(1, std::memory_order_relaxed);
}

void EngineEventQueue::ForwardReads(ReadingListener* listener) {
  std::lock_guard lock(readsMutex_);
  reads_ = listener;
}

void EngineEventQueue::SensorRead(const SensorRecord& record) {
  std::lock_guard lock(readsMutex_);
  if (reads_ != nullptr) reads_->OnSensorRead(record);
}
