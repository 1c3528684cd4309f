#pragma once
// The chart window: one sensor's history or all of them, over a span of the last hours
// chosen from a list, with a legend that names each line and tells its latest reading. The
// time shown can be zoomed and panned within the span; the lines shown, picked in the
// legend; the chart saved as an image, copied, or exported as CSV.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "monitor/history.h"
#include "monitor/history_feed.h"
#include "monitor/registry.h"
#include "store/history_store.h"
#include "ui/chart_export.h"
#include "ui/chart_legend.h"
#include "ui/chart_view.h"

class QAction;
class QLineEdit;
class QComboBox;
class QLabel;
class QPushButton;
class QSplitter;

// Asks the history store for every sensor's points from fromMs to toMs in bins of binMs;
// done runs on the GUI thread when they are there. False when the store cannot be asked.
using StoredQuery = std::function<bool(int64_t fromMs, int64_t toMs, int64_t binMs,
                                       std::function<void(std::vector<StoredSeries>)> done)>;

// What a chart reads: all of it is the GUI thread's (Settings through its atomics).
struct ChartSources {
  const SensorHistory& history;
  const SensorList& sensors;
  const Settings& settings;
  WallClock now;
  // The spans beyond the history's day; none: the chart has no such spans.
  StoredQuery stored = nullptr;
};

// A choice of the span control: how far back from now it reaches. The points of a span come
// from LineOf; a span whose points arrive later (from a store) shows what there is and
// calls Refresh when the rest has come.
struct ChartSpan {
  QString label;
  int64_t ms = 0;
};

class ChartWindow : public QWidget {
  Q_OBJECT
 public:
  // only: the one sensor shown; none for every sensor of the list.
  ChartWindow(const ChartSources& sources, std::optional<RomCode> only);
  const std::optional<RomCode>& only() const { return only_; }
  // Rebuilds the lines from the history and redraws.
  void Refresh();
  void SetSpanHours(int hours);
  int SpanHours() const;
  // Shows fromMs..toMs, kept within the span (and to a minute at least); the whole span
  // again when it covers it. Up to now, it follows now.
  void ShowTime(int64_t fromMs, int64_t toMs);
  void ShowWholeSpan();
  bool zoomed() const { return zoom_.has_value(); }

  // Sensor lines by their place in the chart (the legend's rows).
  void ToggleLine(int line);
  void ShowLineAlone(int line);

  // The chart as shown, without the cursor.
  QImage Image() const;
  // The same under its title and period and over its legend, as the PNG holds it.
  QImage ImageWithLegend() const;
  // The shown sensors over the history's part of the time shown (see ChartCsv), every
  // reading where the chart draws the readings themselves.
  QByteArray Csv(CsvForm form = CommaCsv) const;
  // Writes the image (PNG) or the CSV to path, away from the GUI thread; a failure is told
  // in a message box unless quiet. finished() follows with the reason or an empty text.
  void SaveImageTo(const QString& path, bool quiet = false);
  // The CSV of a span beyond the history's day comes from the store, a row per minute up to
  // a week shown and per hour beyond (see StoredCsvColumns).
  void ExportCsvTo(const QString& path, bool quiet = false, CsvForm form = CommaCsv);

  ChartView* view() const { return view_; }
  QComboBox* spanChoice() const { return span_; }
  ChartLegend* legend() const { return legend_; }
  // "Загрузка…" over the chart while a span's points are on their way from the store.
  QLabel* loading() const { return loading_; }
  // "Найти датчик": shows the legend's sensors whose names hold the text; only with many.
  QLineEdit* legendFilter() const { return filter_; }
  const std::vector<QAction*>& actions() const { return actions_; }

 signals:
  void finished(const QString& error);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  int64_t SpanMs() const;
  std::pair<int64_t, int64_t> TimeShown() const;
  int64_t BinMs(int64_t fromMs, int64_t toMs) const;
  // The span reaches beyond the history's day, into the store.
  bool FromStore() const;
  std::vector<CsvSensor> ShownSensors() const;
  std::vector<int> SensorIndexes() const;
  ChartLine LineOf(int index, int64_t fromMs, int64_t toMs, int64_t binMs) const;
  // The store's points of the sensor, then the history's after them.
  std::vector<HistoryPoint> StoredLine(const RomCode& rom, int64_t fromMs, int64_t toMs,
                                       int64_t binMs) const;
  // Asks the store for the time shown unless its last answer (or the question on its way)
  // holds it, in bins of about binMs.
  void AskStoreFor(int64_t fromMs, int64_t toMs, int64_t binMs);
  void TakeStored(int64_t fromMs, int64_t binMs, std::vector<StoredSeries> series);
  int ShortestSpanHoldingAll() const;
  std::vector<LegendEntry> LegendEntries() const;
  void UpdateLegend();
  void FilterLegend();
  void FitLegend();
  void AddActions();
  // save gets the path and the place of the filter chosen among filters (";;" apart).
  void AskAndSave(const QString& title, const QString& filters, const QString& suffix,
                  const std::function<void(const QString&, int)>& save);
  void Write(const QString& path, std::function<QByteArray()> produce, bool quiet);

  ChartSources sources_;
  std::optional<RomCode> only_;
  std::vector<ChartSpan> spans_;
  // The time shown when it is less than the span; none: the span up to now. Zoomed in up to
  // now, it keeps ending at now as the readings come.
  struct Zoom {
    int64_t fromMs = 0;
    int64_t toMs = 0;
    bool live = false;
  };
  std::optional<Zoom> zoom_;
  std::set<RomCode> hidden_;
  // The last click's line and what was hidden before it, for a double click to undo it.
  std::optional<RomCode> toggled_;
  std::set<RomCode> hiddenBeforeToggle_;
  ChartView* view_ = nullptr;
  QComboBox* span_ = nullptr;
  QPushButton* whole_ = nullptr;
  QLineEdit* filter_ = nullptr;  // of the legend's sensors, by name, with many of them
  ChartLegend* legend_ = nullptr;
  QSplitter* splitter_ = nullptr;
  std::vector<QAction*> actions_;
  bool legendDragged_ = false;  // by the user: no longer fitted to the entries
  int legendWidth_ = 0;         // the widest the entries have needed
  // The store's last answer for a span beyond the history's day, by sensor.
  struct StoredAnswer {
    int64_t fromMs = 0;
    int64_t binMs = 0;
    int64_t askedAtMs = 0;
    std::map<RomCode, std::vector<HistoryPoint>> lines;
  };
  std::optional<StoredAnswer> stored_;
  std::optional<StoredAnswer> asked_;  // on its way
  QLabel* loading_ = nullptr;
};

// The open chart windows: one per sensor and one for all, each raised again when asked for
// a second time; closed ones go away.
class ChartWindows {
 public:
  explicit ChartWindows(ChartSources sources) : sources_(std::move(sources)) {}
  ~ChartWindows();
  ChartWindows(const ChartWindows&) = delete;
  ChartWindows& operator=(const ChartWindows&) = delete;

  ChartWindow* Open(std::optional<RomCode> only);
  void RefreshAll();
  std::vector<ChartWindow*> open() const;

 private:
  ChartSources sources_;
  std::vector<QPointer<ChartWindow>> windows_;
};
