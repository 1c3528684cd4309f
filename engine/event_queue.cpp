#include "engine/event_queue.h"

#include <QCoreApplication>

#include "engine/view_sync.h"

namespace {

// Qt's own custom event numbers end at QEvent::MaxUser (65535), below EventSnapshotReady
// (65538): the program's numbers map onto types registered with Qt.
QEvent::Type SnapshotReadyEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type SearchStatusEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

void EngineEventQueue::PostSnapshotReady() {
  QCoreApplication::postEvent(this, new QEvent(SnapshotReadyEventType()));
}

void EngineEventQueue::ShowSearchStatus(const BusNotice& notice) {
  ShowBusSearchStatus(0, notice);
}

void EngineEventQueue::ShowBusSearchStatus(uint8_t bus, const BusNotice& notice) {
  {
    std::lock_guard lock(mutex_);
    searchNotices_.emplace_back(bus, notice);
  }
  QCoreApplication::postEvent(this, new QEvent(SearchStatusEventType()));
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

std::pair<uint8_t, BusNotice> EngineEventQueue::TakeSearchStatus() {
  std::lock_guard lock(mutex_);
  std::pair<uint8_t, BusNotice> notice = std::move(searchNotices_.front());
  searchNotices_.pop_front();
  return notice;
}

bool EngineEventQueue::event(QEvent* event) {
  if (event->type() == SnapshotReadyEventType()) {
    snapshotReady_();
    return true;
  }
  if (event->type() != SearchStatusEventType()) return QObject::event(event);
  // One event was posted per notice, after the notice was queued.
  const auto [bus, notice] = TakeSearchStatus();
  if (route_) {
    route_(bus, notice);
  } else {
    view_.SetStatusText(NoticeText(notice));
  }
  return true;
}
