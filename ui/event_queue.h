#pragma once
// The worker's notices to the GUI thread, queued as Qt events on the main window.
#include <QEvent>
#include <QObject>
#include <QString>

#include "monitor/monitor.h"

// Qt's own custom event numbers end at QEvent::MaxUser (65535), below EventSnapshotReady
// (65538): the program's number maps onto a type registered with Qt.
QEvent::Type QtEventType(int programEvent);
// The type of a search message for status bar field 0.
QEvent::Type SearchStatusEventType();

class SearchStatusEvent : public QEvent {
 public:
  explicit SearchStatusEvent(QString text) : QEvent(SearchStatusEventType()), text_(text) {}
  const QString& text() const { return text_; }

 private:
  QString text_;
};

// Both notices go through the receiver's one event queue, so the search messages arrive in
// order and before the snapshot notice that follows them. Safe from any thread; the
// receiver must outlive the worker.
class WindowEventQueue : public MonitorEvents {
 public:
  explicit WindowEventQueue(QObject& receiver) : receiver_(receiver) {}
  void PostSnapshotReady() override;
  void ShowSearchStatus(const std::string& text) override;

 private:
  QObject& receiver_;
};
