#pragma once
// The temperature chart itself, drawn with QPainter: local time across, °C up, one line per
// sensor broken where there was no reading, over the pale band of its readings' range; the
// limits of thermo control as dashed lines.
// The mouse reads values off it (a cursor line and a tooltip), zooms and pans it; the window
// that owns it supplies the lines for whatever time it asks to show.
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "monitor/history.h"
#include "monitor/registry.h"

struct ChartLine {
  RomCode rom{};
  QString name;
  QColor color;
  bool shown = true;
  std::vector<HistoryPoint> points;                   // in time order; a NaN mean breaks the line
  std::optional<std::pair<double, double>> limits{};  // those the sensor is judged by
};

struct ChartData {
  int64_t fromMs = 0;  // the time shown, which the points may overrun by a bin on either side
  int64_t toMs = 0;
  std::vector<ChartLine> lines;
  std::optional<std::pair<double, double>> limits;  // lower and upper, when thermo control is on
  bool limitsOnAxis = false;  // the value axis reaches both limit lines (one sensor's chart)
  // The limit lines drawn: those of the one line shown when only one is, else limits.
  std::optional<std::pair<double, double>> ShownLimits() const;
};

// Colours that stay apart for any number of sensors, by their place in the list: twenty
// well-separated hues, then the same hues darker, lighter and so on.
QColor SensorColor(int index);
// The colour of the limit lines.
QColor LimitColor();
// A temperature as the list view shows it, to the tenth, without the unit.
QString CelsiusText(float celsius);

// One labelled mark of an axis, where it stands in the widget.
struct AxisTick {
  int position = 0;  // x of a time tick, y of a value tick
  QString label;
};

class ChartView : public QWidget {
  Q_OBJECT
 public:
  explicit ChartView(QWidget* parent = nullptr);
  void SetData(ChartData data);
  const ChartData& data() const { return data_; }
  // The line drawn on top and thicker while the others fade; -1 for none.
  void SetHighlighted(int line);
  int highlighted() const { return highlighted_; }
  // The temperature range the user zoomed to; none: the visible data decides.
  void ResetValueZoom();

  // Where the lines are drawn, in the widget's coordinates.
  QRect PlotArea() const;
  // Draws the chart without cursor or highlight into painter's device of the widget's size.
  void Paint(QPainter& painter) const;
  // The chart as shown, with the highlight but without the cursor.
  QImage Image() const;
  // The ticks of both axes as Paint draws them.
  std::vector<AxisTick> TimeTicks() const;
  // The time ticks of spans of months: on the first of a month, labelled by its name.
  std::vector<AxisTick> MonthTicks(int most) const;
  std::vector<AxisTick> ValueTicks() const;
  // The readout at x of the plot: the time, then each shown sensor's value there, nearest to
  // y first (so many as a screen holds, then how many more); empty where no shown line has a
  // value.
  QString HoverText(int x, int y) const;
  int64_t TimeAt(int x) const;

 signals:
  // The user asked to see this time (wheel, drag, a drawn rectangle).
  void TimeWindowRequested(int64_t fromMs, int64_t toMs);
  // A double click on the plot: back to the whole span.
  void ResetRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  struct Scale {
    double low = 0;
    double high = 1;
    double step = 1;
    int ticks = 1;  // intervals between low and high
  };
  struct Layout {
    Scale scale;
    int leftMargin = 0;
    QRect plot;
  };
  void Relayout();
  Scale FittedScale() const;
  double ValueAt(int y) const;
  void PaintTimeAxis(QPainter& painter) const;
  void PaintValueAxis(QPainter& painter) const;
  void PaintLimits(QPainter& painter, const std::optional<std::pair<double, double>>& limits) const;
  // With band, the range of the readings behind the line.
  void PaintLine(QPainter& painter, const ChartLine& line, int width, bool band) const;
  void PaintBand(QPainter& painter, const ChartLine& line) const;
  void PaintOverlay(QPainter& painter, bool withCursor) const;
  void ShowHover(const QPoint& at);
  void ZoomValues(double factor, int y);

  ChartData data_;
  Layout layout_;
  std::optional<std::pair<double, double>> valueZoom_;
  int highlighted_ = -1;
  // The chart without cursor or highlight, drawn once per change of data or size: the mouse
  // only repaints what moves over it.
  QImage cache_;
  std::optional<int> cursorX_;
  // A press on the plot: where, and the window then; a shift-press draws a rectangle.
  std::optional<QPoint> pressedAt_;
  int64_t pressedFromMs_ = 0;
  int64_t pressedToMs_ = 0;
  bool rectangle_ = false;
  QPoint dragAt_;
};
