#include "ui/desktop_notifier.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QStringList>

#include "web/web.h"

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

constexpr uchar UrgencyNormal = 1;
constexpr uchar UrgencyCritical = 2;
constexpr int ServerDefaultExpiry = -1;

// The "image-data" hint, (iiibiiay): raw RGBA rows.
struct NotificationImage {
  int width = 0;
  int height = 0;
  int rowStride = 0;
  bool hasAlpha = true;
  int bitsPerSample = 8;
  int channels = 4;
  QByteArray data;
};

}  // namespace

Q_DECLARE_METATYPE(NotificationImage)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const NotificationImage& image) {
  argument.beginStructure();
  argument << image.width << image.height << image.rowStride << image.hasAlpha
           << image.bitsPerSample << image.channels << image.data;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, NotificationImage& image) {
  argument.beginStructure();
  argument >> image.width >> image.height >> image.rowStride >> image.hasAlpha >>
      image.bitsPerSample >> image.channels >> image.data;
  argument.endStructure();
  return argument;
}

// The icon of the window and the status page, as pixels the service can show without a file.
QVariant ProgramImage() {
  const std::vector<uint8_t>& ico = FaviconData();
  QImage image;
  if (!image.loadFromData(ico.data(), static_cast<int>(ico.size()), "ICO")) return {};
  image = image.convertToFormat(QImage::Format_RGBA8888);
  NotificationImage pixels;
  pixels.width = image.width();
  pixels.height = image.height();
  pixels.rowStride = static_cast<int>(image.bytesPerLine());
  pixels.data = QByteArray(reinterpret_cast<const char*>(image.constBits()),
                           static_cast<qsizetype>(image.sizeInBytes()));
  return QVariant::fromValue(pixels);
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::function<bool()> enabled, QDBusConnection bus, int timeoutMs)
    : enabled_(std::move(enabled)), bus_(std::move(bus)), timeoutMs_(timeoutMs) {
  qDBusRegisterMetaType<NotificationImage>();
  icon_ = ProgramImage();
  AskCapabilities();
}

void DesktopNotifier::UseBus(QDBusConnection bus) {
  bus_ = std::move(bus);
  AskCapabilities();
}

void DesktopNotifier::OnAlertNotice(const AlertNotice& notice) {
  if (enabled_()) Notify(notice);
}

void DesktopNotifier::Notify(const AlertNotice& notice) {
  if (!bus_.isConnected()) return;
  if (queue_.size() >= MaxQueuedNotices) queue_.pop_front();
  queue_.push_back(notice);
  SendNext();
}

void DesktopNotifier::SendNext() {
  if (sending_ || queue_.empty()) return;
  const AlertNotice notice = std::move(queue_.front());
  queue_.pop_front();
  const NoticeSlots::Plan plan = slots_.PlanFor(notice);
  for (uint32_t id : plan.closes) Close(id);
  QString body = QString::fromStdString(notice.body);
  // Sensor names are the user's text: with markup, "<" or "&" in one would spoil the body.
  if (bodyMarkup_) body = body.toHtmlEscaped();
  QVariantMap hints{{QStringLiteral("urgency"),
                     QVariant::fromValue(notice.critical ? UrgencyCritical : UrgencyNormal)}};
  if (icon_.isValid()) hints.insert(QStringLiteral("image-data"), icon_);
  const int expiry = notice.expiry == NoticeExpiry::Short ? ShortExpiryMs : ServerDefaultExpiry;
  QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Interface, "Notify");
  message << QStringLiteral("Gradovik") << plan.replaces << QString()
          << QString::fromStdString(notice.summary) << body << QStringList() << hints << expiry;
  sending_ = true;
  Watch(bus_.asyncCall(message, timeoutMs_), [this, notice](const QDBusPendingCallWatcher& call) {
    const QDBusPendingReply<uint> reply(call);
    sending_ = false;
    if (!call.isError() && reply.value() != 0) {
      if (closeAnswered_) {
        Close(reply.value());  // all were closed while it was on its way
      } else {
        for (uint32_t over : slots_.Shown(notice, reply.value())) Close(over);
      }
    }
    closeAnswered_ = false;
    SendNext();
  });
}

void DesktopNotifier::CloseAll() {
  queue_.clear();
  closeAnswered_ = sending_;
  for (uint32_t id : slots_.TakeAll()) Close(id);
}

void DesktopNotifier::Close(uint32_t id) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(Service, Path, Interface, "CloseNotification");
  message << id;
  Watch(bus_.asyncCall(message, timeoutMs_), [](const QDBusPendingCallWatcher&) {});
}

// Asked once: a service that starts later is told plain text, which every service shows.
void DesktopNotifier::AskCapabilities() {
  if (!bus_.isConnected()) return;
  const QDBusMessage message =
      QDBusMessage::createMethodCall(Service, Path, Interface, "GetCapabilities");
  Watch(bus_.asyncCall(message, timeoutMs_), [this](const QDBusPendingCallWatcher& call) {
    if (call.isError()) return;
    const QDBusPendingReply<QStringList> reply(call);
    bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
  });
}

void DesktopNotifier::Watch(const QDBusPendingCall& call,
                            std::function<void(const QDBusPendingCallWatcher&)> finished) {
  ++pending_;
  auto* watcher = new QDBusPendingCallWatcher(call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, finished = std::move(finished)](QDBusPendingCallWatcher* done) {
            --pending_;
            finished(*done);
            done->deleteLater();
            emit callFinished(!done->isError());
          });
}
