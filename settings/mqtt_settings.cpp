#include "settings/mqtt_settings.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "settings/ini.h"

MqttGroup MqttFileGroup;

namespace {

struct KeyRow {
  const char* name;
  const char* defaultText;
};

// Indexed by MqttKey. An empty Topic or ClientId stands for the one made from the
// instance's name.
constexpr std::array<KeyRow, MqttKeyCount> KeyRows = {{
    {"Enable", "0"},
    {"Host", "localhost"},
    {"Port", "1883"},
    {"User", ""},
    {"PasswordFile", ""},
    {"TLS", "0"},
    {"CAFile", ""},
    {"Topic", ""},
    {"Discovery", "1"},
    {"DiscoveryPrefix", "homeassistant"},
    {"ClientId", ""},
}};

const std::string& Text(const std::array<std::string, MqttKeyCount>& texts, MqttKey key) {
  return texts[static_cast<size_t>(key)];
}

std::string Quoted(MqttKey key, const std::string& text) {
  return std::string(KeyRows[static_cast<size_t>(key)].name) + " = «" + text + "»";
}

// Switches read as in [Server]: any whole number, not 0 meaning on.
bool ReadSwitch(const std::string& text, MqttKey key, std::string& problem) {
  int64_t value = 0;
  if (ParseInt64(text, value)) return value != 0;
  if (problem.empty()) problem = Quoted(key, text) + ": нужно 0 или 1";
  return false;
}

uint16_t ReadPort(const std::string& text, std::string& problem) {
  int64_t value = 0;
  if (ParseInt64(text, value) && value >= 1 && value <= 65535) return static_cast<uint16_t>(value);
  if (problem.empty()) problem = Quoted(MqttKey::Port, text) + ": нужен номер от 1 до 65535";
  return 0;
}

// A topic the program publishes under: not empty, no wildcard, no empty level at either end.
void CheckTopic(const std::string& text, MqttKey key, std::string& problem) {
  const bool bad = text.empty() || text.find_first_of("+#") != std::string::npos ||
                   text.front() == '/' || text.back() == '/';
  if (bad && problem.empty()) {
    problem = Quoted(key, text) +
              ": тема не может быть пустой, начинаться или кончаться "
              "на «/» и содержать «+» или «#»";
  }
}

}  // namespace

bool IsMqttKey(std::string_view name) {
  for (const KeyRow& row : KeyRows) {
    if (SameKey(name, row.name)) return true;
  }
  return false;
}

void LoadMqttGroup(const IniFile& file, MqttGroup& group) {
  group.texts.reset();
  std::array<std::string, MqttKeyCount> texts;
  bool any = false;
  for (size_t i = 0; i < MqttKeyCount; ++i) {
    const std::string* value = file.Find(MqttGroupName, KeyRows[i].name);
    any = any || value != nullptr;
    texts[i] = value != nullptr ? *value : KeyRows[i].defaultText;
  }
  if (any) group.texts = std::move(texts);
}

void SaveMqttGroup(const MqttGroup& group, IniWriter& writer) {
  if (!group.texts) return;
  writer.BeginGroup(MqttGroupName);
  for (size_t i = 0; i < MqttKeyCount; ++i) writer.WriteText(KeyRows[i].name, (*group.texts)[i]);
}

std::array<std::string, MqttKeyCount> MqttTextsOf(const MqttGroup& group) {
  if (group.texts) return *group.texts;
  std::array<std::string, MqttKeyCount> texts;
  for (size_t i = 0; i < MqttKeyCount; ++i) texts[i] = KeyRows[i].defaultText;
  return texts;
}

MqttSettings MqttSettingsFrom(const MqttGroup& group, const std::string& instance) {
  const std::array<std::string, MqttKeyCount> texts = MqttTextsOf(group);

  MqttSettings s;
  std::string& problem = s.problem;
  s.enable = ReadSwitch(Text(texts, MqttKey::Enable), MqttKey::Enable, problem);
  s.host = Text(texts, MqttKey::Host);
  if (s.host.empty() && problem.empty()) problem = "Host: не задан";
  s.port = ReadPort(Text(texts, MqttKey::Port), problem);
  s.user = Text(texts, MqttKey::User);
  s.passwordFile = Text(texts, MqttKey::PasswordFile);
  if (!s.passwordFile.empty() && s.user.empty() && problem.empty()) {
    problem = "PasswordFile задан без User";
  }
  s.tls = ReadSwitch(Text(texts, MqttKey::TLS), MqttKey::TLS, problem);
  s.caFile = Text(texts, MqttKey::CAFile);
  s.topic = Text(texts, MqttKey::Topic);
  if (s.topic.empty()) {
    s.topic = "gradovik/" + instance;
  } else {
    CheckTopic(s.topic, MqttKey::Topic, problem);
  }
  s.discovery = ReadSwitch(Text(texts, MqttKey::Discovery), MqttKey::Discovery, problem);
  s.discoveryPrefix = Text(texts, MqttKey::DiscoveryPrefix);
  if (s.discovery) CheckTopic(s.discoveryPrefix, MqttKey::DiscoveryPrefix, problem);
  s.clientId = Text(texts, MqttKey::ClientId);
  if (s.clientId.empty()) s.clientId = "gradovik-" + instance;
  return s;
}

std::string MqttInstanceName(const std::string& hostName, const std::string& settingsFile) {
  std::string name;
  for (char c : hostName) {
    const bool plain =
        std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    name += plain ? c : '_';
  }
  if (name.empty()) name = "localhost";
  // FNV-1a over the absolute path: the same file gives the same name at every start.
  std::error_code error;
  const std::string path =
      std::filesystem::absolute(settingsFile, error).lexically_normal().string();
  uint32_t hash = 2166136261u;
  for (char c : error ? settingsFile : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "-%06x", hash & 0xFFFFFFu);
  return name + suffix;
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}
