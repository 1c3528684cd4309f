#pragma once
// The application shell: start-up in its fixed order, the dispatch of the window's events
// to the commands, and the orderly shutdown.
#include <QObject>
#include <QPointer>

#include "app/warmed_search.h"
#include "engine/engine.h"
#include "onewire/clock.h"
#include "ui/channels_dialog.h"
#include "ui/chart_window.h"
#include "ui/desktop_notifier.h"
#include "ui/main_window.h"
#include "ui/session_bus.h"
#include "ui/tray_icon.h"

class Shell : public QObject, private SnapshotListener {
  Q_OBJECT
 public:
  // Builds the window (hidden). A QApplication must exist. The clock paces the worker; the
  // paths name the settings file, the log and the folder of further files.
  explicit Shell(Clock& clock = SystemClock(), EnginePaths paths = {});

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
  SettingsControls& controls() { return controls_; }
  Engine& engine() { return engine_; }
  Settings& settings() { return engine_.settings(); }
  SensorList& sensors() { return engine_.sensors(); }
  SharedSnapshot& shared() { return engine_.shared(); }
  SensorViewSync& view() { return engine_.view(); }
  // Each sensor's alert episode, as of the last merged snapshot.
  const SensorAlerts& alerts() const { return engine_.alerts(); }
  SensorHistory& history() { return engine_.history(); }
  ChartWindows& charts() { return charts_; }
  // "Найти датчик…"'s search, told every merged pass.
  WarmedSensorSearch& warmedSearch() { return warmedSearch_; }
  TrayIcon& tray() { return tray_; }
  int dragSourceRow() const { return dragSourceRow_; }

  // The commands, as the window's events reach them.
  void OnMenu(int id);
  void OnControl(int id, int subkind);
  void OnDrop(int row);
  void OnPortChanged();
  // "Найти датчики".
  void SearchNow();
  // "Настройки…".
  void EditProgramChoices();
  void EditBuses();
  void MoveSensor(int from, int to);
  // "Экспорт имён…" into path: "" when written, else why not.
  std::string ExportNamesTo(const std::string& path, NamesForm form);
  // "Импорт имён…" from path: what changed and what was not taken, one line each; the
  // choices are saved at once.
  std::vector<std::string> ImportNamesFrom(const std::string& path);

 private:
  void BindHandlers();
  // The close button: to the notification area when the user chose so and there is one,
  // else the end of the program.
  void OnCloseRequested();
  void OpenFromTray();
  void ToggleTray();
  // The tray icon follows the list's worst state.
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;
  ProgramChoices CurrentProgramChoices();
  void ShowSettingsWarnings();
  void ReachSessionBus();
  void CloseNotices();
  void OpenChartOfSelected();
  void Save();
  void ToggleLog();
  // Flips the item's check mark; the new state.
  bool ToggleCheck(int id);
  void ToggleOption(int id, bool MasterOptions::*option);
  void RenameSensor();
  void EditSensorChoices();
  void ReplaceSelected();
  void ExportNames();
  void ImportNames();
  // The warmed sensor found: its row selected, its name asked for.
  void NameWarmedSensor(const RomCode& rom, float rise);
  // "Уведомления…": one dialog, raised again when it is open.
  void OpenChannels();
  // After a change of the list or of a sensor's own limits: the worker's copy follows.
  void PublishSensorChoices();
  void DeleteMissing();
  void OnMinSpin(int subkind);
  void OnMaxSpin(int subkind);
  void OnListView(int subkind);

  MainWindow window_;
  WarmedSensorSearch warmedSearch_;  // a listener of the engine: outlives its merges
  Engine engine_;  // after the window it shows on: its worker ends before the window goes
  Settings& settings_ = engine_.settings();
  SensorList& sensors_ = engine_.sensors();
  SettingsControls& controls_ = engine_.controls();  // bound to the window's widgets
  ChartWindows charts_{{engine_.history(), sensors_, settings_, WallClockMs,
                        [this](int64_t fromMs, int64_t toMs, int64_t binMs, auto done) {
                          return engine_.store().QuerySeries(fromMs, toMs, binMs, std::move(done));
                        }}};
  DesktopNotifier notifier_{[this] { return !quitRequested_ && controls_.notify.Get(); }};
  SessionBusProbe busProbe_;  // the notifier gets the session bus once it has answered
  TrayIcon tray_;  // made once the session bus has answered; shown while the window may close to it
  QPointer<ChannelsDialog> channelsDialog_;  // shows the engine's channels: closed before they go
  int dragSourceRow_ = -1;
  bool portChangeBusy_ = false;
  bool quitRequested_ = false;
};
