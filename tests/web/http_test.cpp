// Requests from real loopback clients through PollWebServer, the way the window's
// 10 ms timer drives it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/web/web_test_support.h"
#include "web/history_json.h"

extern char** environ;

namespace {

using namespace webtest;

enum class Answer {
  Page,
  PageHeaders,  // a HEAD's: the page's headers without its body
  Icon,
  Metrics,
  Json,
  NotFound,
  NoSuchMethod,   // 405 for a method the server has not
  NotForPosting,  // 405 for a POST to a document
  BadRequest,     // answers that close the connection
  TooLarge,
  HeadersTooLarge,
  NoTransferCoding,
};

const std::string& ClosingHeader() {
  static const std::string header = "Connection: close\r\n";
  return header;
}

std::string ExpectedResponse(Answer answer) {
  switch (answer) {
    case Answer::Page:
      return Response("200 OK", "text/html", PageBuffer());
    case Answer::PageHeaders: {
      const std::string full = Response("200 OK", "text/html", PageBuffer());
      return full.substr(0, full.size() - PageBuffer().size());
    }
    case Answer::Icon:
      return Response("200 OK", "image/x-icon", IconBytes());
    case Answer::Metrics:
      return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", MetricsBuffer());
    case Answer::Json:
      return Response("200 OK", "application/json", SensorsJsonBuffer());
    case Answer::NotFound:
      return Response("404 Not Found", "text/html", "");
    case Answer::NoSuchMethod:
      return Response("405 Method Not Allowed", "text/html", "", "Allow: GET, HEAD, POST\r\n");
    case Answer::NotForPosting:
      return Response("405 Method Not Allowed", "text/html", "", "Allow: GET, HEAD\r\n");
    case Answer::BadRequest:
      return Response("400 Bad Request", "text/html", "", ClosingHeader());
    case Answer::TooLarge:
      return Response("413 Content Too Large", "text/html", "", ClosingHeader());
    case Answer::HeadersTooLarge:
      return Response("431 Request Header Fields Too Large", "text/html", "", ClosingHeader());
    case Answer::NoTransferCoding:
      return Response("501 Not Implemented", "text/html", "", ClosingHeader());
  }
  return "";
}

bool Closes(Answer answer) {
  return answer >= Answer::BadRequest;
}

// Reads fd away until its stream ends; false when it has not ended by the deadline.
bool EndsWithin(int fd, Clock::time_point deadline) {
  char buffer[65536];
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) return true;
  }
  return false;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebUsePlatform(recorder_);
    BuildStatusPage({{"Новый", "23.5 °C"}, {"Кухня", "Не найден"}});
    SensorRow row;
    row.rom = "28-000005C4B3A2-2F";
    row.name = "Новый";
    row.celsius = 23.5f;
    BuildMonitoringDocuments({row}, {});
    port_ = StartWebServerOnFreePort();
    ASSERT_NE(port_, 0);
    client_ = Connect(port_);
    ASSERT_GE(client_, 0);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    WebUsePlatform(PosixTcpServer());
  }

  // Sends request bytes and polls until the server has read all of them.
  void Deliver(const std::string& request) {
    const size_t target = recorder_.receivedBytes + request.size();
    SendAll(client_, request);
    ASSERT_TRUE(PollUntil([&] { return recorder_.receivedBytes >= target; }));
  }

  RecordingTcpService recorder_;
  uint16_t port_ = 0;
  int client_ = -1;
};

struct RequestCase {
  const char* label;
  std::string request;
  Answer answer;
};

void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << c.label;
}

class RequestTableTest : public HttpTest, public ::testing::WithParamInterface<RequestCase> {};

