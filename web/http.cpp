// The request-line matcher and the responses. The matcher is deliberately loose: the
// first "get" anywhere in the first line, the target from the next slash to the next
// space, lower-cased and not decoded; nothing else of the request is read.
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "web/web.h"
#include "web/web_internal.h"

namespace {

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The received bytes as text end at the first zero byte; the request line at the
// first CR or LF.
std::string_view RequestLine(const uint8_t* bytes, int32_t count) {
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  text = text.substr(0, text.find('\0'));
  return text.substr(0, text.find_first_of("\r\n"));
}

// The lower-cased target after the slash, or nothing when the line is not a GET.
std::optional<std::string> RequestTarget(std::string_view line) {
  const std::string lower = ToLowerAscii(line);
  size_t get = lower.find("get");
  if (get == std::string::npos) return std::nullopt;
  size_t slash = lower.find('/', get);
  if (slash == std::string::npos) return std::nullopt;
  size_t space = lower.find(' ', slash);
  if (space == std::string::npos) return std::nullopt;
  return lower.substr(slash + 1, space - slash - 1);
}

// The documents built on the GUI thread from the sensor list; empty until the first
// build, which is answered with 500.
struct BuiltDocument {
  std::string_view target;
  const std::string& (*bytes)();
  const char* type;
};

constexpr BuiltDocument BuiltDocuments[] = {
    {"", PageBuffer, "text/html"},
    {"index.html", PageBuffer, "text/html"},
    {"metrics", MetricsBuffer, "text/plain; version=0.0.4; charset=utf-8"},
    {"sensors.json", SensorsJsonBuffer, "application/json"},
};

void SendBuiltDocument(int32_t client, const BuiltDocument& document) {
  const std::string& bytes = document.bytes();
  if (bytes.empty()) {
    SendHttpResponse(client, "500 Internal Server Error", nullptr, 0, "text/html");
    return;
  }
  SendHttpResponse(client, "200 OK", reinterpret_cast<const uint8_t*>(bytes.data()),
                   static_cast<int32_t>(bytes.size()), document.type);
}

}  // namespace

void HandleHttpRequest(int32_t client, const uint8_t* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0) return;
  std::optional<std::string> target = RequestTarget(RequestLine(bytes, count));
  if (!target) return;
  for (const BuiltDocument& document : BuiltDocuments) {
    if (*target == document.target) {
      SendBuiltDocument(client, document);
      return;
    }
  }
  if (*target == "favicon.ico") {
    const std::vector<uint8_t>& icon = FaviconData();
    SendHttpResponse(client, "200 OK", icon.data(), static_cast<int32_t>(icon.size()),
                     "image/x-icon");
  } else {
    SendHttpResponse(client, "404 Not Found", nullptr, 0, "text/html");
  }
}

// The whole answer in one send: the service queues what the socket cannot take at once,
// so a client too slow to take it still gets all of it, and the GUI thread never waits.
void SendHttpResponse(int32_t client, const std::string& status, const uint8_t* body,
                      int32_t length, const std::string& type) {
  if (body == nullptr || length < 0) length = 0;
  std::string response;
  try {
    const std::string head = "HTTP/1.1 " + status +
                             "\r\nContent-Length: " + std::to_string(length) +
                             "\r\nContent-Type: " + type + "\r\n\r\n";
    response.reserve(head.size() + static_cast<size_t>(length));  // the page is copied once
    response.append(head);
    if (length > 0)
      response.append(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return;  // no memory for the copy: no answer rather than a cut one
  }
  WebService().Send(client, reinterpret_cast<const uint8_t*>(response.data()),
                    static_cast<int32_t>(response.size()));
}
