#pragma once
// A notification service of the test's own on a private bus: it records every Notify call
// and answers like a desktop's service would: a notice that replaces one still shown keeps
// its number, any other gets a new one; CloseNotification takes a notice off.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <vector>

struct NotifyCall {
  QString appName;
  QString appIcon;
  QString summary;
  QString body;
  int urgency = -1;
  QString imageSignature;  // of the "image-data" hint, empty without one
  uint replacesId = 0;
  int expireTimeout = 0;
  uint id = 0;  // what the service answered
};

class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // Claims the service's name on the bus at `address`; registered() tells whether it did.
  NotificationService(const QString& address, bool bodyMarkup);
  ~NotificationService() override;
  bool registered() const { return registered_; }
  const std::vector<NotifyCall>& calls() const { return calls_; }

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout);
  QStringList GetCapabilities();
  void CloseNotification(uint id);

 public:
  // The numbers of the notices on show, and those closed, in order.
  const std::vector<uint>& shown() const { return shown_; }
  const std::vector<uint>& closed() const { return closed_; }

 private:
  QDBusConnection connection_;
  bool bodyMarkup_;
  bool registered_ = false;
  std::vector<NotifyCall> calls_;
  std::vector<uint> shown_;
  std::vector<uint> closed_;
  uint lastId_ = 0;
};
