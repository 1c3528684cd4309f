#include "ui/chart_window.h"

#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "monitor/monitor.h"
#include "ui/chart_export.h"

namespace {

constexpr int64_t MinuteMs = 60 * 1000;
constexpr int64_t HourMs = 60 * MinuteMs;
constexpr int64_t DayMs = 24 * HourMs;
// The CSV's two forms, in the order of CsvForm's choice: the first for most programs, the
// second for spreadsheets that take a comma for the decimal sign.
constexpr const char* CsvFilters =
    "CSV: «,» и десятичная точка (*.csv);;CSV: «;» и десятичная запятая (*.csv)";
// Zoomed in no further than this: a few readings at the fastest interval.
constexpr int64_t ShortestTimeShownMs = MinuteMs;
// The store is asked again after this, for the minutes written since.
constexpr int64_t StoredAnswerLifeMs = 10 * MinuteMs;

// The store's points as the chart's: at the middle of the time each holds, broken where
// two lie further apart than two and a half bins.
std::vector<HistoryPoint> ChartPoints(const std::vector<StoredPoint>& stored, int64_t binMs) {
  std::vector<HistoryPoint> points;
  points.reserve(stored.size() + 8);
  for (const StoredPoint& point : stored) {
    const int64_t middle = (point.startMs + point.endMs) / 2;
    if (!points.empty() && middle - points.back().timeMs > binMs * 5 / 2)
      points.push_back({points.back().timeMs, NAN, NAN, NAN});
    const ReadingTally& tally = point.tally;
    points.push_back(
        {middle, static_cast<float>(tally.MeanCelsius()), tally.min / 16.0f, tally.max / 16.0f});
  }
  return points;
}

int64_t IntervalMs(const Settings& settings) {
  return std::max<int64_t>(1, settings.interval.load(std::memory_order_relaxed)) * 1000;
}

int64_t MaxStepMs(const Settings& settings) {
  return ReadingGapMs(IntervalMs(settings));
}

QString AgeText(int64_t ageMs) {
  const int64_t seconds = ageMs / 1000;
  if (seconds < 60) return QString::fromUtf8("%1 с назад").arg(seconds);
  if (seconds < 3600) return QString::fromUtf8("%1 мин назад").arg(seconds / 60);
  if (seconds < 86400) return QString::fromUtf8("%1 ч назад").arg(seconds / 3600);
  return QString::fromUtf8("%1 дн назад").arg(seconds / 86400);
}

// The legend's second line: the latest true reading, with its age when it is not fresh, and
// the range of the time shown; "нет данных" when the time shown holds no reading.
QString DetailText(const ChartLine& line, const std::optional<HistorySample>& latest,
                   int64_t fromMs, int64_t toMs, int64_t nowMs, int64_t freshMs) {
  float low = INFINITY, high = -INFINITY;
  for (const HistoryPoint& point : line.points) {
    if (!std::isfinite(point.mean) || point.timeMs < fromMs || point.timeMs > toMs) continue;
    low = std::min(low, point.min);
    high = std::max(high, point.max);
  }
  if (low > high || !latest) return QString::fromUtf8("нет данных");
  QString text = CelsiusText(latest->celsius) + QString::fromUtf8(" °C");
  if (nowMs - latest->timeMs > freshMs) text += ", " + AgeText(nowMs - latest->timeMs);
  return text + QString::fromUtf8("  (%1…%2)").arg(CelsiusText(low), CelsiusText(high));
}

// A limit of thermo control in whole degrees, "24", one of a sensor's own to a tenth, "27.5".
LegendEntry LimitEntry(const char* label, double celsius, const char* toolTip) {
  return {QString::fromUtf8("%1 %2 °C").arg(QString::fromUtf8(label), QString::number(celsius)),
          QString(),
          QString::fromUtf8(toolTip),
          LimitColor(),
          true,
          true};
}

}  // namespace

