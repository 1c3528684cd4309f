#pragma once
// The application shell: start-up in its fixed order, the dispatch of the window's events
// to the commands, and the orderly shutdown.
#include <QObject>

#include "app/worker_thread.h"
#include "monitor/alerts.h"
#include "monitor/history.h"
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "onewire/clock.h"
#include "ui/chart_window.h"
#include "ui/desktop_notifier.h"
#include "ui/event_queue.h"
#include "ui/history_feed.h"
#include "ui/main_window.h"
#include "ui/view_sync.h"

class Shell : public QObject {
  Q_OBJECT
 public:
  // Builds the window (hidden). A QApplication must exist. The clock paces the worker.
  explicit Shell(Clock& clock = SystemClock());
  // Stops the worker and waits for it, unless ShutDown has left it running.
  ~Shell() override;

  // Shows the window, loads the settings, starts the web server when enabled, draws the
  // list, discards the events raised so far, binds the handlers and starts the worker.
  void Start();
  // Runs the event loop until "Выход", the close button or RequestQuit.
  void Run();
  void RequestQuit();
  // Stops the worker, hides the window and saves the settings. True when the worker ended
  // within 400 ms (the log file is then closed); false when it was left running.
  bool ShutDown();

  MainWindow& window() { return window_; }
  Settings& settings() { return settings_; }
  SensorList& sensors() { return sensors_; }
  SharedSnapshot& shared() { return shared_; }
  SensorViewSync& view() { return view_; }
  // Each sensor's alert episode, as of the last merged snapshot.
  const SensorAlerts& alerts() const { return alerts_; }
  SensorHistory& history() { return history_; }
  ChartWindows& charts() { return charts_; }
  int dragSourceRow() const { return dragSourceRow_; }

  // The commands, as the window's events reach them.
  void OnMenu(int id);
  void OnControl(int id, int subkind);
  void OnDrop(int row);
  void OnPortChanged();
  void MoveSensor(int from, int to);

 private:
  void BindHandlers();
  void StartHistory();
  void OpenChartOfSelected();
  void Save();
  void ToggleLog();
  // Flips the item's check mark; the new state.
  bool ToggleCheck(int id);
  void ToggleOption(int id, int32_t bit);
  void RenameSensor();
  void EditSensorChoices();
  // After a change of the list or of a sensor's own limits: the worker's copy follows.
  void PublishOwnLimits();
  void DeleteMissing();
  void OnMinSpin(int subkind);
  void OnMaxSpin(int subkind);
  void OnListView(int subkind);

  Settings settings_;
  SharedSnapshot shared_;
  SensorList sensors_;
  MainWindow window_;
  WindowEventQueue events_{window_, window_};
  SensorViewSync view_{shared_, sensors_, window_};
  SensorHistory history_;
  ChartWindows charts_{{history_, sensors_, settings_, WallClockMs}};
  HistoryFeed historyFeed_{history_, [this] { charts_.RefreshAll(); }};
  WorkerContext context_;
  SensorAlerts alerts_;
  DesktopNotifier notifier_{alerts_, [this] { return window_.NotifyChecked(); }};
  int dragSourceRow_ = -1;
  bool portChangeBusy_ = false;
  bool quitRequested_ = false;
  bool shutDown_ = false;
  WorkerThread worker_;  // last: ends before the window it posts to is destroyed
};
