#include "ui/chart_view.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <cmath>

#include "monitor/monitor.h"

namespace {

constexpr int MinLeftMargin = 40;
constexpr int RightMargin = 12;
constexpr int TopMargin = 26;
constexpr int BottomMargin = 24;
constexpr int64_t SecondMs = 1000;
constexpr int64_t MinuteMs = 60 * SecondMs;
constexpr int64_t HourMs = 60 * MinuteMs;
constexpr int64_t DayMs = 24 * HourMs;
// Far outside any plot, yet small enough for the rasterizer's fixed-point coordinates: a
// point of an absurd value is drawn there, its segment leaving the plot at the right angle
// to within a fraction of a pixel.
constexpr double CoordinateLimit = 20000;
// The cursor reads a dot or a line's end this many pixels away.
constexpr int HoverSlackPx = 3;
constexpr int DragThresholdPx = 4;
constexpr double WheelZoom = 0.8;  // the time (or value) range shown after one wheel step
constexpr int MaxValueTicks = 8;
constexpr int BandAlpha = 60;  // of the line's colour, for the range of its readings
constexpr size_t ManyLines = 10;
// The readout names this many sensors at most, the nearest; a screen holds no more lines.
constexpr size_t MaxReadoutLines = 25;

int ToPixel(double coordinate) {
  if (std::isnan(coordinate)) return 0;
  return static_cast<int>(std::lround(std::clamp(coordinate, -CoordinateLimit, CoordinateLimit)));
}

// A step of 1, 2 or 5 times a power of ten that gives at most MaxValueTicks ticks over range.
double NiceStep(double range) {
  const double rough = range / MaxValueTicks;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= rough) return factor * power;
  }
  return 10 * power;
}

// Enough digits to tell ticks step apart, in plain notation for temperatures and in
// scientific notation for the absurd values a broken sensor may have logged.
QString ValueLabel(double value, double step, double magnitude) {
  if (magnitude < 1e6) return QString::number(value, 'f', step >= 1 ? 0 : step >= 0.1 ? 1 : 2);
  const int digits =
      static_cast<int>(std::floor(std::log10(magnitude)) - std::floor(std::log10(step)));
  return QString::number(value, 'g', std::clamp(digits + 1, 1, 17));
}

struct TimeStep {
  int64_t ms;
  const char* format;
};
// The ticks of the time axis fall on whole local times of the first of these steps whose
// labels have room.
constexpr std::array<TimeStep, 18> TimeSteps{{
    {10 * SecondMs, "HH:mm:ss"},
    {15 * SecondMs, "HH:mm:ss"},
    {30 * SecondMs, "HH:mm:ss"},
    {MinuteMs, "HH:mm"},
    {2 * MinuteMs, "HH:mm"},
    {5 * MinuteMs, "HH:mm"},
    {10 * MinuteMs, "HH:mm"},
    {15 * MinuteMs, "HH:mm"},
    {30 * MinuteMs, "HH:mm"},
    {HourMs, "HH:mm"},
    {2 * HourMs, "HH:mm"},
    {3 * HourMs, "HH:mm"},
    {6 * HourMs, "HH:mm"},
    {12 * HourMs, "dd.MM HH:mm"},
    {DayMs, "dd.MM"},
    {2 * DayMs, "dd.MM"},
    {7 * DayMs, "dd.MM"},
    {14 * DayMs, "dd.MM"},
}};
// Beyond those, ticks on the first of every so many months, named by the month.
constexpr std::array<int, 5> MonthSteps{1, 2, 3, 6, 12};

// "сент. 26": the month's short name and the year's last two digits.
QString MonthLabel(const QDate& date) {
  static const QLocale russian(QLocale::Russian, QLocale::Russia);
  return russian.standaloneMonthName(date.month(), QLocale::ShortFormat) + ' ' +
         QString::number(date.year() % 100).rightJustified(2, '0');
}

