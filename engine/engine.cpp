#include "engine/engine.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <optional>

#include "log/log.h"
#include "onewire/bus_masters.h"
#include "onewire/serial_master.h"
#include "settings/atomic_file.h"

namespace {

// The end of the log that seeds the history: some 330 000 lines, a day of three sensors read
// every second, read and parsed in well under a tenth of a second.
constexpr size_t LogSeedBytes = 16u << 20;
// Beyond this the log is taken to be on a disk that does not answer: the history starts
// with the worker's readings alone.
constexpr std::chrono::milliseconds LogSeedLimit{10000};
// How often the channels look for readings that do not come.
constexpr int ChannelsTickMs = 10000;

// The names, choices and order the file now gives, over the records shown: a listed sensor
// keeps its cells and reading under its new name and limits, one the file no longer lists
// stays at the end as "Новый" (with no choices of its own) while it is on the bus, and one
// only the file lists waits for the next merge.
SensorList TakeStoredOrder(SensorList& shown, SensorList stored) {
  std::vector<bool> taken(shown.size(), false);
  for (SensorRecord& record : stored) {
    size_t match = 0;
    while (match < shown.size() && (taken[match] || shown[match].rom != record.rom)) ++match;
    if (match == shown.size()) continue;
    SensorRecord fromFile = std::move(record);
    record = std::move(shown[match]);
    record.cells[ColName].text = std::move(fromFile.cells[ColName].text);
    record.cells[ColName].changed = CellTextChanged;
    record.ownLimits = fromFile.ownLimits;
    record.calibration = fromFile.calibration;
    record.resolution = fromFile.resolution;
    record.notify = fromFile.notify;
    record.replaces = fromFile.replaces;
    taken[match] = true;
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    if (taken[i] || shown[i].present == 0) continue;
    shown[i].cells[ColName].text = "Новый";
    shown[i].cells[ColName].changed = CellTextChanged;
    shown[i].ownLimits.reset();
    shown[i].calibration.reset();
    shown[i].resolution.reset();
    shown[i].notify = true;
    stored.push_back(std::move(shown[i]));
  }
  return stored;
}

}  // namespace

EnginePaths PathsInFolder(const std::string& folder) {
  return {folder + "/" + SettingsFileName, folder + "/" + LogFileName, folder,
          folder + "/" + HistoryFileName};
}

std::string HistoryFileOf(const EnginePaths& paths) {
  if (!paths.historyFile.empty()) return paths.historyFile;
  const size_t slash = paths.logFile.rfind('/');
  if (slash == std::string::npos) return HistoryFileName;
  return paths.logFile.substr(0, slash + 1) + HistoryFileName;
}

Engine::Engine(EngineView& view, EnginePaths paths, Clock& clock)
    : face_(view),
      paths_(std::move(paths)),
      alerts_(settings_, clock),
      journal_(settings_, clock),
      clock_(clock),
      makeMaster_([&clock](BusKind kind) { return MakeBusMaster(kind, PosixSerial(), clock); }) {
  // A file at the size limit (RLIMIT_FSIZE) fails its write like a full disk, instead of
  // killing the program with a line cut short.
  std::signal(SIGXFSZ, SIG_IGN);
  // The first bus: the settings file's port and sensors.
  AddBusWith(std::make_unique<SerialLinkMaster>(), true);
  // The episodes first, so that the documents built after the listeners and every later
  // listener see this pass's alert states.
  sync_.AddListener(alertWatch_);
  sync_.AddListener(journal_);
  sync_.AddListener(historyFeed_);
  sync_.AddListener(storeLink_.feed());
  sync_.UseAlerts(alerts_);
  sync_.UseFigures([this](BusFigures& figures) { AddConcernFigures(figures); });
  // Both go to status field 0 (the service makes it STATUS=); a face may send them elsewhere.
  storeLink_.OnNotice([this](const std::string& line) { face_.SetStatusText(line); });
  storeLink_.OnProgress([this](const std::string& text) { face_.SetProgressText(text); });
  sync_.UseLimits(settings_);
  sync_.UseHistory(history_);
  sync_.UseClock(clock);
  // With several buses each search message goes to its bus's line.
  events_.RouteSearchStatus(
      [this](uint8_t bus, const BusNotice& notice) { sync_.ShowSearchNotice(bus, notice); });
  sync_.UseBusTitles([this](uint8_t number) {
    for (const std::unique_ptr<Bus>& bus : buses_)
      if (bus->index() == number && bus->setting()) return BusTitle(*bus->setting());
    return std::string();
  });
}

