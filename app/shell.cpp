#include "app/shell.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStatusBar>
#include <algorithm>
#include <cstdio>

#include "settings/atomic_file.h"
#include "ui/widgets.h"

#include "app/sensor_commands.h"
#include "settings/mqtt_settings.h"
#include "settings/settings.h"
#include "ui/ids.h"

Shell::Shell(Clock& clock, EnginePaths paths)
    : warmedSearch_(
          clock,
          [this](const std::string& text) {
            QMetaObject::invokeMethod(
                this,
                [this, text] { window_.statusBar()->showMessage(QString::fromStdString(text)); },
                Qt::QueuedConnection);
          },
          [this](const RomCode& rom, float rise) {
            QMetaObject::invokeMethod(
                this, [this, rom, rise] { NameWarmedSensor(rom, rise); }, Qt::QueuedConnection);
          }),
      engine_(window_, std::move(paths), clock) {
  engine_.AddListener(warmedSearch_);
  engine_.AddAlertSink(notifier_);
  engine_.OnHistoryChanged([this] { charts_.RefreshAll(); });
  window_.BindControls(controls_);
  engine_.AddListener(*this);
  engine_.AddRedrawListener(*this);
  connect(&tray_, &TrayIcon::openRequested, this, &Shell::OpenFromTray);
  connect(&tray_, &TrayIcon::quitRequested, this, &Shell::RequestQuit);
  ReachSessionBus();
}

// Asked for before anything else, and never waited for: a bus that does not answer in time
// leaves notifications off for the run, and the program goes on as without one.
void Shell::ReachSessionBus() {
  connect(&busProbe_, &SessionBusProbe::finished, this, [this](bool answered) {
    if (answered) {
      const QDBusConnection bus = QDBusConnection::sessionBus();
      notifier_.UseBus(bus);
      tray_.Attach(&bus);
    } else {
      window_.AddStatusToolTipLine("Уведомления отключены: сеансовая шина D-Bus не отвечает");
    }
  });
  busProbe_.Start();
}

void Shell::Start() {
  // Nothing needs a reset here: LoadSettings sets the server globals, from the file or to
  // their defaults, and the engine's buses and settings are new.
  window_.show();
  if (engine_.LoadSettings() == FileReadStatus::Unreadable)
    window_.ShowStatusNote(SettingsNotSavedText(engine_.paths().settingsFile));
  const EnginePaths& paths = engine_.paths();
  if (!paths.settingsSource.empty()) {
    window_.ShowStatusNote("Настройки прочитаны из " + paths.settingsSource +
                           "; изменения сохраняются в " + paths.settingsFile);
  }
  ShowSettingsWarnings();
  tray_.SetShown(controls_.tray.Get());
  // A first run has no port: field 0 says where to start until the worker has news.
  if (controls_.port.Get().empty()) window_.SetStatusText(NoPortHint);
  engine_.StartRunning([this] {
    // The value changes that loading made may have raised events: they are discarded here,
    // before any handler is bound, so that loading never saves or rescans.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    BindHandlers();
    return controls_.port.Get();
  });
}

// The first in the status bar, every one in its tool tip.
void Shell::ShowSettingsWarnings() {
  const EnginePaths& paths = engine_.paths();
  const std::string& read =
      paths.settingsSource.empty() ? paths.settingsFile : paths.settingsSource;
  const std::vector<SettingsWarning>& warnings = engine_.settingsReport().warnings;
  if (warnings.empty()) return;
  std::string first = SettingsWarningLine(read, warnings.front());
  if (warnings.size() > 1)
    first += " (и ещё " + std::to_string(warnings.size() - 1) + " — в подсказке)";
  window_.ShowStatusNote(first);
  for (size_t i = 1; i < warnings.size(); ++i)
    window_.AddStatusToolTipLine(SettingsWarningLine(read, warnings[i]));
}

void Shell::BindHandlers() {
  connect(&window_, &MainWindow::menuChosen, this, &Shell::OnMenu);
  connect(&window_, &MainWindow::controlEvent, this, &Shell::OnControl);
  connect(&window_, &MainWindow::droppedOnList, this, &Shell::OnDrop);
  connect(&window_, &MainWindow::portChanged, this, &Shell::OnPortChanged);
  connect(&window_, &MainWindow::closeRequested, this, &Shell::OnCloseRequested);
}