ChartWindow::ChartWindow(const ChartSources& sources, std::optional<RomCode> only)
    : QWidget(nullptr, Qt::Window), sources_(sources), only_(only) {
  setAttribute(Qt::WA_DeleteOnClose);
  spans_ = {{QString::fromUtf8("1 ч"), HourMs},
            {QString::fromUtf8("6 ч"), 6 * HourMs},
            {QString::fromUtf8("24 ч"), 24 * HourMs}};
  if (sources_.stored) {
    spans_.push_back({QString::fromUtf8("7 дн"), 7 * DayMs});
    spans_.push_back({QString::fromUtf8("30 дн"), 30 * DayMs});
    spans_.push_back({QString::fromUtf8("1 год"), 365 * DayMs});
  }
  span_ = new QComboBox(this);
  for (const ChartSpan& span : spans_) span_->addItem(span.label, QVariant::fromValue(span.ms));
  whole_ = new QPushButton(QString::fromUtf8("Весь период"), this);
  view_ = new ChartView(this);
  legend_ = new ChartLegend(this);
  loading_ = new QLabel(QString::fromUtf8("Загрузка…"), view_);
  loading_->setAlignment(Qt::AlignCenter);
  loading_->hide();
  splitter_ = new QSplitter(this);
  splitter_->addWidget(view_);
  splitter_->addWidget(legend_);
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  splitter_->setChildrenCollapsible(false);

  auto* controls = new QHBoxLayout;
  controls->addWidget(new QLabel(QString::fromUtf8("Период:"), this));
  controls->addWidget(span_);
  controls->addWidget(whole_);
  controls->addStretch(1);
  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText(QString::fromUtf8("Найти датчик"));
  filter_->setClearButtonEnabled(true);
  controls->addWidget(filter_);
  connect(filter_, &QLineEdit::textChanged, this, &ChartWindow::FilterLegend);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(controls);
  layout->addWidget(splitter_, 1);
  resize(960, 520);
  AddActions();

  // The lines are first built when the window is shown, at its real width.
  span_->setCurrentIndex(span_->findData(QVariant::fromValue(spans_[ShortestSpanHoldingAll()].ms)));
  connect(span_, &QComboBox::currentIndexChanged, this, [this] { ShowWholeSpan(); });
  connect(whole_, &QPushButton::clicked, this, &ChartWindow::ShowWholeSpan);
  connect(view_, &ChartView::TimeWindowRequested, this, &ChartWindow::ShowTime);
  connect(view_, &ChartView::ResetRequested, this, &ChartWindow::ShowWholeSpan);
  connect(legend_, &ChartLegend::Toggled, this, &ChartWindow::ToggleLine);
  connect(legend_, &ChartLegend::ShownAlone, this, &ChartWindow::ShowLineAlone);
  connect(legend_, &ChartLegend::Hovered, this, [this](int line) {
    const std::vector<ChartLine>& lines = view_->data().lines;
    view_->SetHighlighted(line >= 0 && lines[line].shown ? line : -1);
  });
  // A legend dragged wider stays so; the chart's points follow the width it leaves.
  connect(splitter_, &QSplitter::splitterMoved, this, [this] {
    legendDragged_ = true;
    Refresh();
  });
}

void ChartWindow::AddActions() {
  const auto add = [this](const char* text, const QKeySequence& keys, auto slot) {
    auto* action = new QAction(QString::fromUtf8(text), this);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, slot);
    view_->addAction(action);
    actions_.push_back(action);
  };
  add("Сохранить изображение…", QKeySequence::Save, [this] {
    AskAndSave(QString::fromUtf8("Сохранить изображение"), "PNG (*.png)", ".png",
               [this](const QString& path, int) { SaveImageTo(path); });
  });
  add("Экспорт в CSV…", QKeySequence(Qt::CTRL | Qt::Key_E), [this] {
    AskAndSave(QString::fromUtf8("Экспорт в CSV"), QString::fromUtf8(CsvFilters), ".csv",
               [this](const QString& path, int form) {
                 ExportCsvTo(path, false, form == 1 ? SemicolonCsv : CommaCsv);
               });
  });
  add("Копировать", QKeySequence::Copy,
      [this] { QGuiApplication::clipboard()->setImage(Image()); });
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  view_->addAction(separator);
  add("Весь период", QKeySequence(Qt::CTRL | Qt::Key_0), [this] { ShowWholeSpan(); });
  view_->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void ChartWindow::AskAndSave(const QString& title, const QString& filters, const QString& suffix,
                             const std::function<void(const QString&, int)>& save) {
  const QString name = QString::fromUtf8("График ") +
                       QDateTime::fromMSecsSinceEpoch(sources_.now()).toString("yyyy-MM-dd HH-mm") +
                       suffix;
  QString chosen;
  const QString path =
      QFileDialog::getSaveFileName(this, title, QDir::home().filePath(name), filters, &chosen);
  if (!path.isEmpty())
    save(path, std::max(0, static_cast<int>(filters.split(";;").indexOf(chosen))));
}

