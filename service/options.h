#pragma once
// The service's command line.
#include <string>
#include <vector>

#include "engine/engine.h"

enum class ServiceAction { Run, CheckConfig, ListSensors, SetPassword, Help, Version, Refuse };

// Where an installed service keeps its files when the command line names none.
inline constexpr const char* ServiceSettingsFile = "/etc/gradovik/Gradovik.ini";
inline constexpr const char* ServiceLogFolder = "/var/log/gradovik";
inline constexpr const char* ServiceStateFolder = "/var/lib/gradovik";
// The example the package ships, named where a missing settings file ends the start.
inline constexpr const char* ExampleSettingsFile = "/usr/share/doc/gradovikd/examples/Gradovik.ini";

struct ServiceOptions {
  ServiceAction action = ServiceAction::Run;
  EnginePaths paths;
  // The settings file was named (--config, or the file of --check-config): a missing one is
  // made with the defaults instead of ending the start.
  bool settingsNamed = false;
  std::string passwordFile;  // for SetPassword
  std::string error;         // one line, for Refuse
};

// --config FILE (default ServiceSettingsFile), --log FILE (default the log's name in
// ServiceLogFolder, or beside a settings file that --config names), --history FILE (default
// the history store in ServiceStateFolder, or beside the log the command line names),
// --check-config [FILE], --list-sensors, --help, --version; "--config=FILE" as well. The
// folder for further files is the history store's. The first of --check-config,
// --list-sensors, --help and --version is what the program does. An unknown option, a stray
// argument or a missing value refuses.
ServiceOptions ParseServiceOptions(const std::vector<std::string>& arguments);

// The text of --help.
std::string ServiceUsage();