void Shell::OnCloseRequested() {
  if (controls_.tray.Get() && tray_.available()) {
    tray_.SetShown(true);
    window_.hide();
  } else {
    RequestQuit();
  }
}

void Shell::OpenFromTray() {
  window_.show();
  window_.raise();
  window_.activateWindow();
}

// Saved at once; the icon shows from now on.
void Shell::ToggleTray() {
  tray_.SetShown(ToggleCheck(MenuTray));
  Save();
}

void Shell::OnSnapshotMerged(const SensorList& sensors, const BusStats&) {
  tray_.ShowState(WorstState(sensors));
}

void Shell::Run() {
  if (!quitRequested_) QCoreApplication::exec();
}

void Shell::RequestQuit() {
  quitRequested_ = true;
  QCoreApplication::exit(0);
}

bool Shell::ShutDown() {
  engine_.RequestStop();
  window_.hide();
  tray_.SetShown(false);
  delete channelsDialog_;
  CloseNotices();
  // The connections go first: a save during the run that found no free descriptor is
  // made good here.
  engine_.CloseWebServer();
  Save();
  return engine_.Stop(WorkerStopLimit);
}

// Nothing of the program stays on the desktop after it: the close requests are sent, and
// answered by a service that is there, within a short bound.
void Shell::CloseNotices() {
  constexpr int CloseLimitMs = 250;
  notifier_.CloseAll();
  const QDeadlineTimer deadline(CloseLimitMs);
  while (notifier_.pendingCalls() > 0 && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
}

void Shell::Save() {
  engine_.SaveSettings();
}

void Shell::OnMenu(int id) {
  switch (id) {
    case MenuLog:
      ToggleLog();
      break;
    case MenuExit:
      RequestQuit();
      break;
    case MenuLowCpu:
      ToggleOption(MenuLowCpu, &MasterOptions::lowCpu);
      break;
    case MenuInvert:
      ToggleOption(MenuInvert, &MasterOptions::invertLines);
      break;
    case MenuNotify:
      if (!ToggleCheck(MenuNotify)) notifier_.CloseAll();
      break;
    case MenuAbout:
      window_.ShowAbout(engine_.paths().settingsFile, engine_.paths().logFile);
      break;
    case MenuRename:
      RenameSensor();
      break;
    case MenuDeleteMissing:
      DeleteMissing();
      break;
    case MenuChart:
      OpenChartOfSelected();
      break;
    case MenuChartAll:
      charts_.Open(std::nullopt);
      break;
    case MenuProperties:
      EditSensorChoices();
      break;
    case MenuReplace:
      ReplaceSelected();
      break;
    case MenuFindSensor:
      warmedSearch_.Start();
      window_.statusBar()->showMessage(QString::fromUtf8("Возьмите датчик в руку…"));
      break;
    case MenuExportNames:
      ExportNames();
      break;
    case MenuImportNames:
      ImportNames();
      break;
    case MenuSearch:
      SearchNow();
      break;
    case MenuSettings:
      EditProgramChoices();
      break;
    case MenuTray:
      ToggleTray();
      break;
    case MenuChannels:
      OpenChannels();
      break;
    case MenuBuses:
      EditBuses();
      break;
    default:
      break;
  }
}

void Shell::ToggleLog() {
  settings_.logEnabled.store(ToggleCheck(MenuLog) ? 1 : 0);
  Save();
}

bool Shell::ToggleCheck(int id) {
  const bool on = !window_.menuItem(id)->isChecked();
  window_.menuItem(id)->setChecked(on);
  return on;
}

// Every bus takes the option at its worker's next wait or speed switch.
void Shell::ToggleOption(int id, bool MasterOptions::*option) {
  MasterOptions options = engine_.BusOptions();
  options.*option = ToggleCheck(id);
  engine_.SetBusOptions(options);
}

void Shell::RenameSensor() {
  const int row = window_.CurrentRow();
  if (row < 0 || static_cast<size_t>(row) >= sensors_.size()) return;
  const std::string name = window_.AskSensorName(sensors_[row].cells[ColName].text);
  // The dialog runs its own event loop: the list may have changed meanwhile.
  if (name.empty() || static_cast<size_t>(row) >= sensors_.size()) return;
  sensors_[row].cells[ColName].text = name;
  view().UpdateSensorView(ViewRedraw);
}

// Unlike a rename, the choices are saved at once: the worker judges by them from its next
// pass on.
void Shell::OpenChannels() {
  if (channelsDialog_ == nullptr) {
    channelsDialog_ = new ChannelsDialog(engine_.channels(), &window_);
    channelsDialog_->setAttribute(Qt::WA_DeleteOnClose);
  }
  channelsDialog_->show();
  channelsDialog_->raise();
}

void Shell::EditSensorChoices() {
  const int row = window_.CurrentRow();
  if (row < 0 || static_cast<size_t>(row) >= sensors_.size()) return;
  const SensorRecord& shown = sensors_[row];
  const RomCode rom = shown.rom;
  const FamilyFacts& chip = FamilyOf(rom[0], shown.facts.model);
  std::optional<ResolutionOffer> offer;
  if (OffersResolution(chip, chip.maxBits))
    offer = ResolutionOffer{chip.minBits, chip.maxBits, shown.facts.resolutionBits};
  SensorChoices current{shown.cells[ColName].text, shown.ownLimits, shown.notify, false,
                        shown.calibration};
  current.resolution = shown.resolution;
  current.genuine = GenuineText(shown.facts.genuine);
  current.warning = ParasiteWarningText(shown.facts.genuine);
  current.limitSpan = OwnLimitSpanOf(rom[0]);
  const std::optional<SensorChoices> choices = window_.AskSensorChoices(
      current, RomText(rom), StartLimits(controls_.min.Get(), controls_.max.Get()), offer);
  // The dialog runs its own event loop: the list may have changed meanwhile.
  if (!choices || static_cast<size_t>(row) >= sensors_.size() || sensors_[row].rom != rom) return;
  SensorRecord& record = sensors_[row];
  if (!choices->name.empty()) record.cells[ColName].text = choices->name;
  record.ownLimits = choices->ownLimits;
  record.calibration = choices->calibration;
  record.resolution = choices->resolution;
  record.notify = choices->notify;
  if (choices->switchThermoOn) {
    controls_.thermo.Set(true);
    settings_.thermoControl.store(1);
  }
  PublishSensorChoices();
  // After the choices: the worker writes the resolution into the scratchpad before it copies.
  if (choices->copyToEeprom) settings_.eepromCopies.Add(rom);
  Save();
  view().UpdateSensorView(ViewRedraw);
  charts_.RefreshAll();  // their limit lines
}

namespace {

std::string NameAndRom(const SensorRecord& record) {
  return "«" + record.cells[ColName].text + "» " + RomText(record.rom);
}

}  // namespace

// The chosen row is the missing sensor or the new one; the other is asked for among those
// that fit.
void Shell::ReplaceSelected() {
  const int row = window_.CurrentRow();
  if (row < 0) return;
  const std::vector<size_t> candidates = engine_.ReplacementCandidates(static_cast<size_t>(row));
  if (candidates.empty()) return;
  const SensorRecord& chosen = sensors_[static_cast<size_t>(row)];
  const bool missing = chosen.present == 0;
  std::vector<std::string> items;
  std::vector<RomCode> roms;
  for (size_t i : candidates) {
    items.push_back(NameAndRom(sensors_[i]));
    roms.push_back(sensors_[i].rom);
  }
  const RomCode rom = chosen.rom;
  const std::string question = missing
                                   ? "Новый датчик на месте " + NameAndRom(chosen) +
                                         " (имя, пределы, уведомления и история перейдут к нему):"
                                   : "Датчик " + RomText(rom) +
                                         " ставится на место (его имя, пределы, уведомления и "
                                         "история перейдут к этому):";
  const int picked = window_.AskReplacement(question, items);
  // The dialog runs its own event loop: the list may have changed meanwhile.
  if (picked < 0 || static_cast<size_t>(picked) >= roms.size()) return;
  const RomCode other = roms[static_cast<size_t>(picked)];
  if (!engine_.ReplaceSensor(missing ? rom : other, missing ? other : rom)) return;
  charts_.RefreshAll();
}

std::string Shell::ExportNamesTo(const std::string& path, NamesForm form) {
  std::string reason;
  if (ReplaceFileAtomically(path, NamesFileText(sensors_, form), reason)) return "";
  return reason.empty() ? "не записан" : reason;
}

std::vector<std::string> Shell::ImportNamesFrom(const std::string& path) {
  const NamesFileRead read = ReadNamesFile(path);
  if (!read.problem.empty()) return {path + ": " + read.problem};
  const NamesImport import = ParseNamesFile(read.text);
  std::vector<std::string> told = ApplyNames(sensors_, import);
  told.insert(told.end(), import.problems.begin(), import.problems.end());
  PublishSensorChoices();
  Save();
  view().UpdateSensorView(ViewRedraw);
  charts_.RefreshAll();
  return told;
}

void Shell::NameWarmedSensor(const RomCode& rom, float rise) {
  const auto found = std::find_if(sensors_.begin(), sensors_.end(),
                                  [&](const SensorRecord& record) { return record.rom == rom; });
  if (found == sensors_.end()) return;
  const int row = static_cast<int>(found - sensors_.begin());
  window_.sensorList()->setCurrentCell(row, 0);
  char degrees[16];
  std::snprintf(degrees, sizeof degrees, "%.1f", rise);
  window_.statusBar()->showMessage(QString::fromStdString(
      "Это датчик «" + found->cells[ColName].text + "» " + RomText(rom) + ": +" + degrees + " °C"));
  RenameSensor();
}

void Shell::ExportNames() {
  const auto chosen = window_.AskNamesFile(true);
  if (!chosen) return;
  const std::string problem = ExportNamesTo(chosen->first, chosen->second);
  if (!problem.empty()) window_.ShowNamesReport("Экспорт имён", {chosen->first + ": " + problem});
}

void Shell::ImportNames() {
  const auto chosen = window_.AskNamesFile(false);
  if (chosen) window_.ShowNamesReport("Импорт имён", ImportNamesFrom(chosen->first));
}

void Shell::PublishSensorChoices() {
  engine_.PublishSensorChoices();
}

void Shell::OpenChartOfSelected() {
  const int row = window_.CurrentRow();
  if (row >= 0 && static_cast<size_t>(row) < sensors_.size()) charts_.Open(sensors_[row].rom);
}

void Shell::DeleteMissing() {
  RemoveMissingSensors(sensors_);
  PublishSensorChoices();
  settings_.missingDeleted.store(1, std::memory_order_relaxed);  // carries no other data
  view().UpdateSensorView(ViewRedraw);
}

void Shell::OnControl(int id, int subkind) {
  switch (id) {
    case IntervalSpin:
      settings_.interval.store(static_cast<uint16_t>(controls_.interval.Get()));
      Save();
      break;
    case ThermoCheck:
      settings_.thermoControl.store(controls_.thermo.Get() ? 1 : 0);
      Save();
      view().UpdateSensorView(ViewRedraw);  // the tips of own limits that wait for it
      break;
    case MinSpin:
      OnMinSpin(subkind);
      break;
    case MaxSpin:
      OnMaxSpin(subkind);
      break;
    case SensorListView:
      OnListView(subkind);
      break;
    default:
      break;
  }
}

// The arrow handlers keep the limits at least one degree apart; they run before the
// changed handler stores the value.
void Shell::OnMinSpin(int subkind) {
  const int value = controls_.min.Get();
  if (subkind == SubkindChanged) {
    settings_.thermoMin.store(static_cast<int16_t>(value));
    Save();
  } else if (subkind == SubkindArrowUp && value >= controls_.max.Get()) {
    controls_.min.Set(controls_.max.Get() - 1);
  }
}

void Shell::OnMaxSpin(int subkind) {
  const int value = controls_.max.Get();
  if (subkind == SubkindChanged) {
    settings_.thermoMax.store(static_cast<int16_t>(value));
    Save();
  } else if (subkind == SubkindArrowDown && value <= controls_.min.Get()) {
    controls_.max.Set(controls_.min.Get() + 1);
  }
}

void Shell::OnListView(int subkind) {
  if (subkind == SubkindDragStart) {
    dragSourceRow_ = window_.CurrentRow();
    if (dragSourceRow_ >= 0 && !window_.RunRowDrag()) dragSourceRow_ = -1;
  } else if (subkind == SubkindRightClick && window_.CurrentRow() >= 0) {
    window_.menuItem(MenuReplace)
        ->setEnabled(
            !engine_.ReplacementCandidates(static_cast<size_t>(window_.CurrentRow())).empty());
    window_.ShowSensorPopup();
  }
}

void Shell::OnDrop(int row) {
  if (row >= 0 && dragSourceRow_ >= 0 && row != dragSourceRow_) MoveSensor(dragSourceRow_, row);
}

void Shell::MoveSensor(int from, int to) {
  if (!MoveSensorRecord(sensors_, from, to)) return;
  PublishSensorChoices();  // of two records of one sensor, the first counts
  view().UpdateSensorView(ViewRedraw);
}

ProgramChoices Shell::CurrentProgramChoices() {
  const std::array<std::string, MqttKeyCount> mqtt = MqttTextsOf(MqttFileGroup);
  const MqttSettings broker = MqttSettingsFrom(MqttFileGroup, "");
  return {ServerEnable,
          ServerPort,
          ServerIPv6,
          ServerAddress,
          broker.enable,
          mqtt[static_cast<size_t>(MqttKey::Host)],
          broker.port,
          mqtt[static_cast<size_t>(MqttKey::Topic)],
          settings_.marginTenths.load(std::memory_order_relaxed),
          controls_.notify.Get()};
}

// Saved at once; the web server opens again as chosen, the broker's link at the next start.
void Shell::EditProgramChoices() {
  const ProgramChoices current = CurrentProgramChoices();
  const std::optional<ProgramChoices> chosen = window_.AskProgramChoices(current);
  if (!chosen || *chosen == current) return;
  std::array<std::string, MqttKeyCount> mqtt = MqttTextsOf(MqttFileGroup);
  const auto text = [&](MqttKey key) -> std::string& { return mqtt[static_cast<size_t>(key)]; };
  text(MqttKey::Enable) = chosen->mqttEnable ? "1" : "0";
  text(MqttKey::Host) = chosen->mqttHost;
  text(MqttKey::Port) = std::to_string(chosen->mqttPort);
  text(MqttKey::Topic) = chosen->mqttTopic;
  if (MqttFileGroup.texts || mqtt != MqttTextsOf(MqttGroup{})) MqttFileGroup.texts = mqtt;
  settings_.marginTenths.store(chosen->marginTenths, std::memory_order_relaxed);
  controls_.notify.Set(chosen->notify);
  if (!chosen->notify) notifier_.CloseAll();
  const bool serverChanged =
      chosen->serverEnable != current.serverEnable || chosen->serverPort != current.serverPort ||
      chosen->serverIPv6 != current.serverIPv6 || chosen->serverAddress != current.serverAddress;
  ServerEnable = chosen->serverEnable;
  ServerPort = chosen->serverPort;
  ServerIPv6 = chosen->serverIPv6;
  ServerAddress = chosen->serverAddress;
  Save();
  if (!serverChanged) return;
  engine_.CloseWebServer();
  window_.SetServerStatusText("");
  window_.SetServerToolTip("");
  engine_.StartWebServer();
  view().UpdateSensorView(ViewRedraw);  // the page's rows
}

// Saved at once; only the buses that changed start or end, and the status bar says which.
void Shell::EditBuses() {
  const BusSettings current = controls_.buses.Get();
  const std::optional<BusSettings> chosen = window_.AskBuses(current, controls_.port.Get());
  if (!chosen || *chosen == current) return;
  controls_.buses.Set(*chosen);
  const std::string changes = BusChangesText(engine_.ApplyBuses(*chosen));
  Save();
  if (!changes.empty()) window_.ShowStatusNote("Шины: " + changes);
}

// The same as choosing the port again: the worker opens it afresh and searches the bus.
void Shell::SearchNow() {
  settings_.rescanRequested.store(1, std::memory_order_release);
}

void Shell::OnPortChanged() {
  if (portChangeBusy_) return;
  portChangeBusy_ = true;
  engine_.ChangePort(controls_.port.Get());
  Save();
  portChangeBusy_ = false;
}
