#include "ui/chart_window.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "monitor/monitor.h"

namespace {

constexpr int64_t HourMs = 3600 * 1000;
constexpr int LegendWidth = 240;

// Readings further apart than two intervals and the time of a pass (10 s is a pass of
// hundreds of sensors) are a gap.
int64_t MaxStepMs(const Settings& settings) {
  const int64_t interval = std::max<int64_t>(1, settings.interval.load(std::memory_order_relaxed));
  return (2 * interval + 10) * 1000;
}

QString ValueText(const std::optional<HistorySample>& latest) {
  if (!latest || std::isnan(latest->celsius)) return QString::fromUtf8("нет данных");
  return QString::fromStdString(TemperatureText(latest->celsius) + " °C");
}

QIcon Swatch(const QColor& color) {
  QPixmap pixmap(12, 12);
  pixmap.fill(color);
  return QIcon(pixmap);
}

}  // namespace

ChartWindow::ChartWindow(const ChartSources& sources, std::optional<RomCode> only)
    : QWidget(nullptr, Qt::Window), sources_(sources), only_(only) {
  setAttribute(Qt::WA_DeleteOnClose);
  span_ = new QComboBox(this);
  for (int hours : {1, 6, 24}) span_->addItem(QString::fromUtf8("%1 ч").arg(hours), hours);
  view_ = new ChartView(this);
  legend_ = new QListWidget(this);
  legend_->setFixedWidth(LegendWidth);
  legend_->setSelectionMode(QAbstractItemView::NoSelection);

  auto* controls = new QHBoxLayout;
  controls->addWidget(new QLabel(QString::fromUtf8("Период:"), this));
  controls->addWidget(span_);
  controls->addStretch(1);
  auto* body = new QHBoxLayout;
  body->addWidget(view_, 1);
  body->addWidget(legend_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(controls);
  layout->addLayout(body, 1);
  resize(960, 520);

  // The lines are first built when the window is shown, at its real width.
  span_->setCurrentIndex(span_->findData(24));
  connect(span_, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
}

void ChartWindow::SetSpanHours(int hours) {
  {
    const QSignalBlocker quiet(span_);  // one rebuild, whether the index changes or not
    span_->setCurrentIndex(std::max(0, span_->findData(hours)));
  }
  Refresh();
}

int64_t ChartWindow::SpanMs() const {
  return span_->currentData().toInt() * HourMs;
}

void ChartWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // One point per pixel of the plot's width; its height is taken at painting.
  if (event->oldSize().width() != event->size().width()) Refresh();
}

// The line of the sensor at index of the list, coloured by that place.
ChartLine ChartWindow::LineOf(int index, int64_t fromMs, int64_t toMs, int64_t binMs) const {
  const SensorRecord& record = sources_.sensors[index];
  return {QString::fromStdString(record.cells[ColName].text), SensorColor(index),
          sources_.history.Series(record.rom, fromMs, toMs, binMs, MaxStepMs(sources_.settings))};
}

void ChartWindow::Refresh() {
  ChartData data;
  data.toMs = sources_.now();
  data.fromMs = data.toMs - SpanMs();
  const int64_t binMs = SpanMs() / std::max(1, view_->PlotArea().width());
  for (int i = 0; i < static_cast<int>(sources_.sensors.size()); ++i) {
    if (!only_ || sources_.sensors[i].rom == *only_)
      data.lines.push_back(LineOf(i, data.fromMs, data.toMs, binMs));
  }
  data.limits = ChartLimits(sources_.sensors, only_, sources_.settings);
  const QString subject = !only_               ? QString::fromUtf8("все датчики")
                          : data.lines.empty() ? QString::fromStdString(RomText(*only_))
                                               : data.lines.front().name;
  setWindowTitle(QString::fromUtf8("График — ") + subject);
  view_->SetData(std::move(data));
  UpdateLegend();
}

// One entry per line: its colour, its name and the latest value of the history.
void ChartWindow::UpdateLegend() {
  const std::vector<ChartLine>& lines = view_->data().lines;
  while (legend_->count() > static_cast<int>(lines.size())) delete legend_->takeItem(0);
  while (legend_->count() < static_cast<int>(lines.size())) legend_->addItem(QString());
  int row = 0;
  for (int i = 0; i < static_cast<int>(sources_.sensors.size()); ++i) {
    const SensorRecord& record = sources_.sensors[i];
    if (only_ && record.rom != *only_) continue;
    QListWidgetItem* item = legend_->item(row);
    const QString text =
        lines[row].name + QString::fromUtf8(" — ") + ValueText(sources_.history.Latest(record.rom));
    if (item->text() != text) item->setText(text);
    if (item->data(Qt::UserRole).value<QColor>() != lines[row].color) {
      item->setIcon(Swatch(lines[row].color));
      item->setData(Qt::UserRole, lines[row].color);
    }
    ++row;
  }
}

ChartWindows::~ChartWindows() {
  for (const QPointer<ChartWindow>& window : windows_) delete window.data();
}

ChartWindow* ChartWindows::Open(std::optional<RomCode> only) {
  std::erase_if(windows_, [](const QPointer<ChartWindow>& window) { return window.isNull(); });
  for (const QPointer<ChartWindow>& window : windows_) {
    if (window->only() == only) {
      window->Refresh();
      window->raise();
      window->activateWindow();
      return window.data();
    }
  }
  auto* window = new ChartWindow(sources_, only);
  windows_.emplace_back(window);
  window->show();
  return window;
}

void ChartWindows::RefreshAll() {
  for (ChartWindow* window : open()) window->Refresh();
}

std::vector<ChartWindow*> ChartWindows::open() const {
  std::vector<ChartWindow*> shown;
  for (const QPointer<ChartWindow>& window : windows_) {
    if (!window.isNull()) shown.push_back(window.data());
  }
  return shown;
}
