#pragma once
// A notification service of the test's own on a private bus: it records every Notify call
// and answers like a desktop's service would.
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

 private:
  QDBusConnection connection_;
  bool bodyMarkup_;
  bool registered_ = false;
  std::vector<NotifyCall> calls_;
};
