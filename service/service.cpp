#include "service/service.h"

#include <QCoreApplication>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>

#include "engine/bus_survey.h"
#include "engine/engine.h"
#include "engine/headless_view.h"
#include "engine/program_setup.h"
#include "engine/program_signals.h"
#include "monitor/sensor_words.h"
#include "onewire/bus_masters.h"
#include "service/notify.h"
#include "service/options.h"
#include "service/watchdog.h"
#include "settings/mqtt_settings.h"
#include "settings/password_file.h"

namespace {

constexpr const char* ProgramName = "gradovikd";

// A plain line, for the command line's own answers.
void ErrorLine(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", ProgramName, text.c_str());
  std::fflush(stderr);
}

// A line the journal files at the given priority ('3' error: the program's own faults, '4'
// warning, '5' notice).
void JournalLine(char priority, const std::string& text) {
  std::fprintf(stderr, "<%c>%s: %s\n", priority, ProgramName, text.c_str());
  std::fflush(stderr);
}

void WarningLines(const std::string& path, const SettingsReport& report) {
  for (const SettingsWarning& warning : report.warnings)
    JournalLine('4', SettingsWarningLine(path, warning));
}

// The file named on the command line that is not there yet: the defaults, written out.
bool CreateSettingsFile(Engine& engine) {
  const std::string& path = engine.paths().settingsFile;
  engine.SaveSettings();
  if (ReadFileText(path).status == FileReadStatus::Read) {
    JournalLine('5', "файла настроек " + path + " не было: он создан с настройками по умолчанию");
    return true;
  }
  JournalLine('3', "файла настроек " + path + " нет, и создать его не удалось");
  return false;
}

// The start-up: a file that cannot be read whole ends it, and so does a missing one unless
// the command line named it, which makes it.
bool ReadSettingsAtStart(Engine& engine, bool named) {
  const std::string& path = engine.paths().settingsFile;
  switch (engine.ReadSettings()) {
    case FileReadStatus::Read:
      WarningLines(path, engine.settingsReport());
      return true;
    case FileReadStatus::Missing:
      if (named) return CreateSettingsFile(engine);
      JournalLine('3', "файла настроек " + path + " нет: напишите его (пример: " +
                           ExampleSettingsFile + ") или назовите другой параметром --config");
      return false;
    case FileReadStatus::Unreadable:
      break;
  }
  JournalLine('3', "файл настроек " + path + " не удаётся прочитать целиком");
  return false;
}

// One line: what the reload applied, the buses it added, removed or renamed, and what waits
// for a restart.
std::string ReloadLine(const SettingsReport& report, const std::vector<BusChange>& buses,
                       const std::string& recalibrated) {
  std::string line =
      "настройки прочитаны снова: порт, шины, интервал, пределы, термоконтроль, лог и датчики "
      "применены";
  if (!buses.empty()) line += "; " + BusChangesText(buses);
  // A calibration moves the readings from the next pass on: said, so that no step is a puzzle.
  if (!recalibrated.empty()) line += "; " + recalibrated;
  if (report.restartGroups.empty()) return line;
  std::string groups;
  for (const std::string& group : report.restartGroups)
    groups += (groups.empty() ? "[" : " и [") + group + "]";
  return line + "; " + groups + " изменены и вступят в силу после перезапуска службы";
}

void Reload(Engine& engine) {
  const std::string& path = engine.paths().settingsFile;
  if (!engine.ReloadSettings()) {
    JournalLine('3',
                "файл настроек " + path + " не удаётся прочитать целиком: настройки не изменились");
    return;
  }
  WarningLines(path, engine.settingsReport());
  JournalLine('5',
              ReloadLine(engine.settingsReport(), engine.busChanges(), engine.recalibratedText()));
}

// --check-config: the settings as they would be taken, in the file's own form, then every
// warning; 0 when there is none.
// One line when a bus stops reading (a port that does not open, failed passes, an adapter
// gone) and one when a pass reads its sensors again; not one at every retry of its worker.
// A bus that reads from the start says nothing.
void TellBusLines(const std::vector<BusLine>& lines, std::map<uint32_t, bool>& troubled) {
  for (const BusLine& line : lines) {
    const bool trouble = NoticeIsTrouble(line.kind);
    if (!trouble && line.kind != BusNoticeKind::PassSummary) continue;
    const auto [known, added] = troubled.try_emplace(line.bus, trouble);
    if (!added && known->second == trouble) continue;
    known->second = trouble;
    if (added && !trouble) continue;
    JournalLine(trouble ? '4' : '5', line.text);
  }
}

int CheckConfig(const std::string& path) {
  SettingsControls controls;
  Settings settings;
  SensorList sensors;
  SettingsReport report;
  const FileReadStatus status = ReadSettings(controls, settings, sensors, path, &report);
  if (status != FileReadStatus::Read) {
    std::printf("%s: %s\n", path.c_str(),
                status == FileReadStatus::Missing ? "файла нет" : "не удаётся прочитать целиком");
    return 1;
  }
  // Without the byte-order mark and the empty line that begin the file.
  const std::string text = SettingsFileText(controls, settings, sensors);
  std::fputs(text.substr(text.find('\n') + 1).c_str(), stdout);
  const std::string mqttProblem =
      MqttSettingsFrom(MqttFileGroup, MqttInstanceName(LocalHostName(), path)).problem;
  if (MqttFileGroup.texts && !mqttProblem.empty())
    report.warnings.push_back({0, "[MQTT] " + mqttProblem + "; MQTT не включится"});
  for (const SettingsWarning& warning : report.warnings)
    std::printf("%s\n", SettingsWarningLine(path, warning).c_str());
  return report.warnings.empty() ? 0 : 1;
}

// How long --list-sensors looks at each bus.
constexpr std::chrono::seconds SurveyLimit{15};

// Tells on standard error what kept one bus's look from listing it whole; false then.
bool SurveyWhole(const BusSurvey& survey, std::chrono::seconds limit) {
  if (survey.notice.kind == BusNoticeKind::PortNotOpened) {
    ErrorLine(NoticeText(survey.notice));
    return false;
  }
  if (survey.records.empty()) ErrorLine(NoticeText(survey.notice));
  if (!survey.measured && !survey.records.empty()) {
    ErrorLine("шина не прочитана за " + std::to_string(limit.count()) + " с");
    return false;
  }
  return true;
}

// --list-sensors: a search and one pass on every bus of the settings file, the port's and
// those of [Buses], all at once; a line per device.
int ListSensors(const std::string& path) {
  SettingsControls controls;
  Settings settings;
  SensorList sensors;
  // The buses and the adapters' options.
  if (ReadSettings(controls, settings, sensors, path) != FileReadStatus::Read) {
    ErrorLine("файл настроек " + path + " не прочитан");
    return 1;
  }
  const std::string port = controls.port.Get();
  const BusSettings buses = controls.buses.Get();
  if (port.empty() && buses.empty()) {
    ErrorLine("в файле настроек " + path + " не задан порт (Port) и нет шин ([Buses])");
    return 1;
  }
  const MasterOptions options{controls.lowCpu.Get(), controls.invert.Get()};
  std::vector<std::future<BusSurvey>> looks;
  if (!port.empty())
    looks.push_back(
        std::async(std::launch::async, [&] { return SurveyBus(port, options, SurveyLimit); }));
  for (const BusSetting& bus : buses) {
    looks.push_back(std::async(std::launch::async, [bus, options] {
      std::unique_ptr<BusMaster> master = MakeBusMaster(bus.kind, PosixSerial(), SystemClock());
      master->SetOptions(options);
      return SurveyBus(std::move(master), bus.address, SurveyLimit);
    }));
  }
  bool whole = true;
  for (std::future<BusSurvey>& look : looks) {
    const BusSurvey survey = look.get();
    for (const SensorRecord& record : survey.records)
      std::printf("%s\n", SurveyLine(record).c_str());
    std::fflush(stdout);
    whole = SurveyWhole(survey, SurveyLimit) && whole;
  }
  return whole ? 0 : 1;
}

}  // namespace

