#include "channels/messages.h"

#include <cstdio>

#include <ctime>

#include "web/json.h"

namespace {

constexpr char Base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t MailLineChars = 76;

std::string Base64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t triple = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) triple |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) triple |= static_cast<uint8_t>(bytes[i + 2]);
    out += Base64Digits[(triple >> 18) & 63];
    out += Base64Digits[(triple >> 12) & 63];
    out += i + 1 < bytes.size() ? Base64Digits[(triple >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? Base64Digits[triple & 63] : '=';
  }
  return out;
}

bool PlainAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r' || c == '\n') return false;
  }
  return true;
}

// The names come from the settings file as bytes: valid UTF-8 for every request.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  ForEachUtf8Character(text, [&](std::string_view c) { out += c; });
  return out;
}

std::string Headline(const ChannelMessage& message) {
  return ValidUtf8(message.reminder ? "Всё ещё: " + message.title : message.title);
}

// ntfy's priorities: 5 urgent (a failure, limits left long), 4 high, 3 default.
int NtfyPriority(const ChannelMessage& message) {
  if (message.critical) return 5;
  return message.urgent ? 4 : 3;
}

std::string NtfyTags(const ChannelMessage& message) {
  if (message.critical) return "rotating_light,thermometer";
  return message.urgent ? "warning,thermometer" : "white_check_mark,thermometer";
}

void BearerToken(ChannelRequest& request, const std::string& secret) {
  if (!secret.empty()) request.headers.push_back("Authorization: Bearer " + secret);
}

void AppendField(std::string& out, const char* key, const std::string& text) {
  out += '"';
  out += key;
  out += "\":";
  AppendJsonString(out, text);
}

void AppendNumberField(std::string& out, const char* key, const std::optional<double>& value) {
  out += '"';
  out += key;
  out += "\":";
  if (!value) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", *value);
  out += text;
}

void AppendSensorFields(std::string& out, const AlertFacts* facts) {
  const AlertFacts none;
  const AlertFacts& f = facts != nullptr ? *facts : none;
  if (facts != nullptr) {
    AppendField(out, "rom", f.rom);
    out += ',';
    AppendField(out, "name", f.name);
  } else {
    out += "\"rom\":null,\"name\":null";
  }
  out += ',';
  AppendNumberField(out, "temperature", f.temperature);
  out += ',';
  AppendNumberField(out, "min", f.min);
  out += ',';
  AppendNumberField(out, "max", f.max);
}

// A header line's value from the settings: no line break may start a header of its own.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// "Sun, 03 Jan 2027 16:05:00 +0000": mail's own English names, never the process locale's
// (the window program runs under the user's).
std::string MailDate(int64_t unixMs) {
  static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = static_cast<time_t>(unixMs / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d +0000", Days[parts.tm_wday],
                parts.tm_mday, Months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

std::string EncodedWord(const std::string& text) {
  if (PlainAscii(text)) return text;
  return "=?UTF-8?B?" + Base64(ValidUtf8(text)) + "?=";
}

std::string TimeText(int64_t unixMs, const char* format, TimeZone zone) {
  const time_t seconds = static_cast<time_t>(unixMs / 1000);
  tm parts{};
  if (zone == TimeZone::Utc)
    gmtime_r(&seconds, &parts);
  else
    localtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

std::string UtcTimeText(int64_t unixMs) {
  return TimeText(unixMs, "%Y-%m-%dT%H:%M:%SZ", TimeZone::Utc);
}

std::string WithoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

ChannelRequest NtfyRequest(const ChannelSettings& channel, const std::string& secret,
                           const ChannelMessage& message) {
  ChannelRequest request{channel.address, {}, ValidUtf8(message.text)};
  request.headers.push_back("Content-Type: text/plain; charset=utf-8");
  request.headers.push_back("Title: " + EncodedWord(Headline(message)));
  request.headers.push_back("Priority: " + std::to_string(NtfyPriority(message)));
  request.headers.push_back("Tags: " + NtfyTags(message));
  BearerToken(request, secret);
  return request;
}

ChannelRequest TelegramRequest(const ChannelSettings& channel, const std::string& secret,
                               const ChannelMessage& message) {
  std::string base = channel.address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  ChannelRequest request{base + "/bot" + secret + "/sendMessage", {}, "{"};
  request.headers.push_back("Content-Type: application/json");
  AppendField(request.body, "chat_id", channel.to.empty() ? "" : channel.to.front());
  request.body += ',';
  AppendField(request.body, "text", Headline(message) + "\n" + message.text);
  request.body += '}';
  return request;
}

ChannelRequest WebhookRequest(const ChannelSettings& channel, const std::string& secret,
                              const ChannelMessage& message) {
  ChannelRequest request{channel.address, {}, "{"};
  request.headers.push_back("Content-Type: application/json");
  for (const auto& [name, value] : channel.headers) request.headers.push_back(name + ": " + value);
  BearerToken(request, secret);
  std::string& out = request.body;
  out += "\"id\":" + std::to_string(message.id) + ',';
  AppendField(out, "kind", NoticeKindName(message.kind));
  out += ",\"urgent\":";
  out += message.urgent ? "true" : "false";
  out += ",\"reminder\":";
  out += message.reminder ? "true" : "false";
  out += ',';
  AppendSensorFields(out, message.sensors.size() == 1 ? &message.sensors.front() : nullptr);
  out += ',';
  AppendField(out, "bus", message.bus);
  out += ',';
  AppendField(out, "since", UtcTimeText(message.sinceUnixMs));
  out += ',';
  AppendField(out, "title", Headline(message));
  out += ',';
  AppendField(out, "text", message.text);
  out += ",\"sensors\":[";
  for (size_t i = 0; i < message.sensors.size(); ++i) {
    out += i == 0 ? "{" : ",{";
    AppendSensorFields(out, &message.sensors[i]);
    out += '}';
  }
  out += "]}";
  return request;
}

std::string MailText(const ChannelSettings& channel, const ChannelMessage& message,
                     int64_t nowUnixMs) {
  std::string to;
  for (const std::string& address : channel.to) to += (to.empty() ? "" : ", ") + address;
  std::string out;
  out += "Date: " + MailDate(nowUnixMs) + "\r\n";
  out += "From: " + OneLine(channel.from) + "\r\n";
  out += "To: " + OneLine(to) + "\r\n";
  out += "Subject: " + EncodedWord(Headline(message)) + "\r\n";
  out += "Message-ID: <gradovik." + std::to_string(message.id) + "@" + "localhost>\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  std::string text = ValidUtf8(message.text);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string encoded = Base64(crlf + "\r\n");
  for (size_t i = 0; i < encoded.size(); i += MailLineChars)
    out += encoded.substr(i, MailLineChars) + "\r\n";
  return out;
}