// Without an orderly stop (a test, an early return) the workers are still stopped and
// joined before what they post to goes away.
Engine::~Engine() {
  events_.ForwardReads(nullptr);  // the workers may still read
  mqtt_.reset();                  // its thread posts to this object
  channels_.reset();              // so do the channels' threads
  if (!stopped_) RequestStop();
  if (!serverOpened_) return;
  StopWebServer();
  WithdrawDocuments();
}

namespace {

using BusList = std::vector<std::unique_ptr<Bus>>;

bool NumberTaken(const BusList& buses, uint8_t number) {
  return std::any_of(buses.begin(), buses.end(), [number](const std::unique_ptr<Bus>& bus) {
    return bus && bus->index() == number;
  });
}

// The lowest number no bus of either list has.
uint8_t FreeNumber(const BusList& buses, const BusList& more = {}) {
  uint8_t number = 0;
  while (NumberTaken(buses, number) || NumberTaken(more, number)) ++number;
  return number;
}

// Joins the workers of buses asked to stop that end within one limit for all of them; lets
// the others go. True when all ended.
bool EndWorkers(const BusList& buses, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool allEnded = true;
  for (const std::unique_ptr<Bus>& bus : buses) {
    if (!bus) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (bus->WaitFor(std::max(left, std::chrono::milliseconds{0}))) {
      bus->Join();
    } else {
      bus->Abandon();
      allEnded = false;
    }
  }
  return allEnded;
}

bool Unchanged(const Bus& bus, const BusSetting& setting) {
  return bus.setting() && bus.setting()->kind == setting.kind &&
         bus.setting()->address == setting.address;
}

}  // namespace

std::unique_ptr<Bus> Engine::MakeBus(std::unique_ptr<BusMaster> master, bool settingsRequests,
                                     uint8_t number) {
  auto bus = std::make_unique<Bus>(number, std::move(master), settingsShare_, settingsRequests,
                                   events_, clock_);
  sync_.AddBus(bus->shared(), number);
  if (!buses_.empty()) bus->SetOptions(BusOptions());
  return bus;
}

Bus& Engine::AddBusWith(std::unique_ptr<BusMaster> master, bool settingsRequests) {
  buses_.push_back(MakeBus(std::move(master), settingsRequests, FreeNumber(buses_)));
  return *buses_.back();
}

Bus& Engine::AddBus(std::unique_ptr<BusMaster> master, const std::string& portName) {
  Bus& bus = AddBusWith(std::move(master), false);
  bus.requests().portName.Store(portName);
  return bus;
}

std::vector<BusChange> Engine::ApplyBuses(const BusSettings& buses) {
  std::vector<BusChange> changes;
  // The first bus, and those the settings do not manage, stay as they are.
  BusList before;
  BusList unmanaged;
  for (size_t i = 1; i < buses_.size(); ++i)
    (buses_[i]->setting() ? before : unmanaged).push_back(std::move(buses_[i]));
  buses_.resize(1);
  std::move(unmanaged.begin(), unmanaged.end(), std::back_inserter(buses_));

  BusList placed(buses.size());
  for (size_t i = 0; i < buses.size(); ++i) {
    const auto same = std::find_if(before.begin(), before.end(), [&](const auto& bus) {
      return bus && Unchanged(*bus, buses[i]);
    });
    if (same == before.end()) continue;
    if ((*same)->setting()->name != buses[i].name)
      changes.push_back({BusChange::What::Renamed, buses[i]});
    (*same)->SetSetting(buses[i]);
    placed[i] = std::move(*same);
  }
  // Every worker that goes is asked at once, so that they end side by side within one bound.
  for (const std::unique_ptr<Bus>& bus : before) {
    if (!bus) continue;
    changes.push_back({BusChange::What::Removed, *bus->setting()});
    sync_.RemoveBus(bus->shared());
    bus->RequestStop();
  }
  EndWorkers(before, WorkerStopLimit);
  before.clear();

  for (size_t i = 0; i < buses.size(); ++i) {
    if (placed[i]) continue;
    changes.push_back({BusChange::What::Added, buses[i]});
    placed[i] = MakeBus(makeMaster_(buses[i].kind), false, FreeNumber(buses_, placed));
    placed[i]->SetSetting(buses[i]);
    placed[i]->requests().portName.Store(buses[i].address);
    if (workersStarted_) placed[i]->Start(buses[i].address);
  }
  // In the settings' order after the first bus.
  buses_.insert(buses_.begin() + 1, std::make_move_iterator(placed.begin()),
                std::make_move_iterator(placed.end()));
  return changes;
}

