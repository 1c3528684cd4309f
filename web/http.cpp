// Requests and responses. Each connection's bytes are framed into requests (see
// http_request.h) however the reads cut them, and every request is answered once, in the
// order sent. A connection's next request is answered only when the answer before it is
// out of the program (the service does not read it meanwhile), so pipelined requests cost
// one answer's memory at a time; those already received wait in the connection's input.
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "web/history_json.h"
#include "web/http_request.h"
#include "web/ui_files.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

// The documents built on the GUI thread from the sensor list; empty until the first
// build, which is answered with 500. They take no query: a target with one names none.
struct BuiltDocument {
  std::string_view path;
  const std::string& (*bytes)();
  const char* type;
};

constexpr BuiltDocument BuiltDocuments[] = {
    {"", PageBuffer, "text/html"},
    {"index.html", PageBuffer, "text/html"},
    {"metrics", MetricsBuffer, "text/plain; version=0.0.4; charset=utf-8"},
    {"sensors.json", SensorsJsonBuffer, "application/json"},
};

struct Answer {
  explicit Answer(std::string status, std::string_view body = {}, std::string type = "text/html")
      : status(std::move(status)), body(body), type(std::move(type)) {}

  std::string status;
  std::string_view body;
  std::string type;
  std::string headers;  // further header lines, each with its CR LF
  bool close = false;   // close the connection once the answer is out
};

const std::string& IconText() {
  static const std::string icon(FaviconData().begin(), FaviconData().end());
  return icon;
}

Answer DocumentAnswer(const BuiltDocument& document) {
  const std::string& bytes = document.bytes();
  if (bytes.empty()) return Answer("500 Internal Server Error");
  return Answer("200 OK", bytes, document.type);
}

Answer NotAllowed(std::string_view allowed) {
  Answer answer("405 Method Not Allowed");
  answer.headers = "Allow: " + std::string(allowed) + "\r\n";
  return answer;
}

constexpr struct {
  std::string_view suffix;
  const char* type;
} UiTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
};

// The pages load nothing from elsewhere, and nothing of theirs is taken for another type.
constexpr std::string_view UiHeaders =
    "Content-Security-Policy: default-src 'self'; img-src 'self' blob: data:\r\n"
    "X-Content-Type-Options: nosniff\r\n";

std::optional<Answer> UiAnswer(const std::string& path) {
  if (path == "ui") {
    Answer moved("301 Moved Permanently");
    moved.headers = "Location: /ui/\r\n";
    return moved;
  }
  const std::string_view file = path == "ui/" ? std::string_view("ui/index.html") : path;
  for (size_t i = 0; i < UiFileCount; ++i) {
    if (UiFiles[i].path != file) continue;
    for (const auto& [suffix, type] : UiTypes) {
      if (!file.ends_with(suffix)) continue;
      Answer answer("200 OK", UiFiles[i].bytes, type);
      answer.headers = UiHeaders;
      return answer;
    }
  }
  return std::nullopt;
}

// The answer to a GET, a HEAD or a POST by what the path names.
Answer Route(const HttpRequest& request) {
  if (request.method == HttpMethod::Other) return NotAllowed("GET, HEAD, POST");
  const bool read = request.method != HttpMethod::Post;
  if (!request.hasQuery) {
    for (const BuiltDocument& document : BuiltDocuments) {
      if (request.path != document.path) continue;
      return read ? DocumentAnswer(document) : NotAllowed("GET, HEAD");
    }
    if (request.path == "favicon.ico")
      return read ? Answer("200 OK", IconText(), "image/x-icon") : NotAllowed("GET, HEAD");
  }
  if (std::optional<Answer> page = UiAnswer(request.path))
    return read ? *page : NotAllowed("GET, HEAD");
  return Answer("404 Not Found");
}

struct ServedDocument {
  bool writes = false;
  WebHandler handler;
};
std::map<std::string, ServedDocument, std::less<>> servedDocuments;

const ServedDocument* ServedDocumentFor(const HttpRequest& request) {
  const auto found = servedDocuments.find(request.path);
  return found == servedDocuments.end() ? nullptr : &found->second;
}

struct ReadingGuard {
  std::function<bool(const std::string&)> admitted;
  bool statusPage = false;
} readingGuard;

bool StatusPagePath(std::string_view path) {
  return path.empty() || path == "index.html";
}

