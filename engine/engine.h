#pragma once
// The monitor as one assembly, the same for the window and the service: the worker thread,
// the hand-over of its snapshots and their merge into the sensor list, the history and its
// feed, the alert episodes, the web server with the page, /metrics and /sensors.json, and
// the settings file. It runs without a display on the thread of the Qt event loop; a face
// shows it (SensorView and EngineView) and adds its own listeners and alert sinks.
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "channels/channels.h"
#include "engine/bus.h"
#include "engine/event_queue.h"
#include "engine/history_document.h"
#include "engine/loop_inbox.h"
#include "engine/store_link.h"
#include "engine/view_sync.h"
#include "engine/web_api.h"
#include "log/log.h"
#include "monitor/alerts.h"
#include "monitor/episodes.h"
#include "monitor/history.h"
#include "monitor/history_feed.h"
#include "monitor/history_seed.h"
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "mqtt/mqtt.h"
#include "onewire/clock.h"
#include "settings/settings.h"
#include "web/web.h"

class QSocketNotifier;
class QTimer;

// Where the engine's files are. The window computes them, the service takes them from its
// options; the engine never looks at the current directory on its own.
struct EnginePaths {
  std::string settingsFile = SettingsFileName;
  std::string logFile = LogFileName;
  // For further files of the program (a history store).
  std::string dataFolder = ".";
  // The history store; empty: Gradovik.history.db beside the log.
  std::string historyFile = "";
  // Read at start instead of settingsFile when not empty: the file beside an installed
  // program, until the first save has made the user's own.
  std::string settingsSource{};
};

// The history store's file of paths: its own, or the one beside the log.
std::string HistoryFileOf(const EnginePaths& paths);

// The paths of a folder that holds all three: folder/Gradovik.ini, its log and itself.
EnginePaths PathsInFolder(const std::string& folder);

// What a face shows of the engine beyond the sensor list and status field 0: the state of
// the web server (status field 1).
class EngineView : public SensorView {
 public:
  virtual void SetServerStatusText(const std::string& text) = 0;
  // More on the same field, such as the state of a further connection; "" for none.
  virtual void SetServerToolTip(const std::string& text) = 0;
  // A line over status field 0 while a long task runs (the log's import); "" when it has
  // ended and field 0 shows again. Without a place of its own it goes to field 0.
  virtual void SetProgressText(const std::string& text) {
    if (!text.empty()) SetStatusText(text);
  }
};

// A bus the settings added, took away or renamed, for a face to tell.
struct BusChange {
  enum class What { Added, Removed, Renamed };
  What what;
  BusSetting bus;
};
// "добавлена шина «Подвал», убрана шина «w1 /sys/bus/w1/devices»"; "" for none.
std::string BusChangesText(const std::vector<BusChange>& changes);

class Engine : public QObject, private WebServerHost {
  Q_OBJECT
 public:
  // A QCoreApplication must exist. The clock paces the worker and times the alerts.
  explicit Engine(EngineView& view, EnginePaths paths = {}, Clock& clock = SystemClock());
  // Stops the worker and waits for it, unless Stop has left it running; closes the server
  // it opened.
  ~Engine() override;

  const EnginePaths& paths() const { return paths_; }

  // The persisted controls: plain values, or the face's widgets once it has bound them.
  // The settings file is read into them and saved from them, a change from the web included.
  SettingsControls& controls() { return controls_; }
  // The settings file through the controls. The window's load also removes what killed
  // saves left; the service only reads.
  FileReadStatus LoadSettings();
  FileReadStatus ReadSettings();
  void SaveSettings();
  // A sensor put in place of another (same family): the record of from takes to's ROM and
  // live state and keeps its name, limits, notices and place; to's own record goes; from's
  // history becomes to's, in memory and in the store (one series). Saved through the
  // controls. False, and nothing changed, when from is not listed or the families differ.
  bool ReplaceSensor(const RomCode& from, const RomCode& to);
  // The sensors a replacement may take, for a record of the list: for one that is missing,
  // the present ones of its family that are new (appeared in this run, or never named); for
  // such a new one, the missing ones of its family. Positions in the list.
  std::vector<size_t> ReplacementCandidates(size_t position) const;
  // Reads the file again while running: names, order, limits, thermo control, interval, log
  // and port take effect at the next pass; the history and the alert episodes stay. False,
  // and nothing changed, when the file is missing or cannot be read whole.
  bool ReloadSettings();
  // Hands the sensors' own limits and calibrations to the workers after a change of the
  // list; where a calibration changed, the history's line breaks there rather than jumping.
  void PublishSensorChoices();
  // The sensors whose calibration the last of those changed, in words for a journal line
  // ("калибровка изменена: Котёл — смещение +1.5 °C"); "" for none.
  const std::string& recalibratedText() const { return recalibratedText_; }
  // What the last of the three reads did not take as written, and after a reload the groups
  // that wait for a start.
  const SettingsReport& settingsReport() const { return settingsReport_; }