QImage ChartWindow::Image() const {
  return view_->Image();
}

std::vector<CsvSensor> ChartWindow::ShownSensors() const {
  std::vector<CsvSensor> sensors;
  for (const ChartLine& line : view_->data().lines) {
    if (line.shown) sensors.push_back({line.rom, line.name});
  }
  return sensors;
}

// Where the chart draws the readings themselves, so does the CSV.
QByteArray ChartWindow::Csv(CsvForm form) const {
  const auto [fromMs, toMs] = TimeShown();
  return ChartCsv(sources_.history, ShownSensors(), fromMs, toMs, form,
                  BinMs(fromMs, toMs) < SensorHistory::BucketMs);
}

void ChartWindow::SaveImageTo(const QString& path, bool quiet) {
  // The image is shared with the pool's thread, which encodes it.
  Write(
      path,
      [image = ImageWithLegend()] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
      },
      quiet);
}

// Beyond the history's day the rows come from the store; while its answer is on its way the
// window may close, and then nothing is written. A store that cannot be asked leaves what
// the chart then shows: the history's day.
void ChartWindow::ExportCsvTo(const QString& path, bool quiet, CsvForm form) {
  if (FromStore()) {
    const auto [shownFromMs, toMs] = TimeShown();
    const int64_t binMs = StoredCsvBinMs(toMs - shownFromMs);
    const int64_t fromMs = shownFromMs / binMs * binMs;
    QPointer<ChartWindow> self(this);
    const bool asked =
        sources_.stored(fromMs, toMs, binMs,
                        [self, path, quiet, form, fromMs, toMs, binMs,
                         sensors = ShownSensors()](std::vector<StoredSeries> series) {
                          if (!self) return;
                          // The history is the GUI thread's: its part is taken here, the text made
                          // on the pool's.
                          self->Write(
                              path,
                              [form, columns = StoredCsvColumns(series, self->sources_.history,
                                                                sensors, fromMs, toMs, binMs)] {
                                return CsvOfColumns(columns, form);
                              },
                              quiet);
                        });
    if (asked) return;
  }
  Write(
      path, [csv = Csv(form)] { return csv; }, quiet);
}

void ChartWindow::Write(const QString& path, std::function<QByteArray()> produce, bool quiet) {
  WriteFileInBackground(path, std::move(produce), this, [this, path, quiet](const QString& error) {
    if (!error.isEmpty() && !quiet) {
      auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8("Файл не сохранён"),
                                  QString::fromUtf8("Не удалось записать %1: %2").arg(path, error),
                                  QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }
    emit finished(error);
  });
}

void ChartWindow::SetSpanHours(int hours) {
  {
    const QSignalBlocker quiet(span_);  // one rebuild, whether the index changes or not
    span_->setCurrentIndex(std::max(0, span_->findData(QVariant::fromValue(hours * HourMs))));
  }
  ShowWholeSpan();
}

int ChartWindow::SpanHours() const {
  return static_cast<int>(SpanMs() / HourMs);
}

int64_t ChartWindow::SpanMs() const {
  return span_->currentData().toLongLong();
}

std::pair<int64_t, int64_t> ChartWindow::TimeShown() const {
  const int64_t now = sources_.now();
  if (zoom_ && zoom_->live) return {now - (zoom_->toMs - zoom_->fromMs), now};
  if (zoom_) return {zoom_->fromMs, zoom_->toMs};
  return {now - SpanMs(), now};
}

void ChartWindow::ShowTime(int64_t fromMs, int64_t toMs) {
  const int64_t now = sources_.now();
  const int64_t spanMs = SpanMs();
  const int64_t width = std::clamp(toMs - fromMs, ShortestTimeShownMs, spanMs);
  fromMs = std::clamp(fromMs, now - spanMs, now - width);
  if (width >= spanMs) {
    zoom_.reset();
  } else {
    zoom_ = Zoom{fromMs, fromMs + width, fromMs + width >= now};
  }
  Refresh();
}

