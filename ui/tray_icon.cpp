#include "ui/tray_icon.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "ui/cell_color.h"

namespace {

QString ToolTipOf(ListState state) {
  return QString::fromUtf8("Gradovik: %1").arg(QString::fromUtf8(ListStateText(state)));
}

// A call that the host never answered ends in this error at its deadline.
bool Unanswered(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
          reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.Timeout") ||
          reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.Disconnected"));
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  // The menu has no parent widget: the icon does not own it.
  menu_ = new QMenu;
  connect(menu_->addAction(QString::fromUtf8("Открыть окно")), &QAction::triggered, this,
          &TrayIcon::openRequested);
  menu_->addSeparator();
  connect(menu_->addAction(QString::fromUtf8("Выход")), &QAction::triggered, this,
          &TrayIcon::quitRequested);
}

TrayIcon::~TrayIcon() {
  if (icon_ != nullptr) icon_->hide();
  delete menu_;
}

void TrayIcon::Attach(const QDBusConnection* sessionBus, int deadlineMs) {
  if (asked_) return;
  asked_ = true;
  if (sessionBus == nullptr || !sessionBus->isConnected()) {
    MakeIcon();
    return;
  }
  QDBusMessage ask = QDBusMessage::createMethodCall(
      QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  ask.setArguments({QStringLiteral("org.kde.StatusNotifierWatcher"),
                    QStringLiteral("IsStatusNotifierHostRegistered")});
  auto* answer = new QDBusPendingCallWatcher(sessionBus->asyncCall(ask, deadlineMs), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [this, answer] {
    answer->deleteLater();
    if (!Unanswered(answer->reply())) MakeIcon();
  });
}

void TrayIcon::MakeIcon() {
  icon_ = new QSystemTrayIcon(IconOf(state_), this);
  icon_->setToolTip(ToolTipOf(state_));
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
      emit openRequested();
  });
  available_ = QSystemTrayIcon::isSystemTrayAvailable();
  icon_->setVisible(wanted_);
  emit attachedNow();
}

QIcon TrayIcon::IconOf(ListState state) {
  const int32_t color = ListStateColor(state);
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(64, 64, 64), 2));
  painter.setBrush(color == ColorDefault ? QColor(160, 160, 160) : ToQColor(color));
  painter.drawEllipse(QRectF(2, 2, 28, 28));
  painter.end();
  return QIcon(pixmap);
}

void TrayIcon::SetShown(bool shown) {
  wanted_ = shown;
  if (icon_ != nullptr) icon_->setVisible(shown);
}

bool TrayIcon::shown() const {
  return icon_ != nullptr && icon_->isVisible();
}

void TrayIcon::ShowState(ListState state) {
  if (state == state_) return;
  state_ = state;
  if (icon_ == nullptr) return;
  icon_->setIcon(IconOf(state));
  icon_->setToolTip(ToolTipOf(state));
}