  // Opens the web server when the settings enable it; its state goes to status field 1,
  // and the engine polls it at once when one of its sockets is ready, and every 10 ms only
  // while it has work left over. False when it is enabled and could not listen.
  bool StartWebServer();
  // Closes the web server and its connections: at shutdown, before the last save, so that a
  // save that found no free descriptor during the run is made good.
  void CloseWebServer();
  // The start both faces share once the settings are read: the web server, the first drawing
  // of the list, the face's own last step (which gives the first bus's port), the workers.
  // False when the server is enabled and could not listen; the rest runs on.
  bool StartRunning(const std::function<std::string()>& lastStep);
  // Takes the listed sensors and the port for the first bus and starts the workers of all;
  // the history is seeded from the end of the log off this thread, in front of the workers'
  // readings; starts the MQTT publisher when the settings enable it.
  void StartWorker(const std::string& portName);
  // A further bus on its own master and port, with requests of its own; before StartWorker.
  // Its sensors join the one list as new ones.
  Bus& AddBus(std::unique_ptr<BusMaster> master, const std::string& portName);
  // The further buses as the settings give them, after the port's: a bus whose kind and
  // address stay keeps its worker and its readings, wherever it now stands in the list; the
  // others end or start (at once once the workers run). The sensors of a bus that ends stay
  // listed as not found. Returns what changed.
  std::vector<BusChange> ApplyBuses(const BusSettings& buses);
  // The first bus's port: its worker opens it afresh and searches; a first bus left idle at
  // the start (no port while further buses run) starts on it. A further bus on that port
  // ends and leaves the settings' list.
  void ChangePort(const std::string& portName);
  // How further buses get their masters (by default on the system's serial ports); tests
  // give the virtual bus. Set before the settings are read.
  using MasterMaker = std::function<std::unique_ptr<BusMaster>(BusKind)>;
  void UseMasterMaker(MasterMaker make) { makeMaster_ = std::move(make); }
  // What the last ReloadSettings changed of the buses.
  const std::vector<BusChange>& busChanges() const { return busChanges_; }
  // Asks the workers to end; they do within a pass step.
  void RequestStop();
  // Asks the workers to end and waits up to limit for them. True when all ended (the log
  // file is then closed); false when one was left running to the process end.
  bool Stop(std::chrono::milliseconds limit = WorkerStopLimit);

  // The options of every bus (low CPU, inverted lines): the settings and the menu hand them
  // over here, never to a master directly.
  void SetBusOptions(MasterOptions options);
  MasterOptions BusOptions() const;

  // Told after the engine's own listeners (the alert episodes, then the history), in the
  // order added; each must outlive the engine's last merge.
  void AddListener(SnapshotListener& listener) { sync_.AddListener(listener); }
  // Told also after a redraw from the list alone (a rename, a deletion, a move).
  void AddRedrawListener(SnapshotListener& listener) { sync_.AddRedrawListener(listener); }
  void AddAlertSink(AlertSink& sink) { alertWatch_.AddSink(sink); }
  // Every episode as it happens, for a journal; each sink must outlive the engine's last merge.
  void AddEpisodeSink(EpisodeSink& sink) { journal_.AddSink(sink); }
  // Runs on the loop thread after each pass has been taken into the history.
  void OnHistoryChanged(std::function<void()> changed) { historyChanged_ = std::move(changed); }
  // Runs on the loop thread after each change of the MQTT state, once the face's tool tip of
  // status field 1 shows it; set before StartWorker.
  void OnMqttStatusChange(std::function<void(const MqttStatus&)> changed) {
    mqttChanged_ = std::move(changed);
  }
  // Runs on the loop thread with one line when log lines begin to be lost (a full disk, the
  // file size limit); by default it goes to status field 0. Set before StartWorker.
  void OnLogNotice(std::function<void(const std::string&)> notice) {
    logNotice_ = std::move(notice);
  }
  // Runs on the loop thread after each change of an alert channel's state or result; set
  // before StartWorker.
  void OnChannelStatusChange(std::function<void(const ChannelStatus&)> changed) {
    channelsChanged_ = std::move(changed);
  }
  // The worker's heartbeats so far: one at every step of its waits, reads and searches, so
  // a count that stands still says the worker is stuck. From any thread.
  uint64_t WorkerHeartbeats() const { return events_.Heartbeats(); }

