#include "ui/chart_view.h"

#include <QDateTime>
#include <QPainter>
#include <QPolygon>
#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr int LeftMargin = 48;
constexpr int RightMargin = 12;
constexpr int TopMargin = 26;
constexpr int BottomMargin = 24;
constexpr int64_t MinuteMs = 60 * 1000;

double ToX(const QRect& plot, const ChartData& data, int64_t timeMs) {
  const double span = static_cast<double>(std::max<int64_t>(1, data.toMs - data.fromMs));
  return plot.left() + (timeMs - data.fromMs) / span * plot.width();
}

template <typename Scale>
double ToY(const QRect& plot, const Scale& scale, double celsius) {
  return plot.bottom() - (celsius - scale.low) / (scale.high - scale.low) * plot.height();
}

// A step of 1, 2 or 5 times a power of ten that gives at most eight ticks over range.
double NiceStep(double range) {
  const double rough = range / 8;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= rough) return factor * power;
  }
  return 10 * power;
}

// Ticks of the time axis at whole local times: every 10 minutes over an hour, every hour
// over six, every three hours over a day.
int64_t TimeStepMs(int64_t spanMs) {
  if (spanMs <= 2 * 60 * MinuteMs) return 10 * MinuteMs;
  if (spanMs <= 12 * 60 * MinuteMs) return 60 * MinuteMs;
  return 180 * MinuteMs;
}

}  // namespace

QColor SensorColor(int index) {
  static const std::array<QColor, 10> Palette{
      QColor(31, 119, 180), QColor(255, 127, 14),  QColor(44, 160, 44),   QColor(148, 103, 189),
      QColor(140, 86, 75),  QColor(227, 119, 194), QColor(127, 127, 127), QColor(188, 189, 34),
      QColor(23, 190, 207), QColor(0, 0, 0)};
  if (index < static_cast<int>(Palette.size())) return Palette[index];
  const int hue = static_cast<int>(std::fmod(index * 137.508, 360.0));
  return QColor::fromHsv(hue, 200 + index % 3 * 25, 150 + index % 4 * 25);
}

QColor LimitColor() {
  return QColor(214, 39, 40);
}

ChartView::ChartView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(320, 200);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ChartView::SetData(ChartData data) {
  data_ = std::move(data);
  update();
}

QRect ChartView::PlotArea() const {
  return QRect(LeftMargin, TopMargin, std::max(1, width() - LeftMargin - RightMargin),
               std::max(1, height() - TopMargin - BottomMargin));
}

void ChartView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Paint(painter);
}

void ChartView::Paint(QPainter& painter) const {
  painter.fillRect(rect(), palette().base());
  const QRect plot = PlotArea();
  const Scale scale = ValueScale();
  painter.setFont(font());
  PaintValueAxis(painter, plot, scale);
  PaintTimeAxis(painter, plot);
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(plot.adjusted(0, 0, -1, -1));
  painter.save();
  painter.setClipRect(plot);
  for (const ChartLine& line : data_.lines) PaintLine(painter, plot, scale, line);
  PaintLimits(painter, plot, scale);
  painter.restore();
}

// The readings and the limits fit with a degree to spare, on whole ticks.
ChartView::Scale ChartView::ValueScale() const {
  double low = INFINITY, high = -INFINITY;
  for (const ChartLine& line : data_.lines) {
    for (const HistoryPoint& point : line.points) {
      if (std::isnan(point.mean)) continue;
      low = std::min<double>(low, point.min);
      high = std::max<double>(high, point.max);
    }
  }
  if (data_.limits) {
    low = std::min<double>(low, data_.limits->first);
    high = std::max<double>(high, data_.limits->second);
  }
  if (low > high) {
    low = 0;
    high = 30;
  }
  low -= 1;
  high += 1;
  const double step = NiceStep(high - low);
  return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

void ChartView::PaintValueAxis(QPainter& painter, const QRect& plot, const Scale& scale) const {
  const QColor grid = palette().color(QPalette::Midlight);
  for (double value = scale.low; value <= scale.high + scale.step / 2; value += scale.step) {
    const int y = static_cast<int>(std::lround(ToY(plot, scale, value)));
    painter.setPen(grid);
    painter.drawLine(plot.left(), y, plot.right(), y);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(0, y - 8, LeftMargin - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(value, 'f', scale.step < 1 ? 1 : 0));
  }
  painter.drawText(QRect(0, 0, LeftMargin - 6, TopMargin - 10), Qt::AlignRight | Qt::AlignVCenter,
                   QString::fromUtf8("°C"));
}

void ChartView::PaintTimeAxis(QPainter& painter, const QRect& plot) const {
  const int64_t step = TimeStepMs(data_.toMs - data_.fromMs);
  // Whole local times: the offset from UTC of the chart's end holds over its span but for a
  // change of daylight saving time.
  const int64_t offset = QDateTime::fromMSecsSinceEpoch(data_.toMs).offsetFromUtc() * int64_t{1000};
  const int64_t first = ((data_.fromMs + offset) / step + 1) * step - offset;
  const QColor grid = palette().color(QPalette::Midlight);
  for (int64_t tick = first; tick <= data_.toMs; tick += step) {
    const int x = static_cast<int>(std::lround(ToX(plot, data_, tick)));
    painter.setPen(grid);
    painter.drawLine(x, plot.top(), x, plot.bottom());
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(x - 30, plot.bottom() + 4, 60, BottomMargin - 4), Qt::AlignCenter,
                     QDateTime::fromMSecsSinceEpoch(tick).toString("HH:mm"));
  }
}

void ChartView::PaintLimits(QPainter& painter, const QRect& plot, const Scale& scale) const {
  if (!data_.limits) return;
  painter.setPen(QPen(LimitColor(), 1, Qt::DashLine));
  for (double limit : {data_.limits->first, data_.limits->second}) {
    const double y = std::round(ToY(plot, scale, limit));
    painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
  }
}

// A polyline per stretch without a gap; a stretch of one point is a dot. The latest point is
// marked with a larger dot.
void ChartView::PaintLine(QPainter& painter, const QRect& plot, const Scale& scale,
                          const ChartLine& line) const {
  painter.setPen(QPen(line.color, data_.lines.size() > 10 ? 1 : 2));
  painter.setBrush(line.color);
  // Whole pixels: the raster engine draws integer polylines without antialiasing fastest.
  QPolygon stretch;
  stretch.reserve(static_cast<int>(line.points.size()));
  const auto drawStretch = [&] {
    if (stretch.size() == 1) painter.drawEllipse(stretch.front(), 1, 1);
    if (stretch.size() > 1) painter.drawPolyline(stretch);
    stretch.clear();
  };
  for (const HistoryPoint& point : line.points) {
    if (std::isnan(point.mean)) {
      drawStretch();
      continue;
    }
    stretch << QPoint(qRound(ToX(plot, data_, point.timeMs)), qRound(ToY(plot, scale, point.mean)));
  }
  const bool endsWithReading = !stretch.isEmpty();
  const QPoint latest = endsWithReading ? stretch.back() : QPoint();
  drawStretch();
  if (endsWithReading) painter.drawEllipse(latest, 3, 3);
}
