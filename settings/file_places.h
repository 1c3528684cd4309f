#pragma once
// Where the window program keeps its settings file, its log and its history store.
//
// A program whose folder the user may write (the build folder, a portable copy) keeps them
// beside itself. An installed program (one with its menu entry in the share folder beside its
// bin folder, whoever runs it, even the superuser) and any program in a folder the user may
// not write keep the settings file in the user's configuration folder,
// $XDG_CONFIG_HOME/gradovik (by default ~/.config/gradovik), and the log and the store in the
// user's state folder, $XDG_STATE_HOME/gradovik (by default ~/.local/state/gradovik).
#include <filesystem>
#include <functional>
#include <string>

inline constexpr const char* PlacesFolderName = "gradovik";

// What the choice depends on, as the process finds it.
struct FileEnvironment {
  std::filesystem::path programFolder;  // the folder of the running executable
  // The menu entry that an installation puts beside the program's folder.
  std::filesystem::path installedMenuEntry;
  std::string home;           // $HOME
  std::string xdgConfigHome;  // $XDG_CONFIG_HOME, "" when unset
  std::string xdgStateHome;   // $XDG_STATE_HOME, "" when unset
};

// Answers about the file system, so that the choice can be tried without one.
struct PlaceProbes {
  std::function<bool(const std::filesystem::path&)> folderWritable;
  std::function<bool(const std::filesystem::path&)> fileExists;
};

struct FilePlaces {
  std::filesystem::path settingsFile;  // where the settings are saved
  // Where they are read at start: settingsFile, or, until the first save has made the user's
  // own file, a settings file beside a program that cannot write there.
  std::filesystem::path settingsSource;
  std::filesystem::path stateFolder;  // the log file and the history store
  bool besideProgram = true;

  bool ReadsAnotherFile() const { return settingsSource != settingsFile; }
};

FilePlaces ChooseFilePlaces(const FileEnvironment& environment, const PlaceProbes& probes);

// The process's own environment; the menu entry where the install rules put it.
FileEnvironment CurrentFileEnvironment(const std::filesystem::path& programFolder);
// The real file system: a folder the process may create files in, an existing name.
PlaceProbes SystemPlaceProbes();

// Creates the missing folders of the settings file's and the state folder's paths, each with
// mode 0700 (folders that exist keep theirs). False when one could not be made.
bool CreatePlaceFolders(const FilePlaces& places);