bool Finite(const HistoryPoint& point) {
  return std::isfinite(point.mean);
}

// The point of line that the cursor at timeMs reads: on a stretch of line the nearer of the
// points around it, off one (in a gap, past an end) only a point within slackMs.
const HistoryPoint* PointAt(const ChartLine& line, int64_t timeMs, int64_t slackMs) {
  const std::vector<HistoryPoint>& points = line.points;
  const auto after =
      std::lower_bound(points.begin(), points.end(), timeMs,
                       [](const HistoryPoint& point, int64_t time) { return point.timeMs < time; });
  const HistoryPoint* next = after != points.end() && Finite(*after) ? &*after : nullptr;
  const HistoryPoint* previous =
      after != points.begin() && Finite(*std::prev(after)) ? &*std::prev(after) : nullptr;
  if (next && previous) return timeMs - previous->timeMs <= next->timeMs - timeMs ? previous : next;
  for (const HistoryPoint* point : {previous, next}) {
    if (point && std::abs(point->timeMs - timeMs) <= slackMs) return point;
  }
  return nullptr;
}

}  // namespace

std::optional<std::pair<double, double>> ChartData::ShownLimits() const {
  const ChartLine* alone = nullptr;
  for (const ChartLine& line : lines) {
    if (!line.shown) continue;
    if (alone != nullptr) return limits;
    alone = &line;
  }
  return alone != nullptr ? alone->limits : limits;
}

QString CelsiusText(float celsius) {
  return QString::fromStdString(TemperatureText(celsius));
}

QColor SensorColor(int index) {
  // Hues that stay apart on a white background, none the red of the limits, then the same
  // in four more shades.
  static const std::array<QColor, 20> Hues{
      QColor(31, 119, 180),  QColor(255, 127, 14),  QColor(44, 160, 44),   QColor(148, 103, 189),
      QColor(140, 86, 75),   QColor(227, 119, 194), QColor(64, 64, 64),    QColor(188, 189, 34),
      QColor(23, 190, 207),  QColor(0, 0, 128),     QColor(128, 0, 0),     QColor(0, 128, 128),
      QColor(128, 128, 0),   QColor(255, 215, 0),   QColor(70, 240, 140),  QColor(240, 50, 230),
      QColor(230, 160, 120), QColor(0, 90, 50),     QColor(100, 100, 255), QColor(150, 150, 150)};
  const QColor base = Hues[static_cast<size_t>(index) % Hues.size()];
  switch (index / static_cast<int>(Hues.size()) % 5) {
    case 0:
      return base;
    case 1:
      return base.darker(160);
    case 2:
      return base.lighter(140);
    case 3:
      return base.darker(250);
    default:
      return QColor::fromHsv(base.hsvHue(), std::max(80, base.hsvSaturation() / 2),
                             std::min(255, base.value() + 40));
  }
}

QColor LimitColor() {
  return QColor(214, 39, 40);
}

ChartView::ChartView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(320, 200);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  Relayout();
}

void ChartView::SetData(ChartData data) {
  data_ = std::move(data);
  if (highlighted_ >= static_cast<int>(data_.lines.size())) highlighted_ = -1;
  Relayout();
}

void ChartView::SetHighlighted(int line) {
  if (line == highlighted_) return;
  highlighted_ = line;
  update();
}

void ChartView::ResetValueZoom() {
  valueZoom_.reset();
  Relayout();
}

QRect ChartView::PlotArea() const {
  return layout_.plot;
}

int64_t ChartView::TimeAt(int x) const {
  const QRect& plot = layout_.plot;
  const double share = static_cast<double>(x - plot.left()) / plot.width();
  return data_.fromMs + static_cast<int64_t>(std::llround(share * (data_.toMs - data_.fromMs)));
}

double ChartView::ValueAt(int y) const {
  const QRect& plot = layout_.plot;
  const Scale& scale = layout_.scale;
  return scale.low +
         static_cast<double>(plot.bottom() - y) / plot.height() * (scale.high - scale.low);
}

