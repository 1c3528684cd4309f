#include "settings/file_places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

// A base folder of the XDG rules: the variable when it holds an absolute path (a relative one
// is to be ignored), else the default below the home folder; empty when there is neither.
fs::path XdgBase(const std::string& variable, const std::string& home, const char* below) {
  if (!variable.empty() && variable.front() == '/') return fs::path(variable).lexically_normal();
  if (!home.empty() && home.front() == '/') return (fs::path(home) / below).lexically_normal();
  return {};
}

FilePlaces BesideProgram(const fs::path& folder) {
  FilePlaces places;
  places.settingsFile = folder / SettingsFileName;
  places.settingsSource = places.settingsFile;
  places.stateFolder = folder;
  return places;
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string HomeFolder() {
  std::string home = EnvironmentValue("HOME");
  if (!home.empty()) return home;
  const passwd* user = ::getpwuid(::getuid());
  return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

// Makes every missing folder of path, from the top down, with mode 0700.
bool CreateFolders(const fs::path& path) {
  fs::path partial;
  for (const fs::path& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat made {};
  return ::stat(path.c_str(), &made) == 0 && S_ISDIR(made.st_mode);
}

}  // namespace

FilePlaces ChooseFilePlaces(const FileEnvironment& environment, const PlaceProbes& probes) {
  const fs::path& program = environment.programFolder;
  const bool installed =
      !environment.installedMenuEntry.empty() && probes.fileExists(environment.installedMenuEntry);
  if (!installed && probes.folderWritable(program)) return BesideProgram(program);
  const fs::path config = XdgBase(environment.xdgConfigHome, environment.home, ".config");
  const fs::path state = XdgBase(environment.xdgStateHome, environment.home, ".local/state");
  // Without a home of the user's own nothing better than the program's folder is known.
  if (config.empty() || state.empty()) return BesideProgram(program);

  FilePlaces places;
  places.settingsFile = config / PlacesFolderName / SettingsFileName;
  places.settingsSource = places.settingsFile;
  const fs::path besideProgram = program / SettingsFileName;
  if (!probes.fileExists(places.settingsFile) && probes.fileExists(besideProgram)) {
    places.settingsSource = besideProgram;
  }
  places.stateFolder = state / PlacesFolderName;
  places.besideProgram = false;
  return places;
}

FileEnvironment CurrentFileEnvironment(const fs::path& programFolder) {
  FileEnvironment environment;
  environment.programFolder = programFolder;
  environment.installedMenuEntry =
      (programFolder / GRADOVIK_MENU_ENTRY_FROM_BIN).lexically_normal();
  environment.home = HomeFolder();
  environment.xdgConfigHome = EnvironmentValue("XDG_CONFIG_HOME");
  environment.xdgStateHome = EnvironmentValue("XDG_STATE_HOME");
  return environment;
}

PlaceProbes SystemPlaceProbes() {
  return {
      [](const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; },
      [](const fs::path& file) { return ::access(file.c_str(), F_OK) == 0; },
  };
}

bool CreatePlaceFolders(const FilePlaces& places) {
  if (places.besideProgram) return true;
  return CreateFolders(places.settingsFile.parent_path()) && CreateFolders(places.stateFolder);
}