void Engine::ChangePort(const std::string& portName) {
  // A further bus on that port goes first, as a read of the file would leave it out: two
  // workers on one line would spoil each other's exchanges.
  BusSettings further = controls_.buses.Get();
  const BusSetting portBus{BusKind::Serial, portName, ""};
  const auto kept = std::remove_if(further.begin(), further.end(), [&](const BusSetting& bus) {
    return !portName.empty() && SameBus(bus, portBus);
  });
  if (kept != further.end()) {
    further.erase(kept, further.end());
    controls_.buses.Set(further);
    ApplyBuses(further);
  }
  settings_.portName.Store(portName);
  Bus& first = *buses_.front();
  if (workersStarted_ && !first.started()) {
    if (!portName.empty()) first.Start(portName);
    return;
  }
  // The worker reads portName only after it has seen the flag (acquire).
  settings_.rescanRequested.store(1, std::memory_order_release);
}

void Engine::TakeStoredBuses() {
  ApplyBuses(controls_.buses.Get());
}

std::string BusChangesText(const std::vector<BusChange>& changes) {
  static constexpr const char* Words[] = {"добавлена шина «", "убрана шина «",
                                          "переименована шина «"};
  std::string text;
  for (const BusChange& change : changes) {
    if (!text.empty()) text += ", ";
    text += Words[static_cast<int>(change.what)] + BusTitle(change.bus) + "»";
  }
  return text;
}

void Engine::SetBusOptions(MasterOptions options) {
  for (const std::unique_ptr<Bus>& bus : buses_) bus->SetOptions(options);
}

MasterOptions Engine::BusOptions() const {
  return buses_.front()->Options();
}

void Engine::TakeStoredOptions() {
  MasterOptions options = BusOptions();
  options.lowCpu = options.lowCpu || controls_.lowCpu.Get();
  options.invertLines = options.invertLines || controls_.invert.Get();
  SetBusOptions(options);
}

FileReadStatus Engine::LoadSettings() {
  settingsReport_ = {};
  FileReadStatus status;
  if (paths_.settingsSource.empty()) {
    status = ::LoadSettings(controls_, settings_, sensors_, paths_.settingsFile, &settingsReport_);
  } else {
    // Read from beside an installed program; what killed saves left is where they write.
    status =
        ::ReadSettings(controls_, settings_, sensors_, paths_.settingsSource, &settingsReport_);
    RemoveLeftoverTemporaryFiles(paths_.settingsFile);
  }
  TakeStoredOptions();
  TakeStoredBuses();
  TakeReplacements();
  PublishSensorChoices();
  return status;
}

FileReadStatus Engine::ReadSettings() {
  settingsReport_ = {};
  const FileReadStatus status =
      ::ReadSettings(controls_, settings_, sensors_, paths_.settingsFile, &settingsReport_);
  TakeStoredOptions();
  TakeStoredBuses();
  TakeReplacements();
  PublishSensorChoices();
  return status;
}

void Engine::SaveSettings() {
  ::SaveSettings(controls_, settings_, sensors_, paths_.settingsFile);
}

bool Engine::ReloadSettings() {
  const std::string portBefore = settings_.portName.Load();
  SensorList stored;
  SettingsReport report;
  if (!::ReloadSettings(controls_, settings_, stored, paths_.settingsFile, &report)) return false;
  settingsReport_ = std::move(report);
  TakeStoredOptions();
  sensors_ = TakeStoredOrder(sensors_, std::move(stored));
  TakeReplacements();
  PublishSensorChoices();
  sync_.UpdateSensorView(ViewRedraw);
  if (controls_.port.Get() != portBefore) ChangePort(controls_.port.Get());
  busChanges_ = ApplyBuses(controls_.buses.Get());
  emit settingsReloaded();
  return true;
}

void Engine::TakeReplacements() {
  for (SensorRecord& record : sensors_) {
    if (record.replaces) MoveHistory(*std::exchange(record.replaces, std::nullopt), record.rom);
  }
}