// The refusal of a reading document to a request without a session; none when it may have
// it (or when the reading is open, or the method gets its 405 anyway).
std::optional<Answer> ReadingRefused(const HttpRequest& request) {
  if (!readingGuard.admitted || request.method == HttpMethod::Other) return std::nullopt;
  const bool statusPage = readingGuard.statusPage && StatusPagePath(request.path);
  const bool document = request.path == "metrics" || request.path == "sensors.json" ||
                        request.path == HistoryJsonPath;
  if (!statusPage && !document) return std::nullopt;
  if (readingGuard.admitted(std::string(request.Header("cookie")))) return std::nullopt;
  if (statusPage) {
    Answer moved("303 See Other");
    moved.headers = "Location: /ui/\r\n";
    return moved;
  }
  static constexpr std::string_view NeedsLogin = "{\"error\":\"нужен вход\"}\n";
  return Answer("401 Unauthorized", NeedsLogin, "application/json");
}

// What a connection has received and not yet answered.
struct Connection {
  std::string input;
  uint64_t reply = 0;     // the answer on its way from a query document; 0 for none
  bool replyBody = true;  // whether that answer goes with its body (not for a HEAD)
};
uint64_t lastReply = 0;
bool serving = false;  // Serve is running: a reply given at once leaves the rest to it

std::map<int32_t, Connection> connections;
size_t connectionsAtLastPrune = 0;
size_t heldInput = 0;  // the memory of all connections' input together
// Connections with a whole request received that waits for the answer before it.
std::set<int32_t> waiting;

// The service closes evicted connections without telling; their input goes here, each time
// the table has doubled since, so that it costs nothing per request.
void PruneClosedConnections() {
  if (connections.size() < 2 * connectionsAtLastPrune + 16) return;
  for (auto it = connections.begin(); it != connections.end();) {
    if (WebService().IsOpen(it->first)) {
      ++it;
      continue;
    }
    heldInput -= it->second.input.capacity();
    it = connections.erase(it);
  }
  connectionsAtLastPrune = connections.size();
}

size_t InputCapacity(int32_t client) {
  const auto found = connections.find(client);
  return found == connections.end() ? 0 : found->second.input.capacity();
}

void Forget(int32_t client) {
  heldInput -= InputCapacity(client);
  connections.erase(client);
  waiting.erase(client);
}

void Send(int32_t client, const Answer& answer, bool withBody) {
  std::string head = answer.headers;
  if (answer.close) head += "Connection: close\r\n";
  SendHttpResponse(client, answer.status, withBody ? answer.body : std::string_view(),
                   answer.body.size(), answer.type, head);
}

void Serve(int32_t client);

// The answer of a query document: sent if the connection still waits for it, then the
// requests behind it go on.
void GiveReply(int32_t client, uint64_t reply, const HttpReply& given) {
  const auto found = connections.find(client);
  if (found == connections.end() || found->second.reply != reply) return;
  found->second.reply = 0;
  Answer answer(given.status, given.body, given.type);
  answer.headers = given.headers;
  Send(client, answer, found->second.replyBody);
  WebService().HoldInput(client, false);
  if (serving) {
    waiting.insert(client);  // another connection's answer is being made: after it
  } else {
    Serve(client);
  }
}

void AskServedDocument(int32_t client, Connection& connection, const ServedDocument& document,
                       const HttpRequest& request) {
  const uint64_t reply = ++lastReply;
  connection.reply = reply;
  connection.replyBody = request.method != HttpMethod::Head;
  WebService().HoldInput(client, true);
  const WebRequest asked{request.query,
                         request.body,
                         std::string(request.Header("cookie")),
                         std::string(request.Header("x-csrf-token")),
                         std::string(request.Header("x-forwarded-proto")),
                         WebService().FromLoopback(client)};
  document.handler(asked, [client, reply](HttpReply given) { GiveReply(client, reply, given); });
}

void Refuse(int32_t client, const char* status) {
  Answer refused(status);
  refused.close = true;
  Send(client, refused, true);
  WebService().CloseAfterSending(client);
  Forget(client);
}

