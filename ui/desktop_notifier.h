#pragma once
// Desktop notifications of the sensors' alert episodes, through the freedesktop
// notification service on the session bus. Every call is asynchronous with a short timeout:
// without a bus or a service the notices are lost, and the GUI thread never waits for one.
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QVariant>
#include <deque>
#include <functional>

#include "monitor/alerts.h"

inline constexpr int NotifyTimeoutMs = 3000;
inline constexpr int ShortExpiryMs = 8000;  // NoticeExpiry::Short
// Notices waiting for the one before them to be answered; beyond this the oldest go.
inline constexpr size_t MaxQueuedNotices = 64;

class DesktopNotifier : public QObject, public AlertSink {
  Q_OBJECT
 public:
  // Notices are sent while `enabled` (the menu's check mark) says so, once there is a bus.
  explicit DesktopNotifier(std::function<bool()> enabled,
                           QDBusConnection bus = QDBusConnection(QString()),
                           int timeoutMs = NotifyTimeoutMs);
  // The bus to send on from now on (the session bus, once it has answered).
  void UseBus(QDBusConnection bus);

  void OnAlertNotice(const AlertNotice& notice) override;
  // Queues one notice and returns at once. Notices go one at a time: each waits for the
  // number the service gave the one before, so that it can take the place of its sensors'
  // earlier notices.
  void Notify(const AlertNotice& notice);

  // Closes every notice of the program on the desktop and drops those waiting: at exit and
  // when notifications are switched off.
  void CloseAll();

  // Calls sent and not yet answered, failed or timed out.
  int pendingCalls() const { return pending_; }

 signals:
  void callFinished(bool answered);

 private:
  void AskCapabilities();
  void SendNext();
  void Close(uint32_t id);
  // finished runs when the call is answered, fails or times out.
  void Watch(const QDBusPendingCall& call,
             std::function<void(const QDBusPendingCallWatcher&)> finished);

  std::function<bool()> enabled_;
  QDBusConnection bus_;
  int timeoutMs_;
  int pending_ = 0;
  bool bodyMarkup_ = false;  // the service reads markup in the body: names are escaped
  QVariant icon_;            // the "image-data" hint: the program's icon
  std::deque<AlertNotice> queue_;
  bool sending_ = false;        // a Notify call waits for its answer
  bool closeAnswered_ = false;  // that notice is to be closed once it has its number
  NoticeSlots slots_;           // the number of each sensor's notice on the desktop
};
