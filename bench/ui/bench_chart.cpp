// The history chart of 100 sensors over 24 hours, on the offscreen platform: how long a
// redraw takes (the lines rebuilt from the history, then painted), how long the GUI thread
// is busy with one pass while the chart is open (the merge into the list view, the history,
// the chart's rebuild and its repaint), and what the mouse costs: the readout under the
// cursor, a line picked out in the legend, a zoom step; and the CSV export of it all. The
// cursor and the highlight are also timed as a redraw of the whole chart, the way they would
// cost without the chart's cached layer. Prints figures; asserts nothing.
#include <unistd.h>
#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "monitor/history_feed.h"
#include "monitor/monitor.h"
#include "settings/atomic_file.h"
#include "ui/chart_export.h"
#include "ui/chart_window.h"
#include "ui/main_window.h"
#include "ui/widgets.h"

namespace {

constexpr int Sensors = 100;
constexpr int Runs = 30;
constexpr int64_t Second = 1000;
constexpr int64_t Day = 24 * 3600 * Second;

RomCode SensorRom(int i) {
  return {0x28, static_cast<uint8_t>(i), 0x11, 0x22, 0x33, 0x44, 0x55, static_cast<uint8_t>(i * 7)};
}

float Temperature(int64_t t, int i) {
  return 15.0f + i * 0.1f + static_cast<float>((t / Second / 60 + i) % 120) / 12;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
  std::vector<double> runs;
  void Add(double ms) { runs.push_back(ms); }
  void Print(const char* what, const char* goal = "") {
    std::sort(runs.begin(), runs.end());
    std::printf("| %s | %.2f ms | %.2f ms | %s |\n", what, runs[runs.size() / 2], runs.back(),
                goal);
  }
};

template <typename F>
double Time(F&& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return Ms(std::chrono::steady_clock::now() - started);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);

  int64_t now = 1'790'000'000'000;
  SensorHistory history;
  SensorList sensors(Sensors);
  for (int i = 0; i < Sensors; ++i) {
    sensors[i].rom = SensorRom(i);
    sensors[i].cells[ColName].text = "Датчик " + std::to_string(i + 1);
  }
  // A day at a reading a second: the fullest history the model keeps.
  for (int64_t t = now - Day; t <= now; t += Second) {
    for (int i = 0; i < Sensors; ++i) history.AddReading(SensorRom(i), t, Temperature(t, i));
  }
  Settings settings;
  settings.interval = 1;
  settings.thermoControl = 1;
  settings.thermoMin = 10;
  settings.thermoMax = 28;
  ChartWindows charts({history, sensors, settings, [&] { return now; }});
  ChartWindow* chart = charts.Open(std::nullopt);
  chart->SetSpanHours(24);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();

  std::printf("Chart %dx%d px, %d sensors, 24 h at a reading a second.\n\n", chart->view()->width(),
              chart->view()->height(), Sensors);
  std::printf("| GUI thread work | median | worst of %d | goal |\n|---|---|---|---|\n", Runs);
  Figures rebuild, paint, redraw;
  QImage image(chart->view()->size(), QImage::Format_ARGB32_Premultiplied);
  for (int run = 0; run < Runs; ++run) {
    const double built = Time([&] { chart->Refresh(); });
    const double painted = Time([&] {
      QPainter painter(&image);
      chart->view()->Paint(painter);
    });
    rebuild.Add(built);
    paint.Add(painted);
    redraw.Add(built + painted);
  }
  rebuild.Print("lines rebuilt from the history (Refresh)");
  paint.Print("lines painted");
  redraw.Print("redraw of the 24-h chart: rebuild + paint");