  Settings& settings() { return settings_; }
  // The first bus's hand-over area.
  SharedSnapshot& shared() { return buses_.front()->shared(); }
  Bus& bus(size_t index = 0) { return *buses_.at(index); }
  size_t busCount() const { return buses_.size(); }
  SensorList& sensors() { return sensors_; }
  SensorViewSync& view() { return sync_; }
  const SensorAlerts& alerts() const { return alerts_; }
  // The alert channels of the settings' group [Alerts]; null before StartWorker and when
  // the group names none.
  AlertChannels* channels() { return channels_.get(); }
  SensorHistory& history() { return history_; }
  // The history store: its messages, its import's progress, the charts' longer spans.
  StoreLink& store() { return storeLink_; }
  MonitorEvents& events() { return events_; }
  // The face the engine shows on, for a concern that has a state to show (GUI thread).
  EngineView& face() { return face_; }
  // The web server's 10 ms poll, active only while the server has work left over; null
  // until the server listens.
  QTimer* pollTimer() const { return pollTimer_; }

 signals:
  // After ReloadSettings took the file in, for concerns that read groups of their own.
  void settingsReloaded();

 private:
  void SetServerStatusText(const std::string& text) override;
  void ServeDocuments();
  void WithdrawDocuments();
  void TakeWebChange();
  void StartPollTimer(int periodMs) override;
  void PollOnTick();
  void PollOnWake();
  void SeedHistory();
  void StartMqtt();
  void StartChannels();
  void ShowMqttStatus(const MqttStatus& status);
  void AddConcernFigures(BusFigures& figures) const;
  Bus& AddBusWith(std::unique_ptr<BusMaster> master, bool settingsRequests);
  std::unique_ptr<Bus> MakeBus(std::unique_ptr<BusMaster> master, bool settingsRequests,
                               uint8_t number);
  void TakeStoredBuses();
  // The options the file stores are ORed into every bus's: a bit already on stays on.
  void TakeStoredOptions();
  // The replacements the settings file names (Replaces_n): their history moves.
  void TakeReplacements();
  void MoveHistory(const RomCode& from, const RomCode& to);

  EngineView& face_;
  EnginePaths paths_;
  SettingsControls controls_;
  SettingsReport settingsReport_;
  // First of the members the threads of the seed and the broker link post to: gone last.
  LoopInbox inbox_;
  // Shared with the workers, which may outlive the engine when one is stuck.
  std::shared_ptr<Settings> settingsShare_ = std::make_shared<Settings>();
  Settings& settings_ = *settingsShare_;
  SensorList sensors_;
  SensorViewSync sync_{sensors_, face_};
  EngineEventQueue events_{inbox_, face_, [this] { sync_.OnSnapshotReady(); }};
  SensorHistory history_;
  std::function<void()> historyChanged_;
  HistoryFeed historyFeed_{history_, [this] {
                             if (historyChanged_) historyChanged_();
                           }};
  HistorySeed historySeed_;  // after the history it fills: given up before it goes
  StoreLink storeLink_{history_, [this] {
                         if (historyChanged_) historyChanged_();
                       }};
  SensorAlerts alerts_;
  AlertWatch alertWatch_{alerts_};
  EpisodeJournal journal_;
  std::unique_ptr<MqttPublisher> mqtt_;
  std::function<void(const MqttStatus&)> mqttChanged_;
  std::function<void(const std::string&)> logNotice_;
  Clock& clock_;
  std::unique_ptr<AlertChannels> channels_;
  std::function<void(const ChannelStatus&)> channelsChanged_;
  QTimer* channelsTick_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  QSocketNotifier* serverReady_ = nullptr;            // a socket of the web server is ready
  std::unique_ptr<HistoryDocument> historyDocument_;  // while the server is open
  std::unique_ptr<WebApi> webApi_;                    // while the server is open
  // The replacements of this run, old and new ROM: the seeds from the log follow them.
  std::vector<std::pair<RomCode, RomCode>> replaced_;
  std::map<RomCode, std::optional<Calibration>> publishedCalibrations_;
  std::string recalibratedText_;
  bool serverOpened_ = false;
  bool stopped_ = false;
  bool workersStarted_ = false;
  MasterMaker makeMaster_;
  std::vector<BusChange> busChanges_;
  // Last: their workers end before anything they post to is destroyed.
  std::vector<std::unique_ptr<Bus>> buses_;
};
