#pragma once
// The temperature chart itself, drawn with QPainter: local time across, °C up, one line per
// sensor broken where there was no reading, the limits of thermo control as dashed lines.
#include <QColor>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "monitor/history.h"

struct ChartLine {
  QString name;
  QColor color;
  std::vector<HistoryPoint> points;  // in time order; a NaN mean breaks the line
};

struct ChartData {
  int64_t fromMs = 0;
  int64_t toMs = 0;
  std::vector<ChartLine> lines;
  std::optional<std::pair<double, double>> limits;  // lower and upper, when thermo control is on
};

// Distinct colours for the sensors by their place in the list: ten of a qualitative palette
// first, then hues spread by the golden angle.
QColor SensorColor(int index);
// The colour of the limit lines.
QColor LimitColor();

class ChartView : public QWidget {
  Q_OBJECT
 public:
  explicit ChartView(QWidget* parent = nullptr);
  void SetData(ChartData data);
  const ChartData& data() const { return data_; }
  // Where the lines are drawn, in the widget's coordinates.
  QRect PlotArea() const;
  // Draws everything into painter's device of the widget's size.
  void Paint(QPainter& painter) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Scale {
    double low = 0;
    double high = 1;
    double step = 1;
  };
  Scale ValueScale() const;
  void PaintTimeAxis(QPainter& painter, const QRect& plot) const;
  void PaintValueAxis(QPainter& painter, const QRect& plot, const Scale& scale) const;
  void PaintLimits(QPainter& painter, const QRect& plot, const Scale& scale) const;
  void PaintLine(QPainter& painter, const QRect& plot, const Scale& scale,
                 const ChartLine& line) const;

  ChartData data_;
};
