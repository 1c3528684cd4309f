// Before the first BuildStatusPage there is no page to serve, and before the first
// BuildMonitoringDocuments no documents. Its own executable, since they last, once built,
// for the rest of the process.
#include <gtest/gtest.h>

#include "tests/web/web_test_support.h"

namespace {

using namespace webtest;

TEST(FirstPageTest, PageRequestsGet500UntilThePageIsBuilt) {
  ASSERT_TRUE(PageBuffer().empty());
  ASSERT_TRUE(MetricsBuffer().empty());
  RecordingTcpService recorder;
  WebUsePlatform(recorder);
  uint16_t port = StartWebServerOnFreePort();
  ASSERT_NE(port, 0);
  int client = Connect(port);
  ASSERT_GE(client, 0);
  auto exchange = [&](const std::string& request) {
    const size_t target = recorder.receivedBytes + request.size();
    SendAll(client, request);
    EXPECT_TRUE(PollUntil([&] { return recorder.receivedBytes >= target; }));
    return ReadResponse(client);
  };

  const std::string error = Response("500 Internal Server Error", "text/html", "");
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), error);
  EXPECT_EQ(exchange("GET /index.html HTTP/1.1\r\n\r\n"), error);
  EXPECT_EQ(exchange("GET /metrics HTTP/1.1\r\n\r\n"), error);
  EXPECT_EQ(exchange("GET /sensors.json HTTP/1.1\r\n\r\n"), error);
  EXPECT_EQ(exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"),
            Response("200 OK", "image/x-icon", IconBytes()));

  BuildStatusPage({});
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), Response("200 OK", "text/html", PageBuffer()));
  EXPECT_EQ(exchange("GET /metrics HTTP/1.1\r\n\r\n"), error);
  BuildMonitoringDocuments({}, {});
  EXPECT_EQ(exchange("GET /sensors.json HTTP/1.1\r\n\r\n"),
            Response("200 OK", "application/json", SensorsJsonBuffer()));

  close(client);
  WebUsePlatform(PosixTcpServer());
}

}  // namespace