void ChartWindow::ShowWholeSpan() {
  zoom_.reset();
  view_->ResetValueZoom();
  Refresh();
}

// The first span that reaches back to the oldest minute of the sensors shown; the shortest
// when there is nothing yet.
int ChartWindow::ShortestSpanHoldingAll() const {
  std::optional<int64_t> oldest;
  for (int index : SensorIndexes()) {
    const SensorHistory::Extent extent = sources_.history.ExtentOf(sources_.sensors[index].rom);
    if (extent.minutes > 0) oldest = std::min(oldest.value_or(extent.oldestMs), extent.oldestMs);
  }
  if (!oldest) return 0;
  const int64_t age = sources_.now() - *oldest;
  for (int i = 0; i < static_cast<int>(spans_.size()); ++i) {
    if (age <= spans_[i].ms + SensorHistory::BucketMs) return i;
  }
  return static_cast<int>(spans_.size()) - 1;
}

void ChartWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  loading_->setGeometry(view_->PlotArea());
  if (!legendDragged_) FitLegend();
  // One point per pixel of the plot's width; its height is taken at painting.
  if (event->oldSize().width() != event->size().width()) Refresh();
}

void ChartWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!legendDragged_) FitLegend();
}

// The legend as wide as its widest entries yet, up to a third of the window: an age that
// gets shorter ("10 с назад", "9 с назад") leaves the plot's edge where it was.
void ChartWindow::FitLegend() {
  const int total = splitter_->width() - splitter_->handleWidth();
  legendWidth_ = std::max(legendWidth_, legend_->ContentWidth());
  const int legend = std::min(legendWidth_, width() / 3);
  if (legend == legend_->width()) return;
  const QSignalBlocker quiet(splitter_);
  splitter_->setSizes({total - legend, legend});
}

std::vector<int> ChartWindow::SensorIndexes() const {
  std::vector<int> indexes;
  for (int i = 0; i < static_cast<int>(sources_.sensors.size()); ++i) {
    if (!only_ || sources_.sensors[i].rom == *only_) indexes.push_back(i);
  }
  return indexes;
}

// The line of the sensor at index of the list, coloured by that place.
ChartLine ChartWindow::LineOf(int index, int64_t fromMs, int64_t toMs, int64_t binMs) const {
  const SensorRecord& record = sources_.sensors[index];
  QString name = QString::fromStdString(record.cells[ColName].text);
  if (name.isEmpty()) name = QString::fromStdString(RomText(record.rom));
  // The points a step beyond either end too, so that the line runs to the plot's edges.
  const int64_t margin = std::max(binMs, MaxStepMs(sources_.settings));
  ChartLine line{record.rom, name, SensorColor(index), !hidden_.contains(record.rom),
                 sources_.history.Series(record.rom, fromMs - margin, toMs + margin, binMs,
                                         MaxStepMs(sources_.settings))};
  if (const std::optional<EffectiveLimits> limits = LimitsOf(record, sources_.settings))
    line.limits = std::pair{limits->Low(), limits->High()};
  return line;
}

std::vector<HistoryPoint> ChartWindow::StoredLine(const RomCode& rom, int64_t fromMs, int64_t toMs,
                                                  int64_t binMs) const {
  std::vector<HistoryPoint> points;
  int64_t storedToMs = fromMs;
  if (stored_) {
    const auto found = stored_->lines.find(rom);
    if (found != stored_->lines.end()) {
      for (const HistoryPoint& point : found->second) {
        if (point.timeMs < fromMs || point.timeMs > toMs) continue;
        points.push_back(point);
        storedToMs = std::max(storedToMs, point.timeMs);
      }
    }
  }
  // The minutes the store has not written yet (the last one at least) are the history's.
  const std::vector<HistoryPoint> recent =
      sources_.history.Series(rom, storedToMs + binMs / 2, toMs, binMs, binMs * 5 / 2);
  if (!points.empty() && !recent.empty() && recent.front().timeMs - storedToMs > binMs * 5 / 2)
    points.push_back({storedToMs, NAN, NAN, NAN});
  points.insert(points.end(), recent.begin(), recent.end());
  return points;
}

