#include "ui/widgets.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyle>

#include "ui/ids.h"

LimitSpinBox::LimitSpinBox(QWidget* parent) : QSpinBox(parent) {
  setRange(LimitMinimum, LimitMaximum);
  setValue(LimitMinimum);  // a new spin box stands at the bottom of its range
  // Plain decimal whatever the user's locale.
  setLocale(QLocale::c());
  // The line edit refuses typing; the spin box itself still steps (arrows, keys, wheel).
  lineEdit()->setReadOnly(true);
}

void LimitSpinBox::stepBy(int steps) {
  if (steps == 0) return;
  const int before = value();
  int target = before;
  if (steps > 0 && before < LimitMaximum) target = std::min(before + steps, LimitMaximum);
  if (steps < 0 && before > LimitMinimum) target = std::max(before + steps, LimitMinimum);
  {
    const QSignalBlocker quiet(this);
    setValue(target);
  }
  emit arrowPressed(steps > 0 ? SubkindArrowUp : SubkindArrowDown);
  if (target != before) emit changedByArrow();
}

void LimitSpinBox::SetValueQuietly(int value) {
  const QSignalBlocker quiet(this);
  setRange(std::min(LimitMinimum, value), std::max(LimitMaximum, value));
  setValue(value);
}

QAbstractSpinBox::StepEnabled LimitSpinBox::stepEnabled() const {
  StepEnabled enabled = StepNone;
  if (value() < LimitMaximum) enabled |= StepUpEnabled;
  if (value() > LimitMinimum) enabled |= StepDownEnabled;
  return enabled;
}

SensorTableWidget::SensorTableWidget(QWidget* parent) : QTableWidget(parent) {
  setShowGrid(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(true);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::MoveAction);
  verticalHeader()->hide();
  // One line per sensor, as in a list view: a text wider than its column ends in an
  // ellipsis and shows whole in the cell's tool tip.
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setSectionsMovable(false);
  horizontalHeader()->setHighlightSections(false);
}

bool SensorTableWidget::RunRowDrag() {
  auto* data = new QMimeData;
  data->setData(SensorDragMimeType, QByteArray::number(SensorDragKind));
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  return drag->exec(Qt::MoveAction, Qt::MoveAction) == Qt::MoveAction;
}

void SensorTableWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton) {
    QTableWidget::mousePressEvent(event);
    return;
  }
  // A right click selects the row under the pointer; outside the rows it keeps the
  // selection as it was.
  const QModelIndex index = indexAt(event->position().toPoint());
  if (index.isValid()) setCurrentCell(index.row(), index.column());
  event->accept();
}

void SensorTableWidget::contextMenuEvent(QContextMenuEvent* event) {
  emit rightClicked(event->globalPos());
  event->accept();
}

void SensorTableWidget::startDrag(Qt::DropActions) {
  emit dragStarted();
}

bool SensorTableWidget::AcceptsDrag(QDropEvent* event) const {
  // Only rows of this list: a drop from elsewhere has no source row here.
  return event->source() == this && event->mimeData()->hasFormat(SensorDragMimeType);
}

void SensorTableWidget::AcceptMove(QDragMoveEvent* event) const {
  if (!AcceptsDrag(event)) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void SensorTableWidget::dragEnterEvent(QDragEnterEvent* event) {
  AcceptMove(event);
}

void SensorTableWidget::dragMoveEvent(QDragMoveEvent* event) {
  AcceptMove(event);
}

void SensorTableWidget::dropEvent(QDropEvent* event) {
  if (!AcceptsDrag(event)) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
  const int row = rowAt(event->position().toPoint().y());
  if (row >= 0) setCurrentCell(row, 0);
  emit dropped(row);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::SetWholeText(const QString& text) {
  setText(text);
  UpdateToolTip();
}

QString ElidedLabel::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, palette(),
                        isEnabled(), ShownText(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  UpdateToolTip();
}

void ElidedLabel::SetMoreToolTip(const QString& lines) {
  more_ = lines;
  UpdateToolTip();
}

void ElidedLabel::UpdateToolTip() {
  const QString whole = ShownText() == text() ? QString() : text();
  setToolTip(whole.isEmpty() || more_.isEmpty() ? whole + more_ : whole + "\n" + more_);
}
