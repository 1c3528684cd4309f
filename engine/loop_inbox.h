#pragma once
// Calls from other threads run on the loop thread of this object. A call passes under the
// inbox's own lock and the event that wakes the loop carries nothing, so the hand-over is
// one a thread checker sees (the toolkit's queue is not instrumented).
#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/thread_owner.h"

class LoopInbox : public QObject {
 public:
  // Any thread; call runs on this object's thread, in the order posted.
  void Post(std::function<void()> call);

 protected:
  bool event(QEvent* event) override;

 private:
  ThreadOwner loop_;  // where the calls run
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
};
