#pragma once
// The chart window: one sensor's history or all of them, over the last 1, 6 or 24 hours,
// with a legend that names each line and shows its latest value.
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "monitor/history.h"
#include "monitor/registry.h"
#include "ui/chart_view.h"
#include "monitor/history_feed.h"

class QComboBox;
class QListWidget;

// What a chart reads: all of it is the GUI thread's (Settings through its atomics).
struct ChartSources {
  const SensorHistory& history;
  const SensorList& sensors;
  const Settings& settings;
  WallClock now;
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

  ChartView* view() const { return view_; }
  QComboBox* spanChoice() const { return span_; }
  QListWidget* legend() const { return legend_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int64_t SpanMs() const;
  ChartLine LineOf(int index, int64_t fromMs, int64_t toMs, int64_t binMs) const;
  void UpdateLegend();

  ChartSources sources_;
  std::optional<RomCode> only_;
  ChartView* view_ = nullptr;
  QComboBox* span_ = nullptr;
  QListWidget* legend_ = nullptr;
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
