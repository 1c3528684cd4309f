#pragma once
// The service's command line.
#include <string>
#include <vector>

#include "engine/engine.h"

enum class ServiceAction { Run, Help, Version, Refuse };

struct ServiceOptions {
  ServiceAction action = ServiceAction::Run;
  EnginePaths paths;
  std::string error;  // one line, for Refuse
};

// --config FILE (default Gradovik.ini in programFolder), --log FILE (default the log's name
// beside the settings file), --help, --version; "--config=FILE" as well. The folder for
// further files is the log's. An unknown option, a stray argument or a missing value refuses.
ServiceOptions ParseServiceOptions(const std::vector<std::string>& arguments,
                                   const std::string& programFolder);

// The text of --help.
std::string ServiceUsage();