void Engine::MoveHistory(const RomCode& from, const RomCode& to) {
  history_.MoveSeries(from, to);
  storeLink_.MoveSeries(from, to);
  if (historyDocument_) historyDocument_->Forget();
  replaced_.emplace_back(from, to);
  if (historyChanged_) historyChanged_();
}

namespace {

bool NewInThisRun(const SensorRecord& record, const std::vector<RomCode>& known) {
  return record.present != 0 && (std::find(known.begin(), known.end(), record.rom) == known.end() ||
                                 record.cells[ColName].text == DefaultSensorName);
}

}  // namespace

std::vector<size_t> Engine::ReplacementCandidates(size_t position) const {
  std::vector<size_t> candidates;
  if (position >= sensors_.size()) return candidates;
  const SensorRecord& chosen = sensors_[position];
  const bool missing = chosen.present == 0;
  if (!missing && !NewInThisRun(chosen, settings_.knownRoms)) return candidates;
  for (size_t i = 0; i < sensors_.size(); ++i) {
    const SensorRecord& other = sensors_[i];
    if (i == position || other.rom[0] != chosen.rom[0]) continue;
    if (missing ? NewInThisRun(other, settings_.knownRoms) : other.present == 0)
      candidates.push_back(i);
  }
  return candidates;
}

bool Engine::ReplaceSensor(const RomCode& from, const RomCode& to) {
  const auto rom = [](const RomCode& code) {
    return [&code](const SensorRecord& record) { return record.rom == code; };
  };
  auto old = std::find_if(sensors_.begin(), sensors_.end(), rom(from));
  if (old == sensors_.end() || from == to || from[0] != to[0]) return false;
  SensorRecord moved = std::move(*old);
  const auto fresh = std::find_if(sensors_.begin(), sensors_.end(), rom(to));
  if (fresh != sensors_.end()) {
    SensorRecord live = std::move(*fresh);
    live.cells[ColName] = moved.cells[ColName];
    live.ownLimits = moved.ownLimits;
    live.notify = moved.notify;
    live.calibration = moved.calibration;
    moved = std::move(live);
    const auto place = (old - sensors_.begin()) - (fresh < old ? 1 : 0);
    sensors_.erase(fresh);
    old = sensors_.begin() + place;
  } else {
    moved.rom = to;
    moved.cells[ColSerial].text = RomText(to);
    moved.cells[ColSerial].changed = CellTextChanged;
  }
  moved.cells[ColName].changed = CellTextChanged;
  *old = std::move(moved);
  MoveHistory(from, to);
  PublishSensorChoices();
  SaveSettings();
  sync_.UpdateSensorView(ViewRedraw);
  return true;
}

void Engine::PublishSensorChoices() {
  ::PublishSensorChoices(settings_, sensors_);
  std::map<RomCode, std::optional<Calibration>> published;
  const int64_t now = WallClockMs();
  recalibratedText_.clear();
  for (const SensorRecord& record : sensors_) {
    if (!published.emplace(record.rom, record.calibration).second) continue;
    const auto before = publishedCalibrations_.find(record.rom);
    if (before == publishedCalibrations_.end() || before->second == record.calibration) continue;
    history_.AddGap(record.rom, now);
    recalibratedText_ += (recalibratedText_.empty() ? "калибровка изменена: " : "; ") +
                         record.cells[ColName].text + " — " +
                         (record.calibration ? CalibrationWords(*record.calibration)
                                             : std::string("без калибровки"));
  }
  publishedCalibrations_ = std::move(published);
}

bool Engine::StartWebServer() {
  if (!ServerEnable) return true;
  RunWebServerStartup(*this, ServerPort, ServerIPv6, ServerAddress);
  serverOpened_ = pollTimer_ != nullptr;
  if (serverOpened_) ServeDocuments();
  return serverOpened_;
}

