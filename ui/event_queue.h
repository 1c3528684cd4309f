#pragma once
// The worker's notices to the GUI thread, queued as Qt events.
#include <QEvent>
#include <QObject>
#include <deque>
#include <mutex>
#include <string>

#include "monitor/monitor.h"

class SensorView;

// Qt's own custom event numbers end at QEvent::MaxUser (65535), below EventSnapshotReady
// (65538): the program's number maps onto a type registered with Qt.
QEvent::Type QtEventType(int programEvent);
// The type of the event that tells the GUI thread a search message waits.
QEvent::Type SearchStatusEventType();

// Both notices go through the GUI thread's one queue of posted events, which delivers in
// posting order, so the search messages arrive in order and before the snapshot notice that
// follows them. The events carry no data: the message texts wait here under a lock of our
// own, because Qt's lock around its event queue is invisible to the race checkers. Create it
// on the GUI thread; post from any thread; it and the receiver must outlive the worker.
class WindowEventQueue : public QObject, public MonitorEvents {
 public:
  // receiver gets EventSnapshotReady; the search messages go to view's status field 0.
  WindowEventQueue(QObject& receiver, SensorView& view) : receiver_(receiver), view_(view) {}
  void PostSnapshotReady() override;
  void ShowSearchStatus(const std::string& text) override;

 protected:
  bool event(QEvent* event) override;

 private:
  std::string TakeSearchStatus();

  QObject& receiver_;
  SensorView& view_;
  std::mutex mutex_;
  std::deque<std::string> searchTexts_;
};