void EpisodeLines::OnEpisode(const EpisodeFact& episode) {
  std::fprintf(stderr, "%s%s\n", EpisodeIsWarning(episode.kind) ? "<4>" : "<5>",
               EpisodeText(episode).c_str());
  std::fflush(stderr);
}

// The first line of standard input (at most a few KiB, its line end not part of it) is the
// new password; its hash goes to path.
int SetPassword(const std::string& path) {
  std::string password;
  char chunk[256];
  while (password.size() < 4096 && password.find('\n') == std::string::npos &&
         std::fgets(chunk, sizeof chunk, stdin) != nullptr)
    password += chunk;
  password = password.substr(0, password.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string reason;
  if (!WritePasswordFile(path, password, reason)) {
    ErrorLine("пароль не записан в " + path + ": " + reason);
    return 1;
  }
  JournalLine('5', "хеш нового пароля записан в " + path);
  return 0;
}

int RunService(int argc, char** argv) {
  ToolkitArguments toolkit(argc, argv, "gradovikd");
  QCoreApplication application(toolkit.argc(), toolkit.argv());
  UseProgramLocale();
  const ServiceOptions options =
      ParseServiceOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (options.action) {
    case ServiceAction::Refuse:
      ErrorLine(options.error + " (gradovikd --help)");
      return 2;
    case ServiceAction::Help:
      std::fputs(ServiceUsage().c_str(), stdout);
      return 0;
    case ServiceAction::Version:
      std::printf("%s %s\n", ProgramName, GRADOVIK_VERSION);
      return 0;
    case ServiceAction::CheckConfig:
      return CheckConfig(options.paths.settingsFile);
    case ServiceAction::ListSensors:
      return ListSensors(options.paths.settingsFile);
    case ServiceAction::SetPassword:
      return SetPassword(options.passwordFile);
    case ServiceAction::Run:
      break;
  }
  IgnoreBrokenPipes();
  ProgramSignals programSignals(ShutdownSignals());

  ServiceNotifier notifier;
  // Status field 0 is what the service manager shows as the status; with several buses it
  // sums them up, and the journal tells when a bus stops reading and when it reads again.
  HeadlessView view(
      [&notifier](const std::string& text) { notifier.Status(text); },
      [troubled = std::map<uint32_t, bool>()](const std::vector<BusLine>& lines) mutable {
        TellBusLines(lines, troubled);
      });
  Engine engine(view, options.paths);
  EpisodeLines episodeLines;
  engine.AddEpisodeSink(episodeLines);
  ServiceWatchdog watchdog([&engine] { return engine.WorkerHeartbeats(); }, notifier);
  // One line per change of the broker link, with the reason it was lost, never one per
  // attempt, even when later attempts fail for another reason.
  engine.OnMqttStatusChange([told = std::optional<MqttLinkState>(),
                             toldDrop = std::string()](const MqttStatus& status) mutable {
    if (status.dropReason != toldDrop) {  // counted in /metrics, told once a reason
      toldDrop = status.dropReason;
      JournalLine('4', "MQTT: сообщения отброшены: " + toldDrop);
    }
    if (told == status.state) return;
    told = status.state;
    const bool trouble = !status.reason.empty() && status.state != MqttLinkState::Connected;
    JournalLine(trouble ? '4' : '5', MqttStatusText(status));
  });
  // One line per change of an alert channel's state, with its reason, not per retry.
  engine.OnChannelStatusChange([told = std::map<std::string, ChannelState>()](
                                   const ChannelStatus& status) mutable {
    const auto [known, added] = told.try_emplace(status.name, status.state);
    if (!added && known->second == status.state) return;
    known->second = status.state;
    const bool trouble = status.state == ChannelState::Off || status.state == ChannelState::Failing;
    JournalLine(trouble ? '4' : '5', ChannelStatusText(status));
  });
  engine.store().OnNotice([](const std::string& line) { JournalLine('3', line); });
  engine.OnLogNotice([](const std::string& line) { JournalLine('3', line); });
  if (!ReadSettingsAtStart(engine, options.settingsNamed)) return 1;
  if (!engine.StartRunning([&engine] { return engine.controls().port.Get(); }))
    JournalLine('3', view.serverText());
  notifier.Ready();
  watchdog.Start();

  QObject::connect(&programSignals, &ProgramSignals::received, &engine, [&](int signalNumber) {
    if (signalNumber == SIGHUP) {
      Reload(engine);
    } else {
      QCoreApplication::exit(0);
    }
  });
  QCoreApplication::exec();
  notifier.Stopping();
  return EndProgram(engine.Stop());
}
