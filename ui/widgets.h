#pragma once
// The controls of the main window that need behaviour Qt does not give them as is.
#include <QLabel>
#include <QPoint>
#include <QSpinBox>
#include <QTableWidget>

// A limit spin box: no typing, arrows within LimitMinimum..LimitMaximum, and a click on an
// arrow reports the arrow first, then (when the step moved the value) the change, so that
// the arrow handler has corrected the value before the change handler stores it.
class LimitSpinBox : public QSpinBox {
  Q_OBJECT
 public:
  explicit LimitSpinBox(QWidget* parent);
  void stepBy(int steps) override;
  // Shows any value, also one of the settings file outside the arrows' range; raises no
  // event.
  void SetValueQuietly(int value);

 signals:
  void arrowPressed(int subkind);  // SubkindArrowUp or SubkindArrowDown
  void changedByArrow();

 protected:
  StepEnabled stepEnabled() const override;
};

// The sensor list view: whole-row single selection, a right click that selects the row
// under the pointer before it is reported, and rows dragged as the private sensor kind.
class SensorTableWidget : public QTableWidget {
  Q_OBJECT
 public:
  explicit SensorTableWidget(QWidget* parent);
  // Runs a drag of the private kind that allows only the move action; true when the drag
  // ended with a move.
  bool RunRowDrag();

 signals:
  void rightClicked(QPoint globalPos);
  void dragStarted();
  void dropped(int row);  // the row under the drop position, -1 below the last row

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool AcceptsDrag(QDropEvent* event) const;
  void AcceptMove(QDragMoveEvent* event) const;
};

// Status bar field 0: one line that never pushes field 1 aside. A text wider than the field
// ends in an ellipsis and shows whole in the tool tip; text() is always the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent);
  void SetWholeText(const QString& text);
  // Lines the tool tip always shows, under the whole text where that does not fit.
  void SetMoreToolTip(const QString& lines);
  // What the field shows at its present width.
  QString ShownText() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateToolTip();

  QString more_;
};
