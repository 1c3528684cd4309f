#include "tests/ui/notification_service.h"

#include <QDBusArgument>
#include <algorithm>

namespace {

const QString ServiceName = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

NotificationService::NotificationService(const QString& address, bool bodyMarkup)
    : connection_(QDBusConnection::connectToBus(address, QStringLiteral("test-service"))),
      bodyMarkup_(bodyMarkup) {
  registered_ = connection_.isConnected() &&
                connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                           QDBusConnection::ExportAllSlots) &&
                connection_.registerService(ServiceName);
}

// The object leaves the bus before it goes: the connection's thread, which ends later, must
// find nothing of it to disconnect.
NotificationService::~NotificationService() {
  connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  connection_.unregisterService(ServiceName);
  QDBusConnection::disconnectFromBus(QStringLiteral("test-service"));
}

uint NotificationService::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                 const QString& summary, const QString& body, const QStringList&,
                                 const QVariantMap& hints, int expireTimeout) {
  NotifyCall call{appName, appIcon, summary, body, -1, {}, replacesId, expireTimeout};
  if (hints.contains(QStringLiteral("urgency"))) call.urgency = hints.value("urgency").toInt();
  const QVariant image = hints.value(QStringLiteral("image-data"));
  if (image.canConvert<QDBusArgument>())
    call.imageSignature = image.value<QDBusArgument>().currentSignature();
  const bool replaces = std::find(shown_.begin(), shown_.end(), replacesId) != shown_.end();
  call.id = replaces ? replacesId : ++lastId_;
  if (!replaces) shown_.push_back(call.id);
  calls_.push_back(call);
  return call.id;
}

void NotificationService::CloseNotification(uint id) {
  std::erase(shown_, id);
  closed_.push_back(id);
}

QStringList NotificationService::GetCapabilities() {
  QStringList capabilities{QStringLiteral("body")};
  if (bodyMarkup_) capabilities << QStringLiteral("body-markup");
  return capabilities;
}
