#pragma once
// The alert channels of the settings file's group "[Alerts]": kept as the texts the file held,
// so that a save writes back exactly what was read, and read into checked settings when the
// program starts its channels.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/alerts.h"

class IniFile;
class IniWriter;

// At most this many channels are read; a larger Count is cut to it.
inline constexpr int64_t MaxAlertChannels = 16;

// The group as read: the keys found, in the order a save writes them; none at all when the
// file had no such group, which a save then leaves out too.
struct AlertChannelsGroup {
  std::optional<std::vector<std::pair<std::string, std::string>>> texts;
};

// Loaded once with the rest of the file, written back as read. GUI thread only.
extern AlertChannelsGroup AlertChannelsFileGroup;

inline constexpr const char* AlertChannelsGroupName = "Alerts";
// Whether name (in any case) is one of the group's keys: its own, or a channel's with n of 1
// to MaxAlertChannels.
bool IsAlertChannelsKey(std::string_view name);

void LoadAlertChannelsGroup(const IniFile& file, AlertChannelsGroup& group);
void SaveAlertChannelsGroup(const AlertChannelsGroup& group, IniWriter& writer);

enum class ChannelKind : uint8_t { Email, Ntfy, Telegram, Webhook };

// "limits", "failure", "recovery", "summary", "stale", "bus", "test": the names of Events_n
// and of the label `kind` of /metrics.
const char* NoticeKindName(NoticeKind kind);

struct ChannelSettings {
  int number = 0;  // n of its keys
  ChannelKind kind = ChannelKind::Ntfy;
  std::string name;             // Name_n, else "<kind>-<n>": the channel in /metrics and the window
  std::string address;          // the URL; for Telegram the API's base
  std::string secretFile;       // the token or password itself is never held here
  std::vector<std::string> to;  // recipients, or the chat id
  std::string from;
  std::string user;
  std::string caFile;                                        // empty: the system's CA store
  std::vector<std::pair<std::string, std::string>> headers;  // a webhook's own
  std::set<NoticeKind> events;                               // empty: every kind
  std::set<std::string> sensors;  // ROM codes as /sensors.json spells them; empty: all
  uint32_t repeatMinutes = 10;    // an alert still true this long is told once more; 0 never
  uint32_t perHour = 20;          // at most this many messages an hour
  // Why this channel stays off: the first bad value, in Russian.
  std::string problem;
};

// The span of the minutes a key of the group may give.
inline constexpr uint32_t MostAlertMinutes = 24 * 60;
inline constexpr uint32_t DefaultStaleMinutes = 10;

struct AlertChannelsSettings {
  std::vector<ChannelSettings> channels;
  uint32_t staleMinutes = DefaultStaleMinutes;  // no new reading this long is an alert; 0 never
  std::string problem;                          // of the group's own keys
};

AlertChannelsSettings AlertChannelsFrom(const AlertChannelsGroup& group);
// "ntfy", "telegram", "email", "webhook".
const char* ChannelKindName(ChannelKind kind);