// Answers the whole requests at the front of the connection's input for as long as the
// answers before them are out; a whole request behind an answer still unsent waits.
void Serve(int32_t client) {
  auto found = connections.find(client);
  if (found == connections.end() || found->second.reply != 0) return;
  std::string& input = found->second.input;
  waiting.erase(client);
  const bool outer = !serving;
  serving = true;
  struct Done {
    bool outer;
    ~Done() {
      if (outer) serving = false;
    }
  } done{outer};
  while (!input.empty()) {
    if (WebService().UnsentBytes(client) > 0) {
      if (FrameHttpRequest(input).frame != HttpFrame::Incomplete) waiting.insert(client);
      return;
    }
    const HttpFrameResult framed = FrameHttpRequest(input);
    if (framed.frame == HttpFrame::Incomplete) return;
    if (framed.frame == HttpFrame::Refused) {
      Refuse(client, framed.status);
      return;
    }
    input.erase(0, framed.consumed);
    const HttpRequest& request = framed.request;
    const ServedDocument* document = ServedDocumentFor(request);
    if (std::optional<Answer> refused = ReadingRefused(request)) {
      Send(client, *refused, request.method != HttpMethod::Head);
    } else if (document != nullptr && request.method != HttpMethod::Other) {
      if ((request.method == HttpMethod::Post) != document->writes) {
        Send(client, NotAllowed(document->writes ? "POST" : "GET, HEAD"), true);
      } else {
        AskServedDocument(client, found->second, *document, request);
        if (found->second.reply != 0) return;  // the rest waits for the answer
      }
    } else {
      Send(client, Route(request), request.method != HttpMethod::Head);
    }
    if (!WebService().IsOpen(client)) {
      Forget(client);
      return;
    }
  }
  Forget(client);  // nothing held between requests
}

}  // namespace

// The bytes of one read: appended to what the connection has received before.
// Input that stays after the whole requests in it are answered is a request still on its
// way; all of them together hold at most HttpMaxHeldInputBytes, and one that would hold
// more is refused, so that a crowd of half-sent requests costs a bounded share of memory.
void HandleHttpRequest(int32_t client, const uint8_t* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0) return;
  PruneClosedConnections();
  const size_t before = InputCapacity(client);
  try {
    connections[client].input.append(reinterpret_cast<const char*>(bytes),
                                     static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    heldInput += InputCapacity(client) - before;
    Refuse(client, "503 Service Unavailable");
    return;
  }
  heldInput += InputCapacity(client) - before;
  Serve(client);
  if (InputCapacity(client) > 0 && waiting.count(client) == 0 && heldInput > HttpMaxHeldInputBytes)
    Refuse(client, "503 Service Unavailable");
}

bool ServeWaitingRequests() {
  bool served = false;
  for (auto it = waiting.begin(); it != waiting.end();) {
    const int32_t client = *it++;
    if (!WebService().IsOpen(client)) {
      Forget(client);
    } else if (WebService().UnsentBytes(client) == 0) {
      Serve(client);
      served = true;
    }
  }
  return served;
}

void ServeDocument(const std::string& path, bool writes, WebHandler handler) {
  if (handler) {
    servedDocuments[path] = {writes, std::move(handler)};
  } else {
    servedDocuments.erase(path);
  }
}

void GuardReading(std::function<bool(const std::string& cookie)> admitted, bool statusPage) {
  readingGuard = {std::move(admitted), statusPage};
}

void ForgetHttpConnection(int32_t client) {
  Forget(client);
}

void ForgetHttpConnections() {
  connections.clear();
  waiting.clear();
  connectionsAtLastPrune = 0;
  heldInput = 0;
}

// The whole answer in one send: the service queues what the socket cannot take at once,
// so a client too slow to take it still gets all of it, and the GUI thread never waits.
// The length is that of the body a GET would get, also when a HEAD gets none.
void SendHttpResponse(int32_t client, const std::string& status, std::string_view body,
                      size_t length, const std::string& type, const std::string& headers) {
  std::string response;
  try {
    const std::string head = "HTTP/1.1 " + status +
                             "\r\nContent-Length: " + std::to_string(length) +
                             "\r\nContent-Type: " + type + "\r\n" + headers + "\r\n";
    response.reserve(head.size() + body.size());  // the page is copied once
    response.append(head);
    response.append(body);
  } catch (const std::bad_alloc&) {
    return;  // no memory for the copy: no answer rather than a cut one
  }
  WebService().Send(client, reinterpret_cast<const uint8_t*>(response.data()),
                    static_cast<int32_t>(response.size()));
}