// The documents answered from the engine's state at the time of the request.
void Engine::ServeDocuments() {
  historyDocument_ = std::make_unique<HistoryDocument>(
      history_,
      [this](int64_t fromMs, int64_t toMs, int64_t binMs, StoreLink::SeriesDone done) {
        return storeLink_.QuerySeries(fromMs, toMs, binMs, std::move(done));
      },
      WallClockMs,
      [this] {
        return ReadingGapMs(
            std::max<int64_t>(1, settings_.interval.load(std::memory_order_relaxed)) * 1000);
      });
  ServeDocument(std::string(HistoryJsonPath), false,
                [this](const WebRequest& request, HttpReplyFn reply) {
                  historyDocument_->Answer(request, std::move(reply));
                });
  webApi_ = std::make_unique<WebApi>(
      sensors_, [] { return ServerPasswordFile; }, [this] { TakeWebChange(); }, WallClockMs);
  webApi_->UseEepromCopy([this](const RomCode& rom) { settings_.eepromCopies.Add(rom); });
  webApi_->UseBuses({[this] { return controls_.buses.Get(); },
                     [this] { return controls_.port.Get(); },
                     [this](const BusSettings& buses) {
                       controls_.buses.Set(buses);
                       return BusChangesText(ApplyBuses(buses));
                     }});
  webApi_->Serve();
  if (ServerLoginToRead >= LoginToReadDocuments)
    webApi_->LockReading(ServerLoginToRead >= LoginToReadAll);
}

void Engine::WithdrawDocuments() {
  ServeDocument(std::string(HistoryJsonPath), false, {});
  historyDocument_.reset();
  webApi_.reset();
}

// A change of sensors from the web: judged by from the next pass, saved the way the face
// saves, shown in the face and the documents at once.
void Engine::TakeWebChange() {
  PublishSensorChoices();
  SaveSettings();
  sync_.UpdateSensorView(ViewRedraw);
}

void Engine::SetServerStatusText(const std::string& text) {
  face_.SetServerStatusText(text);
}

// A ready socket wakes a poll at once; the tick runs only while the server has work left
// that no socket announces (a poll that used up its budget, events already queued, an
// accept to retry), so that an idle server costs the loop thread nothing. A woken poll that
// used up its budget leaves the rest to the tick, so that a flood of requests takes the
// loop thread no more often than the tick does.
void Engine::StartPollTimer(int periodMs) {
  if (pollTimer_ == nullptr) {
    pollTimer_ = new QTimer(this);
    connect(pollTimer_, &QTimer::timeout, this, &Engine::PollOnTick);
  }
  delete serverReady_;
  serverReady_ = nullptr;
  if (const int ready = WebServerReadyDescriptor(); ready >= 0) {
    serverReady_ = new QSocketNotifier(ready, QSocketNotifier::Read, this);
    connect(serverReady_, &QSocketNotifier::activated, this, &Engine::PollOnWake);
  }
  pollTimer_->setInterval(periodMs);
  pollTimer_->start();  // the first tick takes what came before the descriptor was watched
}

void Engine::PollOnTick() {
  const bool spent = PollWebServer() != 0;
  if (serverReady_ != nullptr) serverReady_->setEnabled(true);
  if (!spent && !WebServerWantsTick()) pollTimer_->stop();
}

void Engine::PollOnWake() {
  const bool spent = PollWebServer() != 0;
  if (spent) serverReady_->setEnabled(false);
  if ((spent || WebServerWantsTick()) && !pollTimer_->isActive()) pollTimer_->start();
}

void Engine::CloseWebServer() {
  if (!serverOpened_) return;
  delete serverReady_;
  serverReady_ = nullptr;
  if (pollTimer_ != nullptr) pollTimer_->stop();
  StopWebServer();
  WithdrawDocuments();
  serverOpened_ = false;
}

// The readings of the last day that the log holds, read on a thread of their own and put in
// front of the worker's on this one.
void Engine::SeedHistory() {
  historySeed_.Start(paths_.logFile, WallClockMs(), LogSeedBytes, LogSeedLimit, [this] {
    inbox_.Post([this] {
      std::optional<SensorHistory> older = historySeed_.Take();
      if (!older) return;
      for (const auto& [from, to] : replaced_) older->MoveSeries(from, to);
      history_.AddOlder(std::move(*older));
      if (historyChanged_) historyChanged_();
    });
  });
}

bool Engine::StartRunning(const std::function<std::string()>& lastStep) {
  const bool listening = StartWebServer();
  sync_.UpdateSensorView(ViewRedraw);
  StartWorker(lastStep());
  return listening;
}

