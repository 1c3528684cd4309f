/*
 * Carries the worker's notices to the GUI thread as posted Qt events. The snapshot notice goes to
 * receiver_; a search text waits in the locked deque while an event posted to this object makes
 * event() hand it to the view.
 */
#include "ui/event_queue.h"

#include <QCoreApplication>

#include "ui/view_sync.h"

QEvent::Type QtEventType(int programEvent) {
  // Registered on the first call and kept, so posting and receiving code compare the same number.
  static const QEvent::Type snapshotReady = static_cast<QEvent::Type>(QEvent::registerEventType());
  return programEvent == EventSnapshotReady ? snapshotReady : QEvent::None;
}

QEvent::Type SearchStatusEventType() {
  static const QEvent::Type searchStatus = static_cast<QEvent::Type>(QEvent::registerEventType());
  return searchStatus;
}

void WindowEventQueue::PostSnapshotReady() {
  QCoreApplication::postEvent(&receiver_, new QEvent(QtEventType(EventSnapshotReady)));
}

void WindowEventQueue::ShowSearchStatus(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    searchTexts_.push_back(text);
  }
  QCoreApplication::postEvent(this, new QEvent(SearchStatusEventType()));
}

std::string WindowEventQueue::TakeSearchStatus() {
  std::lock_guard lock(mutex_);
  std::string text = std::move(searchTexts_.front());
  searchTexts_.pop_front();
  return text;
}

bool WindowEventQueue::event(QEvent* event) {
  if (event->type() != SearchStatusEventType()) return QObject::event(event);
  // One event was posted per text, after the text was queued.
  view_.SetStatusText(TakeSearchStatus());
  return true;
}
