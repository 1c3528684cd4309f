#include "service/options.h"

#include <optional>

#include "log/log.h"
#include "settings/settings.h"
#include "store/history_store.h"

namespace {

enum class Flag { Config, Log, History, CheckConfig, ListSensors, SetPassword, Help, Version };
enum class Value { None, Required, Optional };

struct OptionRule {
  const char* name;
  Flag flag;
  Value value;
};

constexpr OptionRule Options[] = {{"--config", Flag::Config, Value::Required},
                                  {"--log", Flag::Log, Value::Required},
                                  {"--history", Flag::History, Value::Required},
                                  {"--check-config", Flag::CheckConfig, Value::Optional},
                                  {"--list-sensors", Flag::ListSensors, Value::None},
                                  {"--set-password", Flag::SetPassword, Value::Required},
                                  {"--help", Flag::Help, Value::None},
                                  {"--version", Flag::Version, Value::None}};

const OptionRule* FindOption(const std::string& name) {
  for (const OptionRule& rule : Options) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string InFolder(const std::string& folder, const char* name) {
  return (folder.empty() || folder.back() == '/' ? folder : folder + "/") + name;
}

ServiceOptions Refuse(std::string error) {
  ServiceOptions options;
  options.action = ServiceAction::Refuse;
  options.error = std::move(error);
  return options;
}

// An optional value is the next argument unless that is an option itself.
bool TakesNext(const OptionRule& option, const std::vector<std::string>& arguments, size_t i) {
  if (i + 1 >= arguments.size() || option.value == Value::None) return false;
  return option.value == Value::Required || arguments[i + 1].rfind("--", 0) != 0;
}

ServiceAction ActionOf(Flag flag) {
  switch (flag) {
    case Flag::CheckConfig:
      return ServiceAction::CheckConfig;
    case Flag::ListSensors:
      return ServiceAction::ListSensors;
    case Flag::SetPassword:
      return ServiceAction::SetPassword;
    case Flag::Help:
      return ServiceAction::Help;
    case Flag::Version:
      return ServiceAction::Version;
    default:
      return ServiceAction::Run;
  }
}

}  // namespace

ServiceOptions ParseServiceOptions(const std::vector<std::string>& arguments) {
  std::optional<std::string> config;
  std::optional<std::string> log;
  std::string history;
  std::string passwordFile;
  ServiceAction action = ServiceAction::Run;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const OptionRule* option = argument.rfind("--", 0) == 0 ? FindOption(name) : nullptr;
    if (option == nullptr) return Refuse("неизвестный параметр: " + argument);
    const bool takesValue = option->value != Value::None;
    std::optional<std::string> value;
    if (takesValue && equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (TakesNext(*option, arguments, i)) {
      value = arguments[++i];
    } else if (option->value == Value::Required || equals != std::string::npos) {
      return Refuse(std::string("параметру ") + option->name +
                    (takesValue ? " нужно значение" : " значение не нужно"));
    }
    if (value && value->empty())
      return Refuse(std::string("параметру ") + option->name + " нужно значение");
    switch (option->flag) {
      case Flag::Config:
        config = value;
        break;
      case Flag::Log:
        log = value;
        break;
      case Flag::History:
        history = *value;
        break;
      case Flag::SetPassword:
        if (action == ServiceAction::Run) passwordFile = *value;
        [[fallthrough]];
      case Flag::CheckConfig:
        if (value && option->flag == Flag::CheckConfig) config = value;
        [[fallthrough]];
      default:
        if (action == ServiceAction::Run) action = ActionOf(option->flag);
        break;
    }
  }
  ServiceOptions options;
  options.action = action;
  options.passwordFile = passwordFile;
  options.settingsNamed = config.has_value();
  options.paths.settingsFile = config.value_or(ServiceSettingsFile);
  // Named files keep theirs together; the installed service spreads them as the system does.
  const std::string logFolder = config ? FolderOf(*config) : ServiceLogFolder;
  options.paths.logFile = log.value_or(InFolder(logFolder, LogFileName));
  const bool spread = !config && !log && history.empty();
  options.paths.historyFile =
      spread ? InFolder(ServiceStateFolder, HistoryFileName) : history;  // empty: beside the log
  options.paths.dataFolder = spread ? ServiceStateFolder : FolderOf(options.paths.logFile);
  return options;
}

std::string ServiceUsage() {
  return "Использование: gradovikd [--config ФАЙЛ] [--log ФАЙЛ] [--history ФАЙЛ]\n"
         "       gradovikd --check-config [ФАЙЛ]\n"
         "       gradovikd --list-sensors [--config ФАЙЛ]\n"
         "       gradovikd --set-password ФАЙЛ\n"
         "Измеряет шину 1-Wire без окна: журнал, страница состояния, /metrics и "
         "/sensors.json.\n\n"
         "  --config ФАЙЛ  файл настроек (по умолчанию /etc/gradovik/Gradovik.ini, без\n"
         "                 него служба не начинает работу; названный файл, которого нет,\n"
         "                 создаётся с настройками по умолчанию); служба его только\n"
         "                 читает, SIGHUP читает его снова\n"
         "  --log ФАЙЛ     журнал показаний (по умолчанию /var/log/gradovik/\n"
         "                 DS18B20_Gradovik.log, с --config рядом с файлом настроек)\n"
         "  --history ФАЙЛ история показаний (по умолчанию /var/lib/gradovik/\n"
         "                 Gradovik.history.db, с --config или --log рядом с журналом)\n"
         "  --check-config [ФАЙЛ]\n"
         "                 показывает действующие настройки и каждое замечание к файлу;\n"
         "                 статус 0, когда замечаний нет, иначе 1\n"
         "  --list-sensors показывает каждое устройство на каждой шине: ROM, ID для\n"
         "                 файла настроек, семейство, питание и показание\n"
         "  --set-password ФАЙЛ\n"
         "                 читает новый пароль страниц /ui/ со стандартного ввода и\n"
         "                 записывает в ФАЙЛ его хеш (PasswordFile в группе [Server])\n"
         "  --help         эта справка\n"
         "  --version      версия программы\n";
}
