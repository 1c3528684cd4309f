#pragma once
// Desktop notifications of the sensors' alert episodes, through the freedesktop
// notification service on the session bus. Every call is asynchronous with a short timeout:
// without a bus or a service the notices are lost, and the GUI thread never waits for one.
#include <QDBusConnection>
#include <QObject>
#include <QVariant>
#include <functional>

#include "monitor/alerts.h"

inline constexpr int NotifyTimeoutMs = 3000;

class DesktopNotifier : public QObject, public AlertSink {
  Q_OBJECT
 public:
  // Notices are sent while `enabled` (the menu's check mark) says so.
  explicit DesktopNotifier(std::function<bool()> enabled,
                           QDBusConnection bus = QDBusConnection::sessionBus(),
                           int timeoutMs = NotifyTimeoutMs);

  void OnAlertNotice(const AlertNotice& notice) override;
  // Sends one notice and returns at once.
  void Notify(const AlertNotice& notice);

  // Calls sent and not yet answered, failed or timed out.
  int pendingCalls() const { return pending_; }

 signals:
  void callFinished(bool answered);

 private:
  void AskCapabilities();
  void Watch(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall&)> answered);

  std::function<bool()> enabled_;
  QDBusConnection bus_;
  int timeoutMs_;
  int pending_ = 0;
  bool bodyMarkup_ = false;  // the service reads markup in the body: names are escaped
  QVariant icon_;            // the "image-data" hint: the program's icon
};
