// Requests and responses. Each connection's bytes are framed into requests (see
// http_request.h) however the reads cut them, and every request is answered once, in the
// order sent. A connection's next request is answered only when the answer before it is
// out of the program (the service does not read it meanwhile), so pipelined requests cost
// one answer's memory at a time; those already received wait in the connection's input.
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "web/http_request.h"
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
  return Answer("404 Not Found");
}

// What a connection has received and not yet answered.
struct Connection {
  std::string input;
};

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
  if (found == connections.end()) return;
  std::string& input = found->second.input;
  waiting.erase(client);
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
    Send(client, Route(framed.request), framed.request.method != HttpMethod::Head);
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
