// The request-line matcher and the responses. The matcher is deliberately loose: the
// first "get" anywhere in the first line, the target from the next slash to the next
// space, lower-cased and not decoded; nothing else of the request is read.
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

void SendText(int32_t client, const std::string& text) {
  WebService().Send(client, reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<int32_t>(text.size()));
}

void SendStatusPage(int32_t client) {
  const std::string& page = PageBuffer();
  if (page.empty()) {
    SendHttpResponse(client, "500 Internal Server Error", nullptr, 0, "text/html");
    return;
  }
  SendHttpResponse(client, "200 OK", reinterpret_cast<const uint8_t*>(page.data()),
                   static_cast<int32_t>(page.size()), "text/html");
}

}  // namespace

void HandleHttpRequest(int32_t client, const uint8_t* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0) return;
  std::optional<std::string> target = RequestTarget(RequestLine(bytes, count));
  if (!target) return;
  if (target->empty() || *target == "index.html") {
    SendStatusPage(client);
  } else if (*target == "favicon.ico") {
    const std::vector<uint8_t>& icon = FaviconData();
    SendHttpResponse(client, "200 OK", icon.data(), static_cast<int32_t>(icon.size()),
                     "image/x-icon");
  } else {
    SendHttpResponse(client, "404 Not Found", nullptr, 0, "text/html");
  }
}

// Each piece is one send and none is repeated: a client too slow to take a response
// at once gets it cut short rather than stalling the GUI thread.
void SendHttpResponse(int32_t client, const std::string& status, const uint8_t* body,
                      int32_t length, const std::string& type) {
  if (body == nullptr || length < 0) length = 0;
  SendText(client, "HTTP/1.1 " + status + "\r\n");
  SendText(client, "Content-Length: " + std::to_string(length) + "\r\n");
  SendText(client, "Content-Type: " + type + "\r\n");
  SendText(client, "\r\n");
  if (body != nullptr && length > 0) WebService().Send(client, body, length);
}
