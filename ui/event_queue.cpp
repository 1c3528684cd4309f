#include "ui/event_queue.h"

#include <QCoreApplication>

QEvent::Type QtEventType(int programEvent) {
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
  QCoreApplication::postEvent(&receiver_, new SearchStatusEvent(QString::fromStdString(text)));
}
