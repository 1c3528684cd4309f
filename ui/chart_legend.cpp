#include "ui/chart_legend.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <algorithm>

namespace {

constexpr int SwatchSize = 14;

// A filled square for a shown line, its outline for a hidden one, a dashed stroke for a limit.
QIcon Swatch(const LegendEntry& entry) {
  QPixmap pixmap(SwatchSize, SwatchSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  if (entry.limit) {
    painter.setPen(QPen(entry.color, 2, Qt::DashLine));
    painter.drawLine(0, SwatchSize / 2, SwatchSize, SwatchSize / 2);
  } else if (entry.shown) {
    painter.fillRect(pixmap.rect().adjusted(1, 1, -1, -1), entry.color);
  } else {
    painter.setPen(QPen(entry.color, 2));
    painter.drawRect(pixmap.rect().adjusted(2, 2, -2, -2));
  }
  return QIcon(pixmap);
}

bool SameLook(const LegendEntry& a, const LegendEntry& b) {
  return a.color == b.color && a.shown == b.shown && a.limit == b.limit;
}

}  // namespace

ChartLegend::ChartLegend(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setTextElideMode(Qt::ElideMiddle);
  setWordWrap(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setIconSize(QSize(SwatchSize, SwatchSize));
  setSpacing(1);  // entries of two lines stay apart
  setMouseTracking(true);
  setAutoScroll(false);  // a click leaves the entries where they are, under the mouse
}

void ChartLegend::SetEntries(const std::vector<LegendEntry>& entries) {
  while (count() > static_cast<int>(entries.size())) delete takeItem(count() - 1);
  while (count() < static_cast<int>(entries.size())) addItem(QString());
  entries_.resize(entries.size());
  for (int row = 0; row < count(); ++row) {
    const LegendEntry& entry = entries[row];
    QListWidgetItem* item = this->item(row);
    const QString text = entry.detail.isEmpty() ? entry.name : entry.name + '\n' + entry.detail;
    if (item->text() != text) item->setText(text);
    if (item->toolTip() != entry.toolTip) item->setToolTip(entry.toolTip);
    if (item->icon().isNull() || !SameLook(entries_[row], entry)) {
      item->setIcon(Swatch(entry));
      item->setForeground(
          palette().brush(entry.shown ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    }
    entries_[row] = entry;
  }
}

int ChartLegend::ContentWidth() const {
  int widest = 0;
  for (const LegendEntry& entry : entries_) {
    widest = std::max({widest, fontMetrics().horizontalAdvance(entry.name),
                       fontMetrics().horizontalAdvance(entry.detail)});
  }
  return widest + SwatchSize + 2 * frameWidth() + verticalScrollBar()->sizeHint().width() + 24;
}

int ChartLegend::SensorAt(const QPoint& at) const {
  const int row = indexAt(at).row();
  return row >= 0 && row < static_cast<int>(entries_.size()) && !entries_[row].limit ? row : -1;
}

void ChartLegend::Hover(int line) {
  if (line == hovered_) return;
  hovered_ = line;
  emit Hovered(line);
}

void ChartLegend::mousePressEvent(QMouseEvent* event) {
  doubleClicked_ = false;
  QListWidget::mousePressEvent(event);
}

void ChartLegend::mouseReleaseEvent(QMouseEvent* event) {
  QListWidget::mouseReleaseEvent(event);
  const int line = SensorAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton && line >= 0 && !doubleClicked_) emit Toggled(line);
}

void ChartLegend::mouseDoubleClickEvent(QMouseEvent* event) {
  QListWidget::mouseDoubleClickEvent(event);
  const int line = SensorAt(event->position().toPoint());
  if (event->button() != Qt::LeftButton || line < 0) return;
  doubleClicked_ = true;
  emit ShownAlone(line);
}

void ChartLegend::mouseMoveEvent(QMouseEvent* event) {
  QListWidget::mouseMoveEvent(event);
  Hover(SensorAt(event->position().toPoint()));
}

void ChartLegend::leaveEvent(QEvent* event) {
  QListWidget::leaveEvent(event);
  Hover(-1);
}