// The scale, the width of its labels and the plot that is left.
void ChartView::Relayout() {
  layout_.scale = FittedScale();
  int widest = 0;  // the labels' texts do not depend on where the plot is
  for (const AxisTick& tick : ValueTicks())
    widest = std::max(widest, fontMetrics().horizontalAdvance(tick.label));
  layout_.leftMargin = std::clamp(widest + 10, MinLeftMargin, std::max(MinLeftMargin, width() / 3));
  layout_.plot =
      QRect(layout_.leftMargin, TopMargin, std::max(1, width() - layout_.leftMargin - RightMargin),
            std::max(1, height() - TopMargin - BottomMargin));
  cache_ = QImage();
  update();
}

// The shown lines' readings with a small margin on whole ticks, or the range the user zoomed
// to. Whatever the values, the range is wide enough for distinct ticks and the count of
// ticks is bounded.
ChartView::Scale ChartView::FittedScale() const {
  double low = INFINITY, high = -INFINITY;
  for (const ChartLine& line : data_.lines) {
    if (!line.shown) continue;
    for (const HistoryPoint& point : line.points) {
      if (!Finite(point) || point.timeMs < data_.fromMs || point.timeMs > data_.toMs) continue;
      low = std::min<double>(low, std::isfinite(point.min) ? point.min : point.mean);
      high = std::max<double>(high, std::isfinite(point.max) ? point.max : point.mean);
    }
  }
  const bool zoomed = valueZoom_.has_value();
  if (zoomed) std::tie(low, high) = *valueZoom_;
  // In one sensor's chart both limit lines stand on the axis, however far the readings are
  // from one of them; without readings the limits give the range.
  if (const auto limits = data_.ShownLimits();
      limits && (data_.limitsOnAxis || low > high) && !zoomed) {
    low = std::min(low, limits->first);
    high = std::max(high, limits->second);
  }
  if (low > high) std::tie(low, high) = std::pair(0.0, 30.0);
  const double magnitude = std::max(std::abs(low), std::abs(high));
  // A tenth of a degree at least, and far more than the spacing of doubles there.
  const double minRange = std::max(0.2, magnitude * 1e-9);
  if (high - low < minRange) {
    const double middle = low / 2 + high / 2;
    low = middle - minRange / 2;
    high = middle + minRange / 2;
  }
  if (!zoomed) {
    const double margin = (high - low) * 0.05;
    low -= margin;
    high += margin;
  }
  const double step = NiceStep(high - low);
  if (!zoomed) {
    low = std::floor(low / step) * step;
    high = std::ceil(high / step) * step;
  }
  const double first = std::ceil(low / step) * step;
  const int ticks = static_cast<int>(
      std::clamp(std::floor((high - first) / step), 0.0, static_cast<double>(2 * MaxValueTicks)));
  return {low, high, step, ticks};
}

std::vector<AxisTick> ChartView::ValueTicks() const {
  const Scale& scale = layout_.scale;
  const QRect& plot = layout_.plot;
  const double magnitude = std::max(std::abs(scale.low), std::abs(scale.high));
  const double first = std::ceil(scale.low / scale.step) * scale.step;
  std::vector<AxisTick> ticks;
  for (int i = 0; i <= scale.ticks; ++i) {
    double value = first + i * scale.step;
    if (std::abs(value) < scale.step * 1e-6) value = 0;  // no "-0.0"
    const double y = plot.bottom() - (value - scale.low) / (scale.high - scale.low) * plot.height();
    ticks.push_back({ToPixel(y), ValueLabel(value, scale.step, magnitude)});
  }
  return ticks;
}

