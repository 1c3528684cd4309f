#pragma once
// The legend beside the chart: an entry per sensor line (its colour, its name, its latest
// reading and the range it shows), then the limit lines. A click on a sensor's entry shows or
// hides its line, a double click shows it alone, hovering it picks the line out.
#include <QColor>
#include <QListWidget>
#include <QString>
#include <vector>

struct LegendEntry {
  QString name;    // elided in the middle when the legend is too narrow
  QString detail;  // the second line
  QString toolTip;
  QColor color;
  bool shown = true;
  bool limit = false;  // a limit line: not a sensor, not to be clicked
};

class ChartLegend : public QListWidget {
  Q_OBJECT
 public:
  explicit ChartLegend(QWidget* parent = nullptr);
  // Entry i of the sensors is line i of the chart; unchanged entries are left as they are.
  void SetEntries(const std::vector<LegendEntry>& entries);
  // The width that shows every entry whole.
  int ContentWidth() const;

 signals:
  void Toggled(int line);
  void ShownAlone(int line);
  void Hovered(int line);  // -1: none

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  int SensorAt(const QPoint& at) const;
  void Hover(int line);

  std::vector<LegendEntry> entries_;
  // The release that ends a double click toggles nothing: the double click decided.
  bool doubleClicked_ = false;
  int hovered_ = -1;
};
