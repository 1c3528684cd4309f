#include "service/service.h"

#include <QCoreApplication>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "engine/program_signals.h"
#include "service/notify.h"
#include "service/options.h"
#include "settings/stored_controls.h"

namespace {

constexpr const char* ProgramName = "gradovikd";

void ErrorLine(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", ProgramName, text.c_str());
  std::fflush(stderr);
}

std::string ProgramFolder(const char* argv0) {
  const std::string path = QCoreApplication::applicationDirPath().toStdString();
  if (!path.empty()) return path;
  const std::string self = argv0 != nullptr ? argv0 : "";
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// The start-up: a file that cannot be read whole ends it, a missing one leaves the defaults.
bool ReadSettingsAtStart(Engine& engine, StoredControls& controls) {
  const std::string& path = engine.paths().settingsFile;
  switch (engine.ReadSettings(controls)) {
    case FileReadStatus::Read:
      return true;
    case FileReadStatus::Missing:
      ErrorLine("файла настроек " + path + " нет: работа с настройками по умолчанию");
      return true;
    case FileReadStatus::Unreadable:
      break;
  }
  ErrorLine("файл настроек " + path + " не удаётся прочитать целиком");
  return false;
}

void Reload(Engine& engine, StoredControls& controls) {
  if (!engine.ReloadSettings(controls)) {
    ErrorLine("файл настроек " + engine.paths().settingsFile +
              " не удаётся прочитать целиком: настройки не изменились");
  }
}

}  // namespace

std::string AlertLine(const AlertNotice& notice) {
  std::string line = notice.summary + " — ";
  for (char c : notice.body) {
    if (c == '\n') {
      line += "; ";
    } else {
      line += c;
    }
  }
  return line;
}

void AlertLines::OnAlertNotice(const AlertNotice& notice) {
  std::fprintf(stderr, "%s%s\n", notice.urgent ? "<4>" : "<5>", AlertLine(notice).c_str());
  std::fflush(stderr);
}

int RunService(int argc, char** argv) {
  // Only the program's own name reaches the toolkit, as in the window.
  char fallbackName[] = "gradovikd";
  char* toolkitArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
  int toolkitArgc = 1;
  QCoreApplication application(toolkitArgc, toolkitArgv);
  std::setlocale(LC_NUMERIC, "C");
  const ServiceOptions options = ParseServiceOptions(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), ProgramFolder(argv[0]));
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
    case ServiceAction::Run:
      break;
  }
  // A browser that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  ProgramSignals programSignals({SIGINT, SIGTERM, SIGHUP});

  ServiceNotifier notifier;
  // Status field 0 is what the service manager shows as the status.
  HeadlessView view([&notifier](const std::string& text) { notifier.Status(text); });
  Engine engine(view, options.paths);
  StoredControls controls;
  AlertLines alertLines;
  engine.AddAlertSink(alertLines);
  engine.OnWorkerAlive([&notifier] { notifier.WatchdogPing(); });
  // One line per change of the broker link, with the reason it was lost, never one per
  // attempt, even when later attempts fail for another reason.
  engine.OnMqttStatusChange(
      [told = std::optional<MqttLinkState>()](const MqttStatus& status) mutable {
        if (told == status.state) return;
        told = status.state;
        ErrorLine(MqttStatusText(status));
      });
  // One line per change of an alert channel's state, with its reason, not per retry.
  engine.OnChannelStatusChange(
      [told = std::map<std::string, ChannelState>()](const ChannelStatus& status) mutable {
        const auto [known, added] = told.try_emplace(status.name, status.state);
        if (!added && known->second == status.state) return;
        known->second = status.state;
        ErrorLine(ChannelStatusText(status));
      });
  engine.store().OnNotice([](const std::string& line) { ErrorLine(line); });
  OwResetLink();
  if (!ReadSettingsAtStart(engine, controls)) return 1;
  if (!engine.StartWebServer()) ErrorLine(view.serverText());
  engine.view().UpdateSensorView(ViewRedraw);
  engine.StartWorker(controls.port);
  notifier.Ready();

  QObject::connect(&programSignals, &ProgramSignals::received, &engine, [&](int signalNumber) {
    if (signalNumber == SIGHUP) {
      Reload(engine, controls);
    } else {
      QCoreApplication::exit(0);
    }
  });
  QCoreApplication::exec();
  notifier.Stopping();
  if (!engine.Stop()) {
    // The worker is stuck in a bus exchange: the process end releases the port and the log.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
