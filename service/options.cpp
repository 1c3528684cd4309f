#include "service/options.h"

#include <optional>

#include "log/log.h"
#include "settings/settings.h"

namespace {

enum class Flag { Config, Log, History, Help, Version };

struct OptionRule {
  const char* name;
  Flag flag;
  bool takesValue;
};

constexpr OptionRule Options[] = {{"--config", Flag::Config, true},
                                  {"--log", Flag::Log, true},
                                  {"--history", Flag::History, true},
                                  {"--help", Flag::Help, false},
                                  {"--version", Flag::Version, false}};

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

}  // namespace

ServiceOptions ParseServiceOptions(const std::vector<std::string>& arguments,
                                   const std::string& programFolder) {
  std::optional<std::string> config;
  std::optional<std::string> log;
  std::string history;
  ServiceAction action = ServiceAction::Run;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const OptionRule* option = argument.rfind("--", 0) == 0 ? FindOption(name) : nullptr;
    if (option == nullptr) return Refuse("неизвестный параметр: " + argument);
    std::string value;
    if (option->takesValue && equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (option->takesValue && i + 1 < arguments.size()) {
      value = arguments[++i];
    } else if (option->takesValue || equals != std::string::npos) {
      return Refuse(std::string("параметру ") + option->name +
                    (option->takesValue ? " нужно значение" : " значение не нужно"));
    }
    if (option->takesValue && value.empty())
      return Refuse(std::string("параметру ") + option->name + " нужно значение");
    switch (option->flag) {
      case Flag::Config:
        config = value;
        break;
      case Flag::Log:
        log = value;
        break;
      case Flag::History:
        history = value;
        break;
      case Flag::Help:
        if (action == ServiceAction::Run) action = ServiceAction::Help;
        break;
      case Flag::Version:
        if (action == ServiceAction::Run) action = ServiceAction::Version;
        break;
    }
  }
  ServiceOptions options;
  options.action = action;
  options.paths.settingsFile = config.value_or(InFolder(programFolder, SettingsFileName));
  options.paths.logFile = log.value_or(InFolder(FolderOf(options.paths.settingsFile), LogFileName));
  options.paths.dataFolder = FolderOf(options.paths.logFile);
  options.paths.historyFile = history;  // empty: beside the log
  return options;
}

std::string ServiceUsage() {
  return "Использование: gradovikd [--config ФАЙЛ] [--log ФАЙЛ] [--history ФАЙЛ]\n"
         "Измеряет шину 1-Wire без окна: журнал, страница состояния, /metrics и "
         "/sensors.json.\n\n"
         "  --config ФАЙЛ  файл настроек (по умолчанию Gradovik.ini в папке программы);\n"
         "                 служба его только читает, SIGHUP читает его снова\n"
         "  --log ФАЙЛ     журнал показаний (по умолчанию DS18B20_Gradovik.log рядом с\n"
         "                 файлом настроек)\n"
         "  --history ФАЙЛ история показаний (по умолчанию Gradovik.history.db рядом с\n"
         "                 журналом)\n"
         "  --help         эта справка\n"
         "  --version      версия программы\n";
}
