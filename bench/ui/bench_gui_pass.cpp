// The GUI thread's work for one measurement pass with the window shown, on the offscreen
// platform: the merge of the worker's snapshot into the list view, the status page and the
// monitoring documents, then the repaint. Every pass brings new readings for every sensor.
// Prints figures; asserts nothing.
//
//   bench_gui_pass [PASSES]     default 200
#include <time.h>

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/view_sync.h"
#include "monitor/monitor.h"
#include "settings/settings.h"
#include "ui/main_window.h"

namespace {

RomCode MakeRomForBench(int i) {
  return {FamilyDS18B20, static_cast<uint8_t>(i), 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// What the worker publishes after a pass: every reading new, the figures moved on.
void PublishPass(SharedSnapshot& shared, int sensors, int pass) {
  std::lock_guard lock(shared.mutex);
  SensorSnapshot& s = shared.snapshot;
  s.records.resize(sensors);
  for (int i = 0; i < sensors; ++i) {
    SensorRecord& r = s.records[i];
    r.rom = MakeRomForBench(i);
    const int32_t sixteenths = 20 * 16 + (pass + i) % 16;
    r.facts = {.state = SensorState::Ok,
               .described = true,
               .power = PowerSupply::External,
               .sixteenths = sixteenths,
               .verdict = LimitVerdict::Within};
    r.reading = {true, CelsiusOf(r.facts), true};
  }
  s.stats.passes = static_cast<uint64_t>(pass);
  s.changes = SnapshotRecordsChanged | SnapshotStatsChanged;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  const int passes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  std::printf(
      "GUI thread per pass with the window shown (offscreen), %d passes, every reading new:\n\n"
      "| sensors | web documents | CPU ms per pass |\n|---:|:---:|---:|\n",
      passes);
  for (const bool server : {false, true}) {
    for (const int sensors : {10, 100}) {
      ServerEnable = server;
      MainWindow window;
      window.show();
      SharedSnapshot shared;
      SensorList list;
      SensorViewSync sync(shared, list, window);
      PublishPass(shared, sensors, 0);  // the first merge appends the rows
      sync.UpdateSensorView(ViewMerge);
      application.processEvents();
      const double start = ThreadCpuMs();
      for (int pass = 1; pass <= passes; ++pass) {
        PublishPass(shared, sensors, pass);
        sync.UpdateSensorView(ViewMerge);
        application.processEvents();  // the repaint
      }
      std::printf("| %d | %s | %.3f |\n", sensors, server ? "on" : "off",
                  (ThreadCpuMs() - start) / passes);
      std::fflush(stdout);
    }
  }
  ServerEnable = false;
  std::printf("\nTarget: at most 1 ms for 10 sensors.\n");
  return 0;
}