std::vector<AxisTick> ChartView::TimeTicks() const {
  const QRect& plot = layout_.plot;
  const int64_t span = data_.toMs - data_.fromMs;
  if (span <= 0) return {};
  const int room = fontMetrics().horizontalAdvance("00.00 00:00") + 16;
  const int most = std::max(1, plot.width() / room);
  const TimeStep* step = nullptr;
  for (const TimeStep& candidate : TimeSteps) {
    if (span / candidate.ms <= most) {
      step = &candidate;
      break;
    }
  }
  if (step == nullptr) return MonthTicks(most);
  // Whole local times: the offset from UTC of the chart's end holds over its span but for a
  // change of daylight saving time.
  const int64_t offset = QDateTime::fromMSecsSinceEpoch(data_.toMs).offsetFromUtc() * SecondMs;
  const int64_t first = ((data_.fromMs + offset) / step->ms + 1) * step->ms - offset;
  std::vector<AxisTick> ticks;
  const int64_t count = std::min<int64_t>((data_.toMs - first) / step->ms + 1, most + 1);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t tick = first + i * step->ms;
    const double x = plot.left() + static_cast<double>(tick - data_.fromMs) / span * plot.width();
    ticks.push_back({ToPixel(x), QDateTime::fromMSecsSinceEpoch(tick).toString(step->format)});
  }
  return ticks;
}

// On the first of the months, local time, every so many months that the labels have room.
std::vector<AxisTick> ChartView::MonthTicks(int most) const {
  const QRect& plot = layout_.plot;
  const int64_t span = data_.toMs - data_.fromMs;
  constexpr int64_t MonthMs = 30 * DayMs + 10 * HourMs;  // on average
  int months = MonthSteps.back();
  for (int candidate : MonthSteps) {
    if (span / (candidate * MonthMs) <= most) {
      months = candidate;
      break;
    }
  }
  const QDate first = QDateTime::fromMSecsSinceEpoch(data_.fromMs).date();
  // The first month after the start whose number is a multiple of the step (from January).
  QDate month(first.year(), first.month(), 1);
  do {
    month = month.addMonths(1);
  } while ((month.month() - 1) % months != 0);
  std::vector<AxisTick> ticks;
  for (;; month = month.addMonths(months)) {
    const int64_t tick = QDateTime(month, QTime(0, 0)).toMSecsSinceEpoch();
    if (tick > data_.toMs || ticks.size() > static_cast<size_t>(most)) break;
    const double x = plot.left() + static_cast<double>(tick - data_.fromMs) / span * plot.width();
    ticks.push_back({ToPixel(x), MonthLabel(month)});
  }
  return ticks;
}

void ChartView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Relayout();
}

void ChartView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) Relayout();
}

void ChartView::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  if (cache_.isNull()) {
    cache_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    cache_.setDevicePixelRatio(ratio);
    QPainter painter(&cache_);
    Paint(painter);
  }
  QPainter painter(this);
  painter.drawImage(0, 0, cache_);
  PaintOverlay(painter, true);
}

