#include "settings/alert_channels.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "settings/ini.h"

AlertChannelsGroup AlertChannelsFileGroup;

namespace {

constexpr std::string_view GroupName = AlertChannelsGroupName;

// The group's own keys, then each channel's, in the order a save writes them.
constexpr std::array<const char*, 2> GroupKeys = {"Count", "StaleMinutes"};
constexpr std::array<const char*, 13> ChannelKeys = {
    "Kind",    "Name",   "Address", "SecretFile",    "To",     "From", "User", "CAFile",
    "Headers", "Events", "Sensors", "RepeatMinutes", "PerHour"};

constexpr std::array<const char*, 4> KindNames = {"email", "ntfy", "telegram", "webhook"};
constexpr std::array<const char*, NoticeKindCount> EventNames = {
    "limits", "failure", "recovery", "summary", "stale", "bus", "test"};

constexpr const char* TelegramDefaultBase = "https://api.telegram.org";

std::string KeyOf(const char* key, int n) {
  return std::string(key) + "_" + std::to_string(n);
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The non-empty items of a list split at `separator`, each trimmed.
std::vector<std::string> Items(std::string_view text, char separator) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const size_t end = std::min(text.find(separator), text.size());
    std::string item = Trimmed(text.substr(0, end));
    if (!item.empty()) items.push_back(std::move(item));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return items;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// An HTTP header name: a token of RFC 9110.
bool HeaderNameValid(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

class ChannelReader {
 public:
  ChannelReader(const IniFile& file, int n) : file_(file), n_(n) {}
  std::string Text(const char* key) const {
    const std::string* value = file_.Find(GroupName, KeyOf(key, n_));
    return value != nullptr ? *value : "";
  }

 private:
  const IniFile& file_;
  int n_;
};

void Problem(ChannelSettings& channel, const std::string& text) {
  if (channel.problem.empty()) channel.problem = text;
}

std::string Quoted(const char* key, int n, const std::string& text) {
  return KeyOf(key, n) + " = «" + text + "»";
}

uint32_t ReadMinutes(const std::string& text, uint32_t fallback, uint32_t most,
                     const std::string& what, std::string& problem) {
  if (text.empty()) return fallback;
  int64_t value = 0;
  if (ParseInt64(text, value) && value >= 0 && value <= most) return static_cast<uint32_t>(value);
  if (problem.empty()) problem = what + ": нужно целое число от 0 до " + std::to_string(most);
  return fallback;
}

void ReadKind(const std::string& text, ChannelSettings& channel) {
  const auto found = std::find(KindNames.begin(), KindNames.end(), text);
  if (found == KindNames.end()) {
    Problem(channel,
            Quoted("Kind", channel.number, text) + ": нужно email, ntfy, telegram или webhook");
    return;
  }
  channel.kind = static_cast<ChannelKind>(found - KindNames.begin());
}

void ReadAddress(const std::string& text, ChannelSettings& channel) {
  channel.address = text;
  if (channel.kind == ChannelKind::Telegram && text.empty()) channel.address = TelegramDefaultBase;
  const bool mail = channel.kind == ChannelKind::Email;
  const bool fits =
      mail ? StartsWith(channel.address, "smtp://") || StartsWith(channel.address, "smtps://")
           : StartsWith(channel.address, "http://") || StartsWith(channel.address, "https://");
  if (!fits) {
    Problem(channel, Quoted("Address", channel.number, text) +
                         (mail ? ": нужен адрес smtp://узел:порт или smtps://узел:порт"
                               : ": нужен адрес http:// или https://"));
  }
}

void ReadHeaders(const std::string& text, ChannelSettings& channel) {
  for (const std::string& item : Items(text, ';')) {
    const size_t colon = item.find(':');
    std::string name = Trimmed(std::string_view(item).substr(0, std::min(colon, item.size())));
    if (colon == std::string::npos || !HeaderNameValid(name)) {
      Problem(channel,
              KeyOf("Headers", channel.number) + ": нужно «Имя: значение», несколько через «;»");
      return;
    }
    channel.headers.emplace_back(std::move(name),
                                 Trimmed(std::string_view(item).substr(colon + 1)));
  }
}

void ReadEvents(const std::string& text, ChannelSettings& channel) {
  for (const std::string& item : Items(text, ',')) {
    const auto found = std::find(EventNames.begin(), EventNames.end(), item);
    if (found == EventNames.end() || item == "test") {
      Problem(channel, Quoted("Events", channel.number, item) +
                           ": нужны limits, failure, recovery, summary, stale, bus");
      return;
    }
    channel.events.insert(static_cast<NoticeKind>(found - EventNames.begin()));
  }
}

// What each kind needs besides its address.
void CheckNeeds(ChannelSettings& channel) {
  const int n = channel.number;
  switch (channel.kind) {
    case ChannelKind::Telegram:
      if (channel.secretFile.empty())
        Problem(channel, KeyOf("SecretFile", n) + ": нужен файл с токеном бота");
      if (channel.to.size() != 1) Problem(channel, KeyOf("To", n) + ": нужен один chat id");
      break;
    case ChannelKind::Email:
      if (channel.to.empty()) Problem(channel, KeyOf("To", n) + ": нужен хотя бы один получатель");
      if (channel.from.empty()) Problem(channel, KeyOf("From", n) + ": нужен адрес отправителя");
      if (!channel.user.empty() && channel.secretFile.empty())
        Problem(channel, KeyOf("SecretFile", n) + ": нужен файл с паролем для " + KeyOf("User", n));
      break;
    case ChannelKind::Ntfy:
    case ChannelKind::Webhook:
      break;
  }
}

ChannelSettings ReadChannel(const IniFile& file, int n) {
  const ChannelReader read(file, n);
  ChannelSettings channel;
  channel.number = n;
  ReadKind(read.Text("Kind"), channel);
  channel.name = read.Text("Name");
  if (channel.name.empty())
    channel.name = std::string(ChannelKindName(channel.kind)) + "-" + std::to_string(n);
  ReadAddress(read.Text("Address"), channel);
  channel.secretFile = read.Text("SecretFile");
  channel.to = Items(read.Text("To"), ',');
  channel.from = read.Text("From");
  channel.user = read.Text("User");
  channel.caFile = read.Text("CAFile");
  ReadHeaders(read.Text("Headers"), channel);
  ReadEvents(read.Text("Events"), channel);
  for (std::string& rom : Items(read.Text("Sensors"), ',')) {
    std::transform(rom.begin(), rom.end(), rom.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    channel.sensors.insert(std::move(rom));
  }
  channel.repeatMinutes = ReadMinutes(read.Text("RepeatMinutes"), 10, 24 * 60,
                                      KeyOf("RepeatMinutes", n), channel.problem);
  channel.perHour =
      ReadMinutes(read.Text("PerHour"), 20, 3600, KeyOf("PerHour", n), channel.problem);
  CheckNeeds(channel);
  return channel;
}

int64_t ChannelCount(const IniFile& file) {
  return std::clamp<int64_t>(file.ReadInt64(GroupName, "Count", 0), 0, MaxAlertChannels);
}

}  // namespace

const char* ChannelKindName(ChannelKind kind) {
  return KindNames[static_cast<size_t>(kind)];
}

const char* NoticeKindName(NoticeKind kind) {
  return EventNames[static_cast<size_t>(kind)];
}

bool IsAlertChannelsKey(std::string_view name) {
  for (const char* key : GroupKeys) {
    if (SameKey(name, key)) return true;
  }
  for (const char* key : ChannelKeys) {
    const std::string_view stem(key);
    if (name.size() <= stem.size() + 1 || !SameKey(name.substr(0, stem.size()), stem) ||
        name[stem.size()] != '_')
      continue;
    const std::string_view digits = name.substr(stem.size() + 1);
    int64_t n = 0;
    if (digits.front() != '0' && digits.front() != '+' && ParseInt64(digits, n) && n >= 1 &&
        n <= MaxAlertChannels)
      return true;
  }
  return false;
}

void LoadAlertChannelsGroup(const IniFile& file, AlertChannelsGroup& group) {
  group.texts.reset();
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* key : GroupKeys) {
    if (const std::string* value = file.Find(GroupName, key)) texts.emplace_back(key, *value);
  }
  for (int n = 1; n <= ChannelCount(file); ++n) {
    for (const char* key : ChannelKeys) {
      if (const std::string* value = file.Find(GroupName, KeyOf(key, n)))
        texts.emplace_back(KeyOf(key, n), *value);
    }
  }
  if (!texts.empty()) group.texts = std::move(texts);
}

void SaveAlertChannelsGroup(const AlertChannelsGroup& group, IniWriter& writer) {
  if (!group.texts) return;
  writer.BeginGroup(GroupName);
  for (const auto& [key, value] : *group.texts) writer.WriteText(key, value);
}

AlertChannelsSettings AlertChannelsFrom(const AlertChannelsGroup& group) {
  AlertChannelsSettings settings;
  if (!group.texts) return settings;
  // The texts as a file of their own, read with the file's rules.
  IniWriter writer;
  SaveAlertChannelsGroup(group, writer);
  const IniFile file = IniFile::Parse(writer.Text());
  const std::string* stale = file.Find(GroupName, "StaleMinutes");
  settings.staleMinutes = ReadMinutes(stale != nullptr ? *stale : "", DefaultStaleMinutes,
                                      MostAlertMinutes, "StaleMinutes", settings.problem);
  for (int n = 1; n <= ChannelCount(file); ++n) settings.channels.push_back(ReadChannel(file, n));
  return settings;
}
