#include "engine/engine.h"

#include <QTimer>
#include <algorithm>

#include "log/log.h"
#include "settings/atomic_file.h"

namespace {

// The end of the log that seeds the history: some 330 000 lines, a day of three sensors read
// every second, read and parsed in well under a tenth of a second.
constexpr size_t LogSeedBytes = 16u << 20;

// The names and order the file now gives, over the records shown: a listed sensor keeps its
// cells and reading under its new name, one the file no longer lists stays at the end as
// "Новый" while it is on the bus, and one only the file lists waits for the next merge.
SensorList TakeStoredOrder(SensorList& shown, SensorList stored) {
  std::vector<bool> taken(shown.size(), false);
  for (SensorRecord& record : stored) {
    size_t match = 0;
    while (match < shown.size() && (taken[match] || shown[match].rom != record.rom)) ++match;
    if (match == shown.size()) continue;
    std::string name = std::move(record.cells[ColName].text);
    record = std::move(shown[match]);
    record.cells[ColName].text = std::move(name);
    record.cells[ColName].changed = CellTextChanged;
    taken[match] = true;
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    if (taken[i] || shown[i].present == 0) continue;
    shown[i].cells[ColName].text = "Новый";
    shown[i].cells[ColName].changed = CellTextChanged;
    stored.push_back(std::move(shown[i]));
  }
  return stored;
}

}  // namespace

EnginePaths PathsInFolder(const std::string& folder) {
  return {folder + "/" + SettingsFileName, folder + "/" + LogFileName, folder};
}

Engine::Engine(EngineView& view, EnginePaths paths, Clock& clock)
    : face_(view),
      paths_(std::move(paths)),
      alerts_(settings_, clock),
      context_{settings_, shared_, events_, clock} {
  // The episodes first, so that the documents built after the listeners and every later
  // listener see this pass's alert states.
  sync_.AddListener(alertWatch_);
  sync_.AddListener(historyFeed_);
  sync_.UseAlerts(alerts_);
}

// Without an orderly stop (a test, an early return) the worker is still stopped and joined
// before what it posts to goes away.
Engine::~Engine() {
  if (!stopped_) settings_.stopRequested.store(1);
  if (serverOpened_) StopWebServer();
}

FileReadStatus Engine::LoadSettings(SettingsControls& controls) {
  if (paths_.settingsSource.empty()) {
    return ::LoadSettings(controls, settings_, sensors_, paths_.settingsFile);
  }
  // Read from beside an installed program; what killed saves left is where they write.
  const FileReadStatus status =
      ::ReadSettings(controls, settings_, sensors_, paths_.settingsSource);
  RemoveLeftoverTemporaryFiles(paths_.settingsFile);
  return status;
}

FileReadStatus Engine::ReadSettings(SettingsControls& controls) {
  return ::ReadSettings(controls, settings_, sensors_, paths_.settingsFile);
}

void Engine::SaveSettings(SettingsControls& controls) {
  ::SaveSettings(controls, settings_, sensors_, paths_.settingsFile);
}

bool Engine::ReloadSettings(SettingsControls& controls) {
  const std::string portBefore = settings_.portName.Load();
  SensorList stored;
  if (!::ReloadSettings(controls, settings_, stored, paths_.settingsFile)) return false;
  sensors_ = TakeStoredOrder(sensors_, std::move(stored));
  sync_.UpdateSensorView(ViewRedraw);
  if (controls.PortText() != portBefore) {
    settings_.portName.Store(controls.PortText());
    // The worker reads portName only after it has seen the flag (acquire).
    settings_.rescanRequested.store(1, std::memory_order_release);
  }
  emit settingsReloaded();
  return true;
}

bool Engine::StartWebServer() {
  if (!ServerEnable) return true;
  RunWebServerStartup(*this, ServerPort, ServerIPv6);
  serverOpened_ = pollTimer_ != nullptr;
  return serverOpened_;
}

void Engine::SetServerStatusText(const std::string& text) {
  face_.SetServerStatusText(text);
}

void Engine::StartPollTimer(int periodMs) {
  if (pollTimer_ == nullptr) {
    pollTimer_ = new QTimer(this);
    connect(pollTimer_, &QTimer::timeout, this, [] { PollWebServer(); });
  }
  pollTimer_->start(periodMs);
}

// The history starts with the readings of the last day that the log holds, then takes every
// pass of the worker.
void Engine::StartWorker(const std::string& portName) {
  UseLogFile(paths_.logFile);
  SeedHistoryFromLog(history_, paths_.logFile, WallClockMs(), LogSeedBytes);
  for (const SensorRecord& record : sensors_) settings_.knownRoms.push_back(record.rom);
  settings_.portName.Store(portName);
  worker_.Start([this] { MeasurementWorker(context_); });
}

void Engine::RequestStop() {
  settings_.stopRequested.store(1);
}

bool Engine::Stop(std::chrono::milliseconds limit) {
  stopped_ = true;
  RequestStop();
  if (!worker_.WaitFor(limit)) {
    worker_.Detach();
    return false;
  }
  worker_.Join();
  CloseLogFile();
  return true;
}
