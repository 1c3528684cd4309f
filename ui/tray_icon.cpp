#include "ui/tray_icon.h"

#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "ui/cell_color.h"

namespace {

QString ToolTipOf(ListState state) {
  return QString::fromUtf8("Gradovik: %1").arg(QString::fromUtf8(ListStateText(state)));
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  icon_ = new QSystemTrayIcon(IconOf(state_), this);
  icon_->setToolTip(ToolTipOf(state_));
  // The menu has no parent widget: the icon does not own it.
  menu_ = new QMenu;
  connect(menu_->addAction(QString::fromUtf8("Открыть окно")), &QAction::triggered, this,
          &TrayIcon::openRequested);
  menu_->addSeparator();
  connect(menu_->addAction(QString::fromUtf8("Выход")), &QAction::triggered, this,
          &TrayIcon::quitRequested);
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
      emit openRequested();
  });
}

TrayIcon::~TrayIcon() {
  icon_->hide();
  delete menu_;
}

bool TrayIcon::Available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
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
  icon_->setVisible(shown);
}

bool TrayIcon::shown() const {
  return icon_->isVisible();
}

void TrayIcon::ShowState(ListState state) {
  if (state == state_) return;
  state_ = state;
  icon_->setIcon(IconOf(state));
  icon_->setToolTip(ToolTipOf(state));
}
