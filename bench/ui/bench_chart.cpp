// The history chart of 100 sensors over 24 hours, on the offscreen platform: how long a
// redraw takes (the lines rebuilt from the history, then painted), and how long the GUI
// thread is busy with one pass while the chart is open (the merge into the list view, the
// history, the chart's rebuild and its repaint). Prints figures; asserts nothing.
#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "monitor/monitor.h"
#include "ui/chart_window.h"
#include "monitor/history_feed.h"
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
  void Print(const char* what) {
    std::sort(runs.begin(), runs.end());
    std::printf("| %s | %.2f ms | %.2f ms |\n", what, runs[runs.size() / 2], runs.back());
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
  std::printf("| GUI thread work | median | worst of %d |\n|---|---|---|\n", Runs);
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
        record.cells[ColTemperature] = {TemperatureText(record.reading.celsius) + " °C",
                                        ColorDefault, CellTextChanged | CellColorChanged};
        record.cells[ColStatus] = {"OK", ColorDefault, CellTextChanged | CellColorChanged};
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
