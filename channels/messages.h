#pragma once
// What the channels send, as facts and as the bytes of each kind's request: ntfy's POST,
// Telegram's sendMessage, a webhook's JSON and a plain-text e-mail in UTF-8. Plain functions,
// so that the requests can be read without a server.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/alerts.h"
#include "settings/alert_channels.h"

// One sensor an alert tells of.
struct AlertFacts {
  std::string rom;  // as /sensors.json spells it
  std::string name;
  std::optional<double> temperature;  // a true reading of the last pass only
  std::optional<double> min;          // the limits it is judged by
  std::optional<double> max;
};

struct ChannelMessage {
  uint64_t id = 0;  // the same on every attempt, so that a receiver can tell a repeat
  NoticeKind kind = NoticeKind::Test;
  bool urgent = false;
  bool critical = false;
  bool reminder = false;  // the once-more of an alert still true
  std::string title;      // Russian, as the desktop notices
  std::string text;
  std::vector<AlertFacts> sensors;
  std::string bus;          // the adapter's port
  int64_t sinceUnixMs = 0;  // when the state it tells of began
};

struct ChannelRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// The secret is the channel's token (ntfy's access token, Telegram's bot token, the webhook's
// bearer token), empty when it has none.
ChannelRequest NtfyRequest(const ChannelSettings& channel, const std::string& secret,
                           const ChannelMessage& message);
ChannelRequest TelegramRequest(const ChannelSettings& channel, const std::string& secret,
                               const ChannelMessage& message);
ChannelRequest WebhookRequest(const ChannelSettings& channel, const std::string& secret,
                              const ChannelMessage& message);
// The whole message with its header lines, CRLF line ends, the text in base64.
std::string MailText(const ChannelSettings& channel, const ChannelMessage& message,
                     int64_t nowUnixMs);

// "=?UTF-8?B?...?=" for a text that is not plain ASCII, the text itself otherwise.
std::string EncodedWord(const std::string& text);
enum class TimeZone { Utc, Local };
// The time in strftime's format, at most 63 characters.
std::string TimeText(int64_t unixMs, const char* format, TimeZone zone);
// "2027-01-03T16:05:00Z".
std::string UtcTimeText(int64_t unixMs);
// text with every occurrence of secret replaced by "***".
std::string WithoutSecret(std::string text, const std::string& secret);