void ChartWindow::AskStoreFor(int64_t fromMs, int64_t toMs, int64_t binMs) {
  const int64_t now = sources_.now();
  // An answer in bins up to twice or half as wide as asked still draws well (the legend's
  // width moves the plot's by a few pixels).
  const auto holds = [&](const std::optional<StoredAnswer>& answer) {
    return answer && answer->binMs <= 2 * binMs && binMs <= 2 * answer->binMs &&
           answer->fromMs <= fromMs && now - answer->askedAtMs < StoredAnswerLifeMs;
  };
  if (holds(stored_) || holds(asked_)) return;
  // From the store's thread the answer comes through the loop; the window may be gone then.
  QPointer<ChartWindow> self(this);
  // A bin beyond either end, so that the line runs to the plot's edges.
  const bool asked = sources_.stored(fromMs - binMs, toMs + binMs, binMs,
                                     [self, fromMs, binMs](std::vector<StoredSeries> series) {
                                       if (self) self->TakeStored(fromMs, binMs, std::move(series));
                                     });
  if (asked) asked_ = StoredAnswer{fromMs, binMs, now, {}};
}

void ChartWindow::TakeStored(int64_t fromMs, int64_t binMs, std::vector<StoredSeries> series) {
  if (!asked_ || asked_->fromMs != fromMs || asked_->binMs != binMs) return;  // asked again
  stored_ = std::move(asked_);
  asked_.reset();
  for (const StoredSeries& one : series) stored_->lines[one.rom] = ChartPoints(one.points, binMs);
  Refresh();
}

// One point per pixel of the plot's width.
int64_t ChartWindow::BinMs(int64_t fromMs, int64_t toMs) const {
  return (toMs - fromMs) / std::max(1, view_->PlotArea().width());
}

bool ChartWindow::FromStore() const {
  return sources_.stored && SpanMs() > SensorHistory::SpanMs;
}

void ChartWindow::Refresh() {
  ChartData data;
  std::tie(data.fromMs, data.toMs) = TimeShown();
  const int64_t binMs = BinMs(data.fromMs, data.toMs);
  const bool fromStore = FromStore();
  if (fromStore) AskStoreFor(data.fromMs, data.toMs, binMs);
  loading_->setVisible(fromStore && asked_.has_value());
  for (int index : SensorIndexes()) {
    ChartLine line = LineOf(index, data.fromMs, data.toMs, binMs);
    if (fromStore)
      line.points = StoredLine(line.rom, data.fromMs - binMs, data.toMs + binMs, binMs);
    data.lines.push_back(std::move(line));
  }
  data.limits = ChartLimits(sources_.sensors, only_, sources_.settings);
  data.limitsOnAxis = only_.has_value();
  const QString subject = !only_               ? QString::fromUtf8("все датчики")
                          : data.lines.empty() ? QString::fromStdString(RomText(*only_))
                                               : data.lines.front().name;
  setWindowTitle(QString::fromUtf8("График — ") + subject);
  view_->SetData(std::move(data));
  whole_->setEnabled(zoomed());
  UpdateLegend();
}

void ChartWindow::ToggleLine(int line) {
  const RomCode rom = view_->data().lines.at(line).rom;
  hiddenBeforeToggle_ = hidden_;
  toggled_ = rom;
  if (!hidden_.erase(rom)) hidden_.insert(rom);
  Refresh();
}

// The line alone; the lines of all when it was alone already. The click that began the
// double click is undone first.
void ChartWindow::ShowLineAlone(int line) {
  const RomCode rom = view_->data().lines.at(line).rom;
  if (toggled_ == rom) hidden_ = hiddenBeforeToggle_;
  toggled_.reset();
  std::set<RomCode> others;
  for (const ChartLine& each : view_->data().lines) {
    if (each.rom != rom) others.insert(each.rom);
  }
  const bool alone = !hidden_.contains(rom) &&
                     std::includes(hidden_.begin(), hidden_.end(), others.begin(), others.end());
  hidden_ = alone ? std::set<RomCode>{} : others;
  Refresh();
}