void Engine::StartWorker(const std::string& portName) {
  UseLogFile(paths_.logFile);
  OnLogTrouble([this](const std::string& line) {
    inbox_.Post([this, line] { logNotice_ ? logNotice_(line) : face_.SetStatusText(line); });
  });
  storeLink_.Start(HistoryFileOf(paths_), paths_.logFile);
  SeedHistory();
  for (const SensorRecord& record : sensors_) settings_.knownRoms.push_back(record.rom);
  StartMqtt();
  StartChannels();
  workersStarted_ = true;
  settings_.portName.Store(portName);
  // Without a port the first bus waits for one, unless it is the only bus: then it says
  // where to start, as it always has.
  if (!portName.empty() || buses_.size() == 1) buses_.front()->Start(portName);
  for (size_t i = 1; i < buses_.size(); ++i)
    buses_[i]->Start(buses_[i]->requests().portName.Load());
}

// The settings group is read once, like the server's. The publisher's thread reports its
// state; the face shows it on the loop thread.
void Engine::StartMqtt() {
  mqtt_ = std::make_unique<MqttPublisher>(
      MqttSettingsFrom(MqttFileGroup, MqttInstanceName(LocalHostName(), paths_.settingsFile)));
  mqtt_->OnStatusChange([this](const MqttStatus& status) {
    inbox_.Post([this, status] { ShowMqttStatus(status); });
  });
  sync_.AddListener(*mqtt_);
  sync_.AddRedrawListener(*mqtt_);
  mqtt_->Start();
  events_.ForwardReads(mqtt_.get());
}

// The channels are read once, like the broker link. They hear each pass after the episodes;
// a timer looks for readings that do not come, even when no pass comes at all.
void Engine::StartChannels() {
  AlertChannelsSettings settings = AlertChannelsFrom(AlertChannelsFileGroup);
  if (settings.channels.empty()) return;
  channels_ = std::make_unique<AlertChannels>(std::move(settings), alerts_, settings_, clock_);
  channels_->OnStatusChange([this](const ChannelStatus& status) {
    inbox_.Post([this, status] {
      if (channelsChanged_) channelsChanged_(status);
    });
  });
  alertWatch_.AddSink(*channels_);
  sync_.AddListener(*channels_);
  channelsTick_ = new QTimer(this);
  connect(channelsTick_, &QTimer::timeout, this, [this] { channels_->OnTick(); });
  channelsTick_->start(ChannelsTickMs);
  channels_->Start();
}

namespace {

void AddChannelFigures(const AlertChannels& channels, BusFigures& figures) {
  figures.alertQueueLength = channels.QueueLength();
  for (const ChannelStatus& status : channels.Statuses()) {
    AlertChannelFigures& channel = figures.alertChannels.emplace_back();
    channel.name = status.name;
    for (size_t kind = 0; kind < NoticeKindCount; ++kind)
      channel.sent.emplace_back(NoticeKindName(static_cast<NoticeKind>(kind)), status.sent[kind]);
    channel.failed = status.lost;
    channel.dropped = status.dropped;
  }
}

}  // namespace

// The store's and the broker link's figures for /metrics.
void Engine::AddConcernFigures(BusFigures& figures) const {
  figures.historyWriteFailures = storeLink_.WriteFailures();
  figures.historySkippedReadings = storeLink_.SkippedReadings();
  figures.logWriteFailures = LogWriteFailures();
  if (channels_) AddChannelFigures(*channels_, figures);
  if (!mqtt_) return;
  const MqttStatus status = mqtt_->Status();
  figures.mqttConnected = status.state == MqttLinkState::Connected;
  figures.mqttMessages = status.messages;
  figures.mqttDroppedTopic = status.droppedTopic;
  figures.mqttDroppedSize = status.droppedSize;
}

void Engine::ShowMqttStatus(const MqttStatus& status) {
  face_.SetServerToolTip(MqttStatusText(status));
  if (mqttChanged_) mqttChanged_(status);
}

void Engine::RequestStop() {
  for (const std::unique_ptr<Bus>& bus : buses_) bus->RequestStop();
}

bool Engine::Stop(std::chrono::milliseconds limit) {
  stopped_ = true;
  RequestStop();
  if (mqtt_) mqtt_->Stop();
  if (channels_) channels_->Stop();
  // The store is fed on this thread: its last minute needs no word from the worker.
  storeLink_.Close(StoreCloseLimit);
  if (!EndWorkers(buses_, limit)) return false;
  CloseLogFile();
  OnLogTrouble({});
  return true;
}
