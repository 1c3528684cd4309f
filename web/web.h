#pragma once
// The status web server: a polled, single-threaded HTTP server on the GUI thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TcpServerService;

struct PageRow {
  std::string name;
  std::string value;
};

// What the server asks of the window: status bar field 1 and the 10 ms poll timer
// (ServerPollTimer) that calls PollWebServer while WebServerWantsTick or a poll used up its
// budget.
class WebServerHost {
 public:
  virtual ~WebServerHost() = default;
  virtual void SetServerStatusText(const std::string& text) = 0;
  virtual void StartPollTimer(int periodMs) = 0;
};

// Platform seam; default PosixTcpServer(). An open server is closed first, since its
// handle belongs to the service in use until then.
void WebUsePlatform(TcpServerService& service);

// The GUI thread's time per 10 ms tick for network events: far below a frame, and room
// for well over a hundred answers, so that 100 kept-alive browsers all get theirs within
// the tick (at 2 ms the last of them often waited for the next).
inline constexpr std::chrono::microseconds WebPollBudget{3000};

// address: where to listen (see TcpServerService::Listen); empty for every local address.
bool StartWebServer(uint16_t port, bool ipv6, const std::string& address = "");
void StopWebServer();
// One tick of the poll timer: the pending network events in the service's order until
// none is left or WebPollBudget is spent. 1 when the budget ran out first (more may be
// waiting for the next tick), 0 when none was left.
int PollWebServer();
// The same with another budget; 0 takes exactly one event.
int PollWebServerFor(std::chrono::microseconds budget);
// A descriptor that polls readable when a socket of the open server is ready, so that a
// poll can run at once rather than at the next tick; -1 when there is none. Each such
// poll keeps to its budget: a poll that used it up waits for the tick.
int WebServerReadyDescriptor();
// Whether the open server needs the tick beyond the polls its ready descriptor wakes: it
// has events queued, or must retry an accept that found no free descriptor. A caller that
// is woken by the descriptor stops its tick while this is false and no poll used up its
// budget, so that an idle server costs nothing.
bool WebServerWantsTick();
// The start-up sequence: start, field-1 text, timer on success.
void RunWebServerStartup(WebServerHost& host, uint16_t port, bool ipv6,
                         const std::string& address = "");

// The bytes of one read from a client: framed with what it sent before into requests,
// each answered once, in order; a request the framing refuses is answered and the
// connection closed.
void HandleHttpRequest(int32_t client, const uint8_t* bytes, int32_t count);
// An answer given later than its request, such as one that the history store looks up.
struct HttpReply {
  std::string status = "200 OK";
  std::string type = "application/json";
  std::string body;
  std::string headers;  // further header lines, each ending in CR LF
};
using HttpReplyFn = std::function<void(HttpReply)>;

// What a handler is told of a request.
struct WebRequest {
  std::string query;  // after the '?', as sent
  std::string body;
  std::string cookie;          // the Cookie header
  std::string csrf;            // the X-CSRF-Token header
  std::string forwardedProto;  // the X-Forwarded-Proto header
  bool loopback = false;       // the peer is on this machine
};
// A document answered by the engine: handler gets the request and a reply to call once, at
// once or later, on the GUI thread. The connection's later requests wait for it.
using WebHandler = std::function<void(const WebRequest& request, HttpReplyFn reply)>;
// Serves path (lower case, without its leading slash) by handler: GET and HEAD, or POST
// alone when writes. An empty handler takes the path away again.
void ServeDocument(const std::string& path, bool writes, WebHandler handler);
// Reading behind the login: the documents that give readings and names (/sensors.json,
// /metrics, /history.json, and the status page too when statusPage) are answered only to a
// request whose Cookie header admitted takes; others get 401, the status page a redirect to
// /ui/, where the login is. The pages' own files hold no readings and stay open. An empty
// admitted opens the documents again.
void GuardReading(std::function<bool(const std::string& cookie)> admitted, bool statusPage);

// One response in one send: status line, Content-Length (length), Content-Type, the further
// header lines given (each ending in CR LF), the empty line and body.
void SendHttpResponse(int32_t client, const std::string& status, std::string_view body,
                      size_t length, const std::string& type, const std::string& headers = "");

void BuildStatusPage(const std::vector<PageRow>& rows);