  // The mouse over the plot: the readout and the cursor line, repainted on screen.
  ChartView* view = chart->view();
  const QRect plot = view->PlotArea();
  Figures hover, hoverWhole, highlight, highlightWhole, zoom;
  // The first readout makes the tool tip's window: once per program, not per move.
  QMouseEvent first(QEvent::MouseMove, plot.center(), view->mapToGlobal(plot.center()),
                    Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view, &first);
  for (int run = 0; run < Runs; ++run) {
    const QPoint at(plot.left() + plot.width() * (run + 1) / (Runs + 2), plot.center().y());
    hover.Add(Time([&] {
      QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                       Qt::NoModifier);
      QApplication::sendEvent(view, &move);
      view->repaint();
    }));
    hoverWhole.Add(Time([&] {
      const QString text = view->HoverText(at.x(), at.y());
      QPainter painter(&image);
      view->Paint(painter);
      painter.drawLine(at.x(), plot.top(), at.x(), plot.bottom());
    }));
  }
  // An entry of the legend hovered: its line on top, thicker, the others faded.
  for (int run = 0; run < Runs; ++run) {
    highlight.Add(Time([&] {
      view->SetHighlighted(run * 3 % Sensors);
      view->repaint();
    }));
    highlightWhole.Add(Time([&] {
      QPainter painter(&image);
      view->Paint(painter);
      painter.fillRect(plot, QColor(255, 255, 255, 190));
      view->Paint(painter);
    }));
  }
  view->SetHighlighted(-1);
  // Wheel steps in and out around the middle: the lines rebuilt for the time shown, repainted.
  for (int run = 0; run < Runs; ++run) {
    const QPoint at = plot.center();
    const int steps = run % 10 < 5 ? 1 : -1;
    zoom.Add(Time([&] {
      QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(view, &wheel);
      view->repaint();
    }));
  }
  hover.Print("readout under the cursor, repainted", "8 ms");
  hoverWhole.Print("  the same as a whole redraw (without the cached layer)");
  highlight.Print("a line picked out in the legend, repainted", "8 ms");
  highlightWhole.Print("  the same as a whole redraw (without the cached layer)");
  zoom.Print("zoom step (wheel): lines rebuilt for the time shown, repainted", "16 ms");

  // The CSV of every sensor over the day, built and written through a temporary file.
  chart->ShowWholeSpan();
  std::vector<CsvSensor> columns;
  for (const SensorRecord& record : sensors)
    columns.push_back({record.rom, QString::fromStdString(record.cells[ColName].text)});
  const std::string csvPath = "/tmp/gradovik-bench-chart-" + std::to_string(getpid()) + ".csv";
  Figures csv, csvWrite;
  size_t csvBytes = 0;
  for (int run = 0; run < 5; ++run) {
    QByteArray bytes;
    csv.Add(Time([&] { bytes = ChartCsv(history, columns, now - Day, now); }));
    csvWrite.Add(Time(
        [&] { ReplaceFileAtomically(csvPath, std::string_view(bytes.data(), bytes.size())); }));
    csvBytes = bytes.size();
  }
  std::remove(csvPath.c_str());
  csv.Print("CSV of 100 sensors x 24 h built (GUI thread)", "500 ms with the write");
  csvWrite.Print("  and written (on a pool thread)");
  std::printf("(%zu bytes of CSV)\n", csvBytes);

  // One pass as the GUI thread meets it: the snapshot of 100 records merged into the list
  // view, the history fed, every open chart rebuilt and repainted on screen.
  MainWindow window;
  window.show();
  SharedSnapshot shared;
  SensorList shown = sensors;
  SensorViewSync sync(shared, shown, window);
  HistoryFeed feed(
      history, [&] { charts.RefreshAll(); }, [&] { return now; });
  sync.AddListener(feed);
  Figures pass;
  for (int run = 0; run < Runs; ++run) {
    now += Second;
    {
      const std::lock_guard lock(shared.mutex);
      shared.snapshot.records = sensors;
      for (int i = 0; i < Sensors; ++i) {
        SensorRecord& record = shared.snapshot.records[i];
        record.reading = {true, Temperature(now, i), true, false};
        record.facts.state = SensorState::Ok;
        record.facts.sixteenths = static_cast<int32_t>(record.reading.celsius * 16);
        record.facts.verdict = LimitVerdict::Within;
      }
      ++shared.snapshot.stats.passes;
      shared.snapshot.changes = SnapshotRecordsChanged | SnapshotStatsChanged;
    }
    pass.Add(Time([&] {
      sync.OnSnapshotReady();
      chart->view()->repaint();
      chart->legend()->viewport()->repaint();
      window.sensorList()->viewport()->repaint();
    }));
  }
  pass.Print("one pass with the chart open: merge, history, chart rebuilt and repainted");
  return 0;
}
