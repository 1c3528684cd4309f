#include "engine/loop_inbox.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

QEvent::Type InboxEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

void LoopInbox::Post(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  QCoreApplication::postEvent(this, new QEvent(InboxEventType()));
}

// One event was posted per call, after the call was queued.
bool LoopInbox::event(QEvent* event) {
  if (event->type() != InboxEventType()) return QObject::event(event);
  loop_.Check("LoopInbox::event");
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    if (calls_.empty()) return true;
    call = std::move(calls_.front());
    calls_.pop_front();
  }
  call();
  return true;
}