// One sensor as the monitoring documents give it, in the order of the page's rows. A
// further per-sensor figure is one more field here and one more gauge in the table of
// monitoring.cpp.
// What went wrong reading a sensor since the program started (the worker's counts).
struct ReadErrorCounts {
  uint64_t crc = 0;
  uint64_t noAnswer = 0;
  uint64_t exchange = 0;
  uint64_t powerOn = 0;
  uint64_t retries = 0;    // second reads in the same pass
  uint64_t recovered = 0;  // second reads that gave a reading
};

// A sensor's calibration in degrees: an offset, or two points (read, true).
struct CalibrationFigures {
  bool twoPoint = false;
  double offset = 0;
  double points[2][2] = {};
};

struct SensorRow {
  std::string rom;  // "28-000005C4B3A2-2F"
  std::string name;
  std::string type;
  std::string connection;
  std::string status;
  std::optional<float> celsius;  // only a true reading of the last pass, calibrated
  std::optional<float> raw;      // the same as the sensor measured it
  std::optional<CalibrationFigures> calibration;
  // Where the family can be set to several resolutions: the range, the one chosen for it
  // (0 none) and the one its chip held at the last read (0 not read yet).
  struct Resolution {
    uint8_t min = 0;
    uint8_t max = 0;
    uint8_t chosen = 0;
    uint8_t held = 0;
  };
  std::optional<Resolution> resolution;
  bool ok = false;            // a true reading, without a fault
  bool withinLimits = true;   // meaningful with a reading only
  std::optional<double> min;  // the limits it is judged by; none with thermo control off
  std::optional<double> max;
  uint8_t alert = 0;                  // 0 normal, 1 out of its limits, 2 failed (an alert episode)
  bool romCrcOk = true;               // the ROM code's own CRC byte is right
  std::optional<float> coldJunction;  // a thermocouple converter's own temperature
  std::optional<bool> genuine;        // genuine chip or clone; none when it cannot be told
  std::string genuineReason;
  std::string warning;              // a chip on a supply its kind does not work on, else empty
  std::optional<int64_t> readAtMs;  // the last true reading's time, when there is one
  bool notify = true;               // its alerts go to the desktop
  uint32_t bus = 1;                 // the bus it was last found on, counted from 1
  std::vector<uint32_t> alsoOn{};   // other buses that list the same code, counted from 1
  ReadErrorCounts errors;
};

// An alert channel's counts since the start.
struct AlertChannelFigures {
  std::string name;
  std::vector<std::pair<std::string, uint64_t>> sent;  // by kind: messages the server took
  uint64_t failed = 0;   // lost after an hour of retries, or pushed out of a full queue
  uint64_t dropped = 0;  // over the channel's limit an hour
};

// One bus as a user would graph it.
struct BusLineFigures {
  uint32_t bus = 1;           // its label, as the sensors' bus, counted from 1
  uint64_t sensorsFound = 0;  // sensors read from the bus at the last merge
  uint64_t passes = 0;
  uint64_t failedPasses = 0;
  uint64_t searches = 0;
  uint32_t lastPassMs = 0;
};

// The buses and the concerns beyond them.
struct BusFigures {
  std::vector<BusLineFigures> buses;  // in the engine's order
  bool mqttConnected = false;
  uint64_t mqttMessages = 0;
  uint64_t historyWriteFailures = 0;    // minutes the history store could not write
  uint64_t historySkippedReadings = 0;  // log readings no thermometer gives, not stored
  uint64_t logWriteFailures = 0;        // lines the log could not take
  std::vector<AlertChannelFigures> alertChannels;
  uint64_t alertQueueLength = 0;  // messages waiting in the channels' queues
  uint64_t mqttDroppedTopic = 0;  // messages the MQTT client could not hand over: the topic
  uint64_t mqttDroppedSize = 0;   // ... the size
};

// Replaces the documents "/metrics" (Prometheus text format 0.0.4) and "/sensors.json".
void BuildMonitoringDocuments(const std::vector<SensorRow>& rows, const BusFigures& bus);
// Both empty until the first build.
const std::string& MetricsBuffer();
const std::string& SensorsJsonBuffer();
// The current page as UTF-8 bytes; empty until the first build.
const std::string& PageBuffer();
// The 766-byte icon, also the window's icon.
const std::vector<uint8_t>& FaviconData();