// One entry per line: its colour, its name, its latest reading and its range; then the limits.
std::vector<LegendEntry> ChartWindow::LegendEntries() const {
  const ChartData& data = view_->data();
  const int64_t now = sources_.now();
  const int64_t fresh = 2 * IntervalMs(sources_.settings);
  std::vector<LegendEntry> entries;
  for (const ChartLine& line : data.lines) {
    const QString detail =
        DetailText(line, sources_.history.Latest(line.rom), data.fromMs, data.toMs, now, fresh);
    entries.push_back({line.name, detail,
                       line.name + '\n' + QString::fromStdString(RomText(line.rom)), line.color,
                       line.shown, false});
  }
  if (const auto limits = data.ShownLimits()) {
    entries.push_back(LimitEntry("Макс:", limits->second, "Максимальная допустимая температура"));
    entries.push_back(LimitEntry("Мин:", limits->first, "Минимальная допустимая температура"));
  }
  return entries;
}

void ChartWindow::UpdateLegend() {
  legend_->SetEntries(LegendEntries());
  FilterLegend();
  if (!legendDragged_ && isVisible()) FitLegend();
}

// With more sensors than a legend shows at once, their entries can be looked for by name;
// the limits' entries always stay.
void ChartWindow::FilterLegend() {
  constexpr size_t FilterFrom = 10;
  const std::vector<ChartLine>& lines = view_->data().lines;
  filter_->setVisible(lines.size() > FilterFrom);
  const QString wanted = filter_->isHidden() ? QString() : filter_->text().trimmed();
  for (size_t row = 0; row < lines.size() && static_cast<int>(row) < legend_->count(); ++row) {
    legend_->setRowHidden(
        static_cast<int>(row),
        !wanted.isEmpty() && !lines[row].name.contains(wanted, Qt::CaseInsensitive));
  }
}

// The chart as a file shows it: the title and the period above, the chart, then a line for
// each shown sensor and limit with its colour, name and what the legend says of it.
QImage ChartWindow::ImageWithLegend() const {
  constexpr int Margin = 8;
  constexpr size_t MostRows = 40;  // then how many more
  const QImage chart = view_->Image();
  const QFontMetrics metrics = view_->fontMetrics();
  const int line = metrics.height() + 4;
  std::vector<LegendEntry> entries;
  for (LegendEntry& entry : LegendEntries()) {
    if (entry.shown) entries.push_back(std::move(entry));
  }
  const size_t rows = std::min(entries.size(), MostRows) + (entries.size() > MostRows ? 1 : 0);
  const int header = 2 * line + Margin;
  QImage image(chart.width(), header + chart.height() + static_cast<int>(rows) * line + Margin,
               QImage::Format_ARGB32_Premultiplied);
  image.fill(view_->palette().color(QPalette::Base));
  QPainter painter(&image);
  painter.setPen(view_->palette().color(QPalette::Text));
  QFont bold = view_->font();
  bold.setBold(true);
  painter.setFont(bold);
  painter.drawText(QRect(Margin, Margin / 2, image.width() - 2 * Margin, line),
                   Qt::AlignLeft | Qt::AlignVCenter, windowTitle());
  painter.setFont(view_->font());
  const ChartData& data = view_->data();
  const char* format = "dd.MM.yyyy HH:mm";
  const QString period = QDateTime::fromMSecsSinceEpoch(data.fromMs).toString(format) +
                         QString::fromUtf8(" — ") +
                         QDateTime::fromMSecsSinceEpoch(data.toMs).toString(format);
  painter.drawText(QRect(Margin, Margin / 2 + line, image.width() - 2 * Margin, line),
                   Qt::AlignLeft | Qt::AlignVCenter, period);
  painter.drawImage(0, header, chart);
  int y = header + chart.height();
  for (size_t i = 0; i < std::min(entries.size(), MostRows); ++i, y += line) {
    const LegendEntry& entry = entries[i];
    painter.fillRect(QRect(Margin, y + line / 4, line / 2, line / 2), entry.color);
    const QString text = entry.detail.isEmpty() ? entry.name : entry.name + "  " + entry.detail;
    painter.drawText(QRect(Margin + line, y, image.width() - Margin - line, line),
                     Qt::AlignLeft | Qt::AlignVCenter, text);
  }
  if (entries.size() > MostRows) {
    painter.drawText(QRect(Margin + line, y, image.width() - Margin - line, line),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromUtf8("… и ещё %1").arg(entries.size() - MostRows));
  }
  return image;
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
