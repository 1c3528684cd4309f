#pragma once
// The settings file "Gradovik.ini": the controls' states, sensor names and order, and the
// web server's settings.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/registry.h"
#include "settings/atomic_file.h"
#include "settings/bus_settings.h"
#include "settings/controls.h"

// Server settings: loaded once, written back as read. GUI thread only.
extern bool ServerEnable;
extern uint16_t ServerPort;
extern bool ServerIPv6;
// The address to listen on ("Address"); empty for every local address of the IP version.
extern std::string ServerAddress;
// The file with the hash of the web pages' password ("PasswordFile"); empty for none.
extern std::string ServerPasswordFile;
// Who may read the readings ("LoginToRead"): 0 everyone; 1 only a session, for the pages'
// documents (/sensors.json, /history.json, /metrics); 2 the status page too.
extern int ServerLoginToRead;
inline constexpr int LoginToReadDocuments = 1;
inline constexpr int LoginToReadAll = 2;

inline constexpr const char* SettingsFileName = "Gradovik.ini";
// The name of a sensor the user has not named.
inline constexpr const char* DefaultSensorName = "Новый";

// The span of "Interval" in seconds: what the window's spin box offers.
inline constexpr int32_t IntervalLowest = 1;
inline constexpr int32_t IntervalHighest = 65530;

// Something a read of the settings file did not take as written: a value replaced by its
// default, a key or a group the program does not know, a line it could not read.
struct SettingsWarning {
  int line = 0;      // of the file, counted from 1; 0 when no single line is meant
  std::string text;  // one line: the key, the value, and what was used instead
};

// What a read found beyond the values themselves.
struct SettingsReport {
  std::vector<SettingsWarning> warnings;
  // Groups that differ from what the program runs with but are taken only at a start
  // ("Server", "MQTT"); filled by a reload.
  std::vector<std::string> restartGroups;
};

// "path:line: text" (without the line when it has none): how both faces tell a warning.
std::string SettingsWarningLine(const std::string& path, const SettingsWarning& warning);

// Reads the settings file at path into the controls, settings, the link's options word, the
// sensor list (with each sensor's own limits and notices, also handed to the worker's table)
// and the server globals. A missing or unreadable file gives the defaults.
// Temporary files of saves that were killed half way are removed. Returns how the file was
// read; what it did not take as written (a value replaced by its default, an unknown key or
// group, a line that is no setting) goes to report, one warning each.
FileReadStatus LoadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                            const std::string& path = SettingsFileName,
                            SettingsReport* report = nullptr);
// The same without tidying the folder, for a program that never writes the file.
FileReadStatus ReadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                            const std::string& path, SettingsReport* report = nullptr);
// Reads the file again for a program that runs on: the same as LoadSettings but for the
// server globals, which stay as they were, as does [MQTT]; the report names those of the two
// groups that the file now sets otherwise. A file that is missing or cannot be read whole
// changes nothing and gives false.
bool ReloadSettings(SettingsControls& controls, Settings& settings, SensorList& sensors,
                    const std::string& path, SettingsReport* report = nullptr);
// What the user is told when the file at path could not be read whole, so that no save of
// this run replaces it: one line.
std::string SettingsNotSavedText(const std::string& path = SettingsFileName);
// The file's text as a save would write it now: the values in force.
std::string SettingsFileText(const SettingsControls& controls, const Settings& settings,
                             const SensorList& sensors);
// Rewrites the file from the controls, logEnabled, the margin and the sensor list. The new
// text goes to a temporary file that replaces the old one only once it is complete on the
// disk, so a failed or interrupted save leaves the old file as it was. A file the last load
// could not read whole, or one the program could not open for writing in place, is never
// replaced; a symbolic link stays and its target is replaced.
void SaveSettings(const SettingsControls& controls, const Settings& settings,
                  const SensorList& sensors, const std::string& path = SettingsFileName);