QImage ChartView::Image() const {
  QImage image(size(), QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  Paint(painter);
  PaintOverlay(painter, false);
  return image;
}

void ChartView::Paint(QPainter& painter) const {
  painter.fillRect(rect(), palette().base());
  painter.setFont(font());
  PaintValueAxis(painter);
  PaintTimeAxis(painter);
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(layout_.plot.adjusted(0, 0, -1, -1));
  painter.save();
  painter.setClipRect(layout_.plot);
  // Many lines are drawn thin, and their bands only for the one picked out: a hundred
  // overlapping bands hide each other and cost twenty times the lines.
  const bool many = data_.lines.size() > ManyLines;
  for (const ChartLine& line : data_.lines) {
    if (line.shown) PaintLine(painter, line, many ? 1 : 2, !many);
  }
  PaintLimits(painter, data_.ShownLimits());
  painter.restore();
}

// What moves over the chart: the highlighted line above the others faded, the cursor line,
// the rectangle being drawn.
void ChartView::PaintOverlay(QPainter& painter, bool withCursor) const {
  const QRect& plot = layout_.plot;
  painter.save();
  painter.setClipRect(plot);
  if (highlighted_ >= 0 && data_.lines[highlighted_].shown) {
    QColor veil = palette().color(QPalette::Base);
    veil.setAlpha(190);
    painter.fillRect(plot, veil);
    // The limits the picked-out sensor is judged by, its own where it has them.
    const ChartLine& picked = data_.lines[highlighted_];
    PaintLimits(painter, picked.limits ? picked.limits : data_.ShownLimits());
    PaintLine(painter, data_.lines[highlighted_], 3, true);
  }
  if (cursorX_ && withCursor) {
    painter.setPen(palette().color(QPalette::Text));
    painter.drawLine(*cursorX_, plot.top(), *cursorX_, plot.bottom());
  }
  if (pressedAt_ && rectangle_ && withCursor) {
    QColor fill = palette().color(QPalette::Highlight);
    fill.setAlpha(60);
    painter.setPen(palette().color(QPalette::Highlight));
    painter.setBrush(fill);
    painter.drawRect(QRect(*pressedAt_, dragAt_).normalized());
  }
  painter.restore();
}

void ChartView::PaintValueAxis(QPainter& painter) const {
  const QRect& plot = layout_.plot;
  const QColor grid = palette().color(QPalette::Midlight);
  const int labelHeight = fontMetrics().height();
  for (const AxisTick& tick : ValueTicks()) {
    painter.setPen(grid);
    painter.drawLine(plot.left(), tick.position, plot.right(), tick.position);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(0, tick.position - labelHeight / 2, layout_.leftMargin - 6, labelHeight),
                     Qt::AlignRight | Qt::AlignVCenter, tick.label);
  }
  painter.drawText(QRect(0, 0, layout_.leftMargin - 6, TopMargin - 6),
                   Qt::AlignRight | Qt::AlignVCenter, QString::fromUtf8("°C"));
}

void ChartView::PaintTimeAxis(QPainter& painter) const {
  const QRect& plot = layout_.plot;
  const QColor grid = palette().color(QPalette::Midlight);
  for (const AxisTick& tick : TimeTicks()) {
    painter.setPen(grid);
    painter.drawLine(tick.position, plot.top(), tick.position, plot.bottom());
    painter.setPen(palette().color(QPalette::Text));
    // Centred under its tick, but moved in rather than cut at the widget's edges.
    const int labelWidth = fontMetrics().horizontalAdvance(tick.label) + 4;
    const int left =
        std::clamp(tick.position - labelWidth / 2, 0, std::max(0, width() - labelWidth));
    painter.drawText(QRect(left, plot.bottom() + 4, labelWidth, BottomMargin - 4), Qt::AlignCenter,
                     tick.label);
  }
}

void ChartView::PaintLimits(QPainter& painter,
                            const std::optional<std::pair<double, double>>& limits) const {
  if (!limits) return;
  const QRect& plot = layout_.plot;
  const Scale& scale = layout_.scale;
  painter.setPen(QPen(LimitColor(), 1, Qt::DashLine));
  for (double limit : {limits->first, limits->second}) {
    const int y =
        ToPixel(plot.bottom() - (limit - scale.low) / (scale.high - scale.low) * plot.height());
    painter.drawLine(plot.left(), y, plot.right(), y);
  }
}

