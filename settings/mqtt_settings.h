#pragma once
// The broker settings of the settings file's group "[MQTT]": kept as the texts the file
// held, so that a save writes back exactly what was read (also a value the program refuses),
// and read into checked settings when the program starts publishing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class IniFile;
class IniWriter;

// The keys of the group in the order a save writes them.
enum class MqttKey : uint8_t {
  Enable,
  Host,
  Port,
  User,
  PasswordFile,
  TLS,
  CAFile,
  Topic,
  Discovery,
  DiscoveryPrefix,
  ClientId,
};
inline constexpr size_t MqttKeyCount = 11;

// The group as read: no texts at all when the file had no such group, which a save then
// leaves out too.
struct MqttGroup {
  std::optional<std::array<std::string, MqttKeyCount>> texts;
};

// Loaded once with the rest of the file, written back as read. GUI thread only.
extern MqttGroup MqttFileGroup;

inline constexpr const char* MqttGroupName = "MQTT";
// Whether name (in any case) is one of the group's keys.
bool IsMqttKey(std::string_view name);

void LoadMqttGroup(const IniFile& file, MqttGroup& group);
void SaveMqttGroup(const MqttGroup& group, IniWriter& writer);

struct MqttSettings {
  bool enable = false;
  std::string host = "localhost";
  uint16_t port = 1883;
  std::string user;
  std::string passwordFile;  // the password itself is never held here
  bool tls = false;
  std::string caFile;  // empty: the system's CA store
  std::string topic;   // empty in the file: "gradovik/" + the instance's name
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  std::string clientId;
  // Why publishing stays off although it is enabled: the first bad value, in Russian.
  std::string problem;
};

// The checked settings; a Topic left empty becomes "gradovik/" + instance, a ClientId
// "gradovik-" + instance (MqttInstanceName), so that two programs on one broker never share
// a topic or a client id unless the file says so.
MqttSettings MqttSettingsFrom(const MqttGroup& group, const std::string& instance);
// The group's texts, each key's default where the file had none.
std::array<std::string, MqttKeyCount> MqttTextsOf(const MqttGroup& group);
// This program on this machine: the host name and a short hash of the settings file's
// absolute path ("thermo-pc-3fa2c1"), the same at every start with that file.
std::string MqttInstanceName(const std::string& hostName, const std::string& settingsFile);
// This machine's host name, "" when it has none.
std::string LocalHostName();