// Each request gets exactly its answer. The framing goes on where the request ended: the
// icon request sent after it on the same connection gets the next answer and nothing
// else, unless the answer closed the connection, which then ends.
TEST_P(RequestTableTest, AnswersEachRequestOnceByItsMethodAndPath) {
  const RequestCase& c = GetParam();
  Deliver(c.request);
  EXPECT_EQ(ReadResponse(client_, c.answer == Answer::PageHeaders), ExpectedResponse(c.answer));
  if (Closes(c.answer)) {
    EXPECT_TRUE(EndsWithin(client_, Clock::now() + Patience));
    return;
  }
  Deliver("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadResponse(client_), ExpectedResponse(Answer::Icon));
  EXPECT_EQ(PendingBytes(client_), "");
}

const std::string LongHeader = "X-Padding: " + std::string(HttpMaxHeaderBytes, 'a') + "\r\n";

const RequestCase RequestCases[] = {
    {"Root", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", Answer::Page},
    {"IndexHtml10", "GET /index.html HTTP/1.0\r\n\r\n", Answer::Page},
    {"LowerMethodUpperTarget", "get /INDEX.HTML HTTP/1.1\r\n\r\n", Answer::Page},
    {"TwoSpaces", "GET  / HTTP/1.1\r\n\r\n", Answer::Page},
    {"PercentEscape", "GET /index%2Ehtml HTTP/1.1\r\n\r\n", Answer::Page},
    {"EmptyLinesBefore", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", Answer::Page},
    {"LfOnly", "GET /favicon.ico HTTP/1.1\nHost: x\n\n", Answer::Icon},
    {"CrLf", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", Answer::Icon},
    {"IconUpperCase", "GET /FAVICON.ICO HTTP/1.1\r\n\r\n", Answer::Icon},
    {"BodyOfAGetIsSkipped", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET /", Answer::Page},
    {"FiveKilobytesOfHeaders",
     "GET / HTTP/1.1\r\nX-Padding: " + std::string(5 * 1024, 'a') + "\r\n\r\n", Answer::Page},
    {"QueryOnRoot", "GET /?refresh HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"QueryOnIndex", "GET /index.html?x=1 HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"AbsoluteForm", "GET http://localhost/index.html HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"OtherPath", "GET /status.json HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"EscapedSlashNamesNoFile", "GET /%2e%2e%2fmetrics HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"Metrics", "GET /metrics HTTP/1.1\r\n\r\n", Answer::Metrics},
    {"MetricsUpperCase", "GET /METRICS HTTP/1.1\r\n\r\n", Answer::Metrics},
    {"MetricsWithQuery", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"MetricsBelowAPath", "GET /api/metrics HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"SensorsJson", "GET /sensors.json HTTP/1.0\r\n\r\n", Answer::Json},
    {"SensorsJsonMixedCase", "get /Sensors.JSON HTTP/1.1\r\n\r\n", Answer::Json},
    {"SensorsWithoutSuffix", "GET /sensors HTTP/1.1\r\n\r\n", Answer::NotFound},
    {"Head", "HEAD / HTTP/1.1\r\n\r\n", Answer::PageHeaders},
    {"GetOnlyInAHeader", "HEAD / HTTP/1.1\r\nX-Get: /favicon.ico now\r\n\r\n", Answer::PageHeaders},
    {"RequestInAHeaderValue", "HEAD / HTTP/1.1\r\nX-A: GET /metrics HTTP/1.1\r\n\r\n",
     Answer::PageHeaders},
    {"PostWithGetInBody", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nget", Answer::NotForPosting},
    {"PostElsewhere", "POST /nothing HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Answer::NotFound},
    {"GetInsideAWord", "FORGET / HTTP/1.1\r\n\r\n", Answer::NoSuchMethod},
    {"Options", "OPTIONS * HTTP/1.1\r\n\r\n", Answer::NoSuchMethod},
    {"Delete", "DELETE /metrics HTTP/1.1\r\n\r\n", Answer::NoSuchMethod},
    {"CrOnly", "GET /favicon.ico HTTP/1.1\rHost: x\r\n\r\n", Answer::BadRequest},
    {"NoVersion", "GET /\r\n\r\n", Answer::BadRequest},
    {"OtherVersion", "GET / HTTP/2.0\r\n\r\n", Answer::BadRequest},
    {"NoSlash", "GET index.html HTTP/1.1\r\n\r\n", Answer::BadRequest},
    {"ZeroByteInTheLine", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), Answer::BadRequest},
    {"BrokenEscape", "GET /%zz HTTP/1.1\r\n\r\n", Answer::BadRequest},
    {"FoldedHeader", "GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", Answer::BadRequest},
    {"HeaderWithoutColon", "GET / HTTP/1.1\r\nX-A b\r\n\r\n", Answer::BadRequest},
    {"TwoLengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     Answer::BadRequest},
    {"SignedLength", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\na", Answer::BadRequest},
    {"BodyOverTheLimit", "POST / HTTP/1.1\r\nContent-Length: 9000\r\n\r\n", Answer::TooLarge},
    {"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     Answer::NoTransferCoding},
    {"HeadersOverTheLimit", "GET / HTTP/1.1\r\n" + LongHeader + "\r\n", Answer::HeadersTooLarge},
    {"HeadersOverTheLimitUnended", "GET / HTTP/1.1\r\n" + LongHeader, Answer::HeadersTooLarge},
};

INSTANTIATE_TEST_SUITE_P(Requests, RequestTableTest, ::testing::ValuesIn(RequestCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Reading behind the login: at each setting, which paths wait for a session and what they
// answer without one. The history document is the engine's, so here it is simply found.
struct GuardCase {
  const char* label;
  std::string path;
  bool statusPage;
  const char* withoutSession;  // the status line's text
};

class ReadingGuardTest : public HttpTest, public ::testing::WithParamInterface<GuardCase> {
 protected:
  void TearDown() override {
    GuardReading({}, false);
    ServeDocument(std::string(HistoryJsonPath), false, {});
    HttpTest::TearDown();
  }
};

void PrintTo(const GuardCase& c, std::ostream* out) {
  *out << c.label;
}

std::string StatusOf(const std::string& response) {
  return response.substr(9, response.find("\r\n") - 9);
}

TEST_P(ReadingGuardTest, OnlyASessionReadsWhatTheSettingCovers) {
  const GuardCase& c = GetParam();
  ServeDocument(std::string(HistoryJsonPath), false,
                [](const WebRequest&, HttpReplyFn reply) { reply(HttpReply{}); });
  GuardReading([](const std::string& cookie) { return cookie == "gradovik_session=live"; },
               c.statusPage);
  Deliver("GET " + c.path + " HTTP/1.1\r\nCookie: gradovik_session=stale\r\n\r\n");
  const std::string refused = ReadResponse(client_);
  EXPECT_EQ(StatusOf(refused), c.withoutSession);
  if (StatusOf(refused) == "303 See Other") {
    EXPECT_NE(refused.find("\r\nLocation: /ui/\r\n"), std::string::npos);
  }
  if (StatusOf(refused) != "401 Unauthorized" && StatusOf(refused) != "303 See Other") return;
  EXPECT_EQ(refused.find("Новый"), std::string::npos);
  Deliver("HEAD " + c.path + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusOf(ReadResponse(client_, true)), c.withoutSession);
  Deliver("GET " + c.path + " HTTP/1.1\r\nCookie: gradovik_session=live\r\n\r\n");
  EXPECT_EQ(StatusOf(ReadResponse(client_)), "200 OK");
}

const GuardCase GuardCases[] = {
    {"SensorsJson", "/sensors.json", false, "401 Unauthorized"},
    {"SensorsJsonEscaped", "/sensors%2Ejson", false, "401 Unauthorized"},
    {"Metrics", "/METRICS", false, "401 Unauthorized"},
    {"History", "/history.json?rom=28-000005C4B3A2-2F&from=0&to=60&points=1", false,
     "401 Unauthorized"},
    {"StatusPageOpenByDefault", "/", false, "200 OK"},
    {"IndexOpenByDefault", "/index.html", false, "200 OK"},
    {"StatusPageCovered", "/", true, "303 See Other"},
    {"IndexCovered", "/Index.html", true, "303 See Other"},
    {"MetricsWithTheStatusPage", "/metrics", true, "401 Unauthorized"},
    {"IconStaysOpen", "/favicon.ico", true, "200 OK"},
    {"PagesStayOpen", "/ui/", true, "200 OK"},
    {"SessionStateStaysOpen", "/api/session", true, "404 Not Found"},  // not served here
};

INSTANTIATE_TEST_SUITE_P(Guard, ReadingGuardTest, ::testing::ValuesIn(GuardCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The status line, the two headers, the empty line and the body in one send.
TEST_F(HttpTest, ResponseIsOneSendWithNoOtherHeaders) {
  Deliver("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(recorder_.sends,
            std::vector<std::string>{
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(PageBuffer().size()) +
                "\r\nContent-Type: text/html\r\n\r\n" + PageBuffer()});
  recorder_.sends.clear();
  Deliver("GET /missing HTTP/1.1\r\n\r\n");
  EXPECT_EQ(recorder_.sends, std::vector<std::string>{"HTTP/1.1 404 Not Found\r\nContent-Length: "
                                                      "0\r\nContent-Type: text/html\r\n\r\n"});
}

TEST_F(HttpTest, ContentLengthCountsTheUtf8BytesOfCyrillicNames) {
  Deliver("GET / HTTP/1.1\r\n\r\n");
  const std::string response = ReadResponse(client_);
  ASSERT_NE(PageBuffer().find("Новый"), std::string::npos);
  // "Датчик" alone is 6 letters but 12 bytes.
  EXPECT_NE(response.find("Content-Length: " + std::to_string(PageBuffer().size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), PageBuffer());
}

// Requests sent ahead are each answered, in order, however many come in one read.
TEST_F(HttpTest, PipelinedRequestsAreEachAnsweredInOrder) {
  for (int count : {2, 10, 100, 1000}) {
    std::string requests, expected;
    for (int i = 0; i < count; ++i) {
      const Answer answer = i % 3 == 0 ? Answer::Page : i % 3 == 1 ? Answer::Icon : Answer::Json;
      requests += answer == Answer::Page   ? "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                  : answer == Answer::Icon ? "GET /favicon.ico HTTP/1.1\r\n\r\n"
                                           : "GET /sensors.json HTTP/1.1\r\n\r\n";
      expected += ExpectedResponse(answer);
    }
    SendAll(client_, requests);
    std::string received;
    char chunk[65536];
    ASSERT_TRUE(PollUntil([&] {
      ssize_t n = recv(client_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
      return received.size() >= expected.size();
    })) << count
        << " requests";
    EXPECT_TRUE(received == expected) << count << " requests";
  }
}

// A request cut anywhere, even within its line ends, is answered once it is whole, and
// not before; the bytes arrive one poll apart.
TEST_F(HttpTest, ARequestSplitAcrossReadsIsAnsweredWhenWhole) {
  const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t cut : {size_t{1}, size_t{4}, size_t{17}, request.size() - 3, request.size() - 1}) {
    Deliver(request.substr(0, cut));
    EXPECT_EQ(PendingBytes(client_), "") << "answered after " << cut << " bytes";
    Deliver(request.substr(cut));
    EXPECT_EQ(ReadResponse(client_), ExpectedResponse(Answer::Icon)) << "cut at " << cut;
  }
  // Byte by byte, a POST with its body.
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  for (char byte : post) Deliver(std::string(1, byte));
  EXPECT_EQ(ReadResponse(client_), ExpectedResponse(Answer::NotForPosting));
  EXPECT_EQ(PendingBytes(client_), "");
}

// A header value that puts a request line where the second read of 4096 bytes begins (and
// elsewhere) is part of one request: one answer.
TEST_F(HttpTest, RequestLinesInsideHeaderValuesAreNeverAnswered) {
  const std::string line = "get /metrics HTTP/1.1 ";
  std::string request = "GET /favicon.ico HTTP/1.1\r\nX-A: ";
  request += std::string(4096 - request.size(), 'a') + line + std::string(1000, 'b') + line;
  request += "\r\nX-B: " + line + "\r\n\r\n";
  ASSERT_EQ(request.compare(4096, line.size(), line), 0);
  Deliver(request);
  EXPECT_EQ(recorder_.receives.front(), 4096);
  EXPECT_EQ(ReadResponse(client_), ExpectedResponse(Answer::Icon));
  EXPECT_EQ(recorder_.sends.size(), 1u);
  EXPECT_EQ(PendingBytes(client_), "");
}

// An endless header block gets one 431 as soon as it passes the limit, and the end of the
// stream: nothing it sends after is read as a request.
TEST_F(HttpTest, AHeaderBlockOverTheLimitGetsOne431AndTheConnectionCloses) {
  std::string flood = "GET / HTTP/1.1\r\n";
  while (flood.size() < 3 * HttpMaxHeaderBytes) flood += "X-A: GET /metrics HTTP/1.1\r\n";
  Deliver(flood.substr(0, HttpMaxHeaderBytes - 2));
  EXPECT_EQ(PendingBytes(client_), "");
  SendAll(client_, flood.substr(HttpMaxHeaderBytes - 2));
  std::string received;
  char chunk[4096];
  PollUntil([&] {
    ssize_t n = recv(client_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) received.append(chunk, static_cast<size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN);
  });
  EXPECT_EQ(received, ExpectedResponse(Answer::HeadersTooLarge));
  EXPECT_EQ(recorder_.sends.size(), 1u);
}

TEST_F(HttpTest, ConnectAndDisconnectProduceNoOutput) {
  int other = Connect(port_);
  ASSERT_GE(other, 0);
  close(other);
  auto seen = [&](TcpEventKind kind) {
    return std::count(recorder_.events.begin(), recorder_.events.end(), kind);
  };
  ASSERT_TRUE(PollUntil(
      [&] { return seen(TcpEventKind::Connected) == 2 && seen(TcpEventKind::Disconnected) == 1; }));
  EXPECT_TRUE(recorder_.sends.empty());
  Deliver("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadResponse(client_), ExpectedResponse(Answer::Page));
}

// A page several times what the kernel buffers for one connection (at most 4 MiB to
// send, 16 KiB to receive here), fetched by a client that takes 64 KiB between ticks:
// it must arrive whole, and so must the answers after it on the same connection. A
// client that shuts its sending side after the request still gets all of it.
TEST_F(HttpTest, PageLargerThanTheSocketBuffersArrivesWholeAtASlowReader) {
  std::vector<PageRow> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({std::string(60000, 'a' + i % 26), "20.0 °C"});
  BuildStatusPage(rows);
  ASSERT_GT(PageBuffer().size(), 5'000'000u);
  const std::string expected = ExpectedResponse(Answer::Page) + ExpectedResponse(Answer::Icon) +
                               ExpectedResponse(Answer::Icon);
  for (bool halfClose : {false, true}) {
    int slow = Connect(port_, false, 16 * 1024);
    ASSERT_GE(slow, 0);
    SendAll(slow, "GET / HTTP/1.1\r\n\r\nGET /favicon.ico HTTP/1.1\r\n\r\n");
    // The icon waits behind the page; a third request comes while both are on their way.
    ASSERT_TRUE(PollUntil([&] { return recorder_.sends.size() >= 1; }));
    SendAll(slow, "GET /favicon.ico HTTP/1.1\r\n\r\n");
    if (halfClose) shutdown(slow, SHUT_WR);
    std::string received;
    char chunk[64 * 1024];
    PollUntil([&] {
      ssize_t n = recv(slow, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
      return received.size() >= expected.size() || n == 0;
    });
    EXPECT_EQ(received.size(), expected.size()) << (halfClose ? "half-closed" : "open");
    EXPECT_TRUE(received == expected) << (halfClose ? "half-closed" : "open");
    close(slow);
    recorder_.sends.clear();
  }
}

// 256 clients ask for the page of 100 sensors with long names and never read: each may
// hold two pages unsent, all of them together at most TcpMaxHeldBytes, and beyond that
// those that have gone longest without taking a byte are closed first.
TEST_F(HttpTest, ClientsThatNeverReadHoldBoundedMemory) {
  WebUsePlatform(PosixTcpServer());  // no recorder: it would keep a copy of every answer
  port_ = StartWebServerOnFreePort();
  ASSERT_NE(port_, 0);
  std::vector<PageRow> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({std::string(60000, 'a' + i % 26), "20.0 °C"});
  BuildStatusPage(rows);
  constexpr int Clients = 256;
  std::vector<int> idle;
  for (int i = 0; i < Clients; ++i) {
    idle.push_back(Connect(port_, false, 4096));
    ASSERT_GE(idle.back(), 0);
    SendAll(idle.back(), "GET / HTTP/1.1\r\n\r\n");
  }
  int64_t peak = 0;
  const auto allAnsweredOrClosed = [&] {
    std::vector<pollfd> entries;
    for (int fd : idle) entries.push_back({fd, POLLIN, 0});
    return poll(entries.data(), entries.size(), 0) == Clients;
  };
  ASSERT_TRUE(PollUntil([&] {
    peak = std::max(peak, PosixTcpHeldBytes());
    return allAnsweredOrClosed();
  }));
  PollWebServer();
  peak = std::max(peak, PosixTcpHeldBytes());
  EXPECT_LE(peak, TcpMaxHeldBytes);
  EXPECT_GT(peak, TcpMaxHeldBytes / 2) << "the clients did not fill the bound";
  // The first to ask has gone longest without reading; the last is still served.
  EXPECT_TRUE(EndsWithin(idle.front(), Clock::now() + Patience)) << "the first one is open";
  char byte;
  EXPECT_EQ(recv(idle.back(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1) << "the last one was closed";
  for (int fd : idle) close(fd);
  StopWebServer();
}

// Each tick takes the pending events until none is left (the budget is generous here,
// so that a loaded machine cannot cut the tick short): every waiting client is answered
// by one call. A budget of 0 takes exactly one event, as a tick did before.
TEST_F(HttpTest, OneTickAnswersEveryWaitingClient) {
  constexpr int Clients = 16;
  std::vector<int> clients;
  for (int i = 0; i < Clients; ++i) {
    clients.push_back(Connect(port_));
    ASSERT_GE(clients.back(), 0);
    SendAll(clients.back(), "GET /favicon.ico HTTP/1.1\r\n\r\n");
  }
  recorder_.events.clear();
  PollWebServerFor(std::chrono::microseconds(0));
  EXPECT_EQ(recorder_.events.size(), 1u);
  PollWebServerFor(std::chrono::seconds(10));
  EXPECT_EQ(recorder_.sends.size(), static_cast<size_t>(Clients));
  for (int fd : clients) {
    EXPECT_EQ(ReadResponse(fd), ExpectedResponse(Answer::Icon));
    close(fd);
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// curl stands in for a browser: it fetches both documents over one kept-alive
// connection while the test keeps polling the server.
TEST_F(HttpTest, CurlGetsThePageAndTheIcon) {
  char pattern[] = "/tmp/gradovik-web-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string pagePath = dir / "page.html", iconPath = dir / "favicon.ico";
  const std::string pageUrl = base + "/", iconUrl = base + "/favicon.ico";
  std::vector<const char*> argv = {"curl",           "--silent",       "--max-time",    "10",
                                   "--output",       pagePath.c_str(), pageUrl.c_str(), "--output",
                                   iconPath.c_str(), iconUrl.c_str(),  nullptr};
  pid_t child;
  ASSERT_EQ(
      posix_spawnp(&child, "curl", nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
  int status = 0;
  ASSERT_TRUE(PollUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(pagePath), PageBuffer());
  EXPECT_EQ(ReadFile(iconPath), IconBytes());
  std::filesystem::remove_all(dir);
}

}  // namespace