// A polyline per stretch without a gap; a stretch of one point is a dot, so that readings
// between gaps show at any width. The latest point is marked with a larger dot.
void ChartView::PaintLine(QPainter& painter, const ChartLine& line, int width, bool band) const {
  const QRect& plot = layout_.plot;
  const Scale& scale = layout_.scale;
  const double xScale =
      static_cast<double>(plot.width()) / std::max<int64_t>(1, data_.toMs - data_.fromMs);
  const double yScale = plot.height() / (scale.high - scale.low);
  if (band) PaintBand(painter, line);
  painter.setPen(QPen(line.color, width));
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
    if (!Finite(point)) {
      drawStretch();
      continue;
    }
    const QPoint at(ToPixel(plot.left() + (point.timeMs - data_.fromMs) * xScale),
                    ToPixel(plot.bottom() - (point.mean - scale.low) * yScale));
    if (stretch.isEmpty() || stretch.back() != at) stretch << at;
  }
  const bool endsWithReading = !stretch.isEmpty();
  const QPoint latest = endsWithReading ? stretch.back() : QPoint();
  drawStretch();
  if (endsWithReading) painter.drawEllipse(latest, 3, 3);
}

// Where a point stands for several readings, their lowest to highest as a pale band behind
// the mean, stretch by stretch: at long spans no extreme is hidden by the averaging.
void ChartView::PaintBand(QPainter& painter, const ChartLine& line) const {
  const QRect& plot = layout_.plot;
  const Scale& scale = layout_.scale;
  const double xScale =
      static_cast<double>(plot.width()) / std::max<int64_t>(1, data_.toMs - data_.fromMs);
  const double yScale = plot.height() / (scale.high - scale.low);
  QColor fill = line.color;
  fill.setAlpha(BandAlpha);
  painter.save();
  painter.setPen(QPen(fill, 1));
  painter.setBrush(fill);
  QPolygon upper, lower;
  bool spread = false;
  const auto drawBand = [&] {
    if (spread && upper.size() == 1) painter.drawLine(upper.front(), lower.front());
    if (spread && upper.size() > 1) {
      for (auto at = lower.crbegin(); at != lower.crend(); ++at) upper << *at;
      painter.drawPolygon(upper);
    }
    upper.clear();
    lower.clear();
    spread = false;
  };
  for (const HistoryPoint& point : line.points) {
    if (!Finite(point) || !std::isfinite(point.min) || !std::isfinite(point.max)) {
      drawBand();
      continue;
    }
    const int x = ToPixel(plot.left() + (point.timeMs - data_.fromMs) * xScale);
    const int top = ToPixel(plot.bottom() - (point.max - scale.low) * yScale);
    const int bottom = ToPixel(plot.bottom() - (point.min - scale.low) * yScale);
    // Points in one column make one: its highest and lowest.
    if (!upper.isEmpty() && upper.back().x() == x) {
      upper.back().setY(std::min(upper.back().y(), top));
      lower.back().setY(std::max(lower.back().y(), bottom));
    } else {
      upper << QPoint(x, top);
      lower << QPoint(x, bottom);
    }
    spread = spread || lower.back().y() - upper.back().y() > 1;
  }
  drawBand();
  painter.restore();
}

QString ChartView::HoverText(int x, int y) const {
  const QRect& plot = layout_.plot;
  if (x < plot.left() || x > plot.right() || data_.toMs <= data_.fromMs) return {};
  const int64_t time = TimeAt(x);
  const int64_t slack = (data_.toMs - data_.fromMs) * HoverSlackPx / plot.width();
  const double cursorValue = ValueAt(y);
  struct Entry {
    double distance;
    QString text;
  };
  std::vector<Entry> entries;
  for (const ChartLine& line : data_.lines) {
    if (!line.shown) continue;
    const HistoryPoint* point = PointAt(line, time, slack);
    if (!point) continue;
    QString text = line.name + ": " + CelsiusText(point->mean) + QString::fromUtf8(" °C");
    if (point->min < point->max)
      text += QString::fromUtf8(" (%1…%2)").arg(CelsiusText(point->min), CelsiusText(point->max));
    entries.push_back({std::abs(point->mean - cursorValue), std::move(text)});
  }
  if (entries.empty()) return {};
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.distance < b.distance; });
  const char* format = data_.toMs - data_.fromMs > DayMs ? "dd.MM.yyyy HH:mm:ss" : "HH:mm:ss";
  QString text = QDateTime::fromMSecsSinceEpoch(time).toString(format);
  for (size_t i = 0; i < std::min(entries.size(), MaxReadoutLines); ++i)
    text += '\n' + entries[i].text;
  if (entries.size() > MaxReadoutLines)
    text += QString::fromUtf8("\n… и ещё %1").arg(entries.size() - MaxReadoutLines);
  return text;
}

void ChartView::ShowHover(const QPoint& at) {
  const QString text = HoverText(at.x(), at.y());
  if (text.isEmpty()) {
    QToolTip::hideText();
    return;
  }
  // Plain text: Qt looks for markup only up to the first line's end, and that is the time.
  QToolTip::showText(mapToGlobal(at + QPoint(16, 16)), text, this);
}

void ChartView::ZoomValues(double factor, int y) {
  const double value = ValueAt(y);
  const Scale& scale = layout_.scale;
  const double low = value - (value - scale.low) * factor;
  const double high = value + (scale.high - value) * factor;
  // Zoomed out no further than any reading a float can hold.
  if (!(high - low < 1e40)) return;
  valueZoom_ = {low, high};
  Relayout();
}

void ChartView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !layout_.plot.contains(event->position().toPoint()))
    return QWidget::mousePressEvent(event);
  pressedAt_ = dragAt_ = event->position().toPoint();
  pressedFromMs_ = data_.fromMs;
  pressedToMs_ = data_.toMs;
  rectangle_ = event->modifiers() & Qt::ShiftModifier;
  QToolTip::hideText();
}

void ChartView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  const QRect& plot = layout_.plot;
  cursorX_.reset();
  if (plot.contains(at) && !pressedAt_) cursorX_ = at.x();
  if (pressedAt_ && rectangle_) {
    dragAt_ = QPoint(std::clamp(at.x(), plot.left(), plot.right()),
                     std::clamp(at.y(), plot.top(), plot.bottom()));
  } else if (pressedAt_) {
    const int64_t span = pressedToMs_ - pressedFromMs_;
    const auto shift = static_cast<int64_t>(
        std::llround(static_cast<double>(at.x() - pressedAt_->x()) * span / plot.width()));
    emit TimeWindowRequested(pressedFromMs_ - shift, pressedToMs_ - shift);
  } else if (cursorX_) {
    ShowHover(at);
  } else {
    QToolTip::hideText();
  }
  update();
}

void ChartView::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressedAt_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const QRect drawn = QRect(*pressedAt_, dragAt_).normalized();
  const bool zoom = rectangle_ && drawn.width() > DragThresholdPx;
  pressedAt_.reset();
  rectangle_ = false;
  if (zoom) {
    if (drawn.height() > DragThresholdPx) {
      valueZoom_ = {ValueAt(drawn.bottom()), ValueAt(drawn.top())};
      Relayout();
    }
    emit TimeWindowRequested(TimeAt(drawn.left()), TimeAt(drawn.right()));
  }
  update();
}

void ChartView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!layout_.plot.contains(event->position().toPoint())) return;
  valueZoom_.reset();
  emit ResetRequested();
  Relayout();
}

void ChartView::wheelEvent(QWheelEvent* event) {
  const QPoint at = event->position().toPoint();
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0 || !layout_.plot.contains(at)) return;
  const double factor = std::pow(WheelZoom, std::clamp(steps, -10.0, 10.0));
  if (event->modifiers() & Qt::ControlModifier) {
    ZoomValues(factor, at.y());
  } else {
    const int64_t time = TimeAt(at.x());
    emit TimeWindowRequested(
        time - static_cast<int64_t>(std::llround((time - data_.fromMs) * factor)),
        time + static_cast<int64_t>(std::llround((data_.toMs - time) * factor)));
  }
  event->accept();
}

void ChartView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  cursorX_.reset();
  update();
}
