// Start-up of the listening server and the texts of status bar field 1.
#include <gtest/gtest.h>

#include "tests/web/web_test_support.h"

namespace {

using namespace webtest;

// The window's side of the start-up: field 1 and the poll timer.
struct RecordingHost : WebServerHost {
  void SetServerStatusText(const std::string& text) override { statusText = text; }
  void StartPollTimer(int periodMs) override { timerPeriods.push_back(periodMs); }
  std::string statusText;
  std::vector<int> timerPeriods;
};

class WebServerTest : public ::testing::Test {
 protected:
  void TearDown() override { StopWebServer(); }

  // A request over a fresh connection, answered while the test polls.
  bool ServesIcon(uint16_t port, bool ipv6) {
    int client = Connect(port, ipv6);
    if (client < 0) return false;
    SendAll(client, "GET /favicon.ico HTTP/1.1\r\n\r\n");
    std::string response;
    PollUntil([&] {
      response += PendingBytes(client);
      return response.size() >= IconBytes().size();
    });
    close(client);
    return response == Response("200 OK", "image/x-icon", IconBytes());
  }

  RecordingHost host_;
};

// Starts on a free port; another test may take the port between the probe and the
// start, which shows as the failure text and calls for another port.
uint16_t RunStartupOnFreePort(RecordingHost& host, bool ipv6) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = FreePort();
    RunWebServerStartup(host, port, ipv6);
    if (!host.timerPeriods.empty()) return port;
  }
  return 0;
}

TEST_F(WebServerTest, StartupOverIPv4ShowsPortAndStartsTheTenMsTimer) {
  uint16_t port = RunStartupOnFreePort(host_, false);
  ASSERT_NE(port, 0);
  EXPECT_EQ(host_.statusText, "Сервер работает (" + std::to_string(port) + " порт, IPv4)");
  EXPECT_EQ(host_.timerPeriods, std::vector<int>{10});
  EXPECT_TRUE(ServesIcon(port, false));
}

// The IPv6 server is dual-stack: IPv4 browsers still reach it.
TEST_F(WebServerTest, StartupOverIPv6ServesBothIpVersions) {
  uint16_t port = RunStartupOnFreePort(host_, true);
  ASSERT_NE(port, 0);
  EXPECT_EQ(host_.statusText, "Сервер работает (" + std::to_string(port) + " порт, IPv6)");
  EXPECT_TRUE(ServesIcon(port, true));
  EXPECT_TRUE(ServesIcon(port, false));
}

TEST_F(WebServerTest, PortInUseShowsTheFailureTextAndStartsNoTimer) {
  int occupant = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length;
  sockaddr_storage address = LoopbackAddress(0, false, length);
  reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(occupant, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(occupant, 1), 0);
  ASSERT_EQ(getsockname(occupant, reinterpret_cast<sockaddr*>(&address), &length), 0);
  uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);

  RunWebServerStartup(host_, port, false);
  EXPECT_EQ(host_.statusText, "Не удалось запустить сервер (" + std::to_string(port) + " порт)");
  EXPECT_TRUE(host_.timerPeriods.empty());
  EXPECT_EQ(PollWebServer(), 0);
  close(occupant);
}

// StopWebServer closes the accepted connections first, so they linger in TIME_WAIT on
// the server's side; a new start on the same port must not fail on them.
TEST_F(WebServerTest, RestartsOnThePortOfItsClosedConnections) {
  uint16_t port = StartWebServerOnFreePort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(ServesIcon(port, false));
  int client = Connect(port);
  ASSERT_GE(client, 0);
  SendAll(client, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  std::string response;
  ASSERT_TRUE(PollUntil([&] {
    response += PendingBytes(client);
    return !response.empty();
  }));
  StopWebServer();
  close(client);
  ASSERT_TRUE(StartWebServer(port, false));
  EXPECT_TRUE(ServesIcon(port, false));
}

TEST_F(WebServerTest, StoppedServerIsNotPolledAndAcceptsNothing) {
  uint16_t port = StartWebServerOnFreePort();
  ASSERT_NE(port, 0);
  StopWebServer();
  EXPECT_EQ(PollWebServer(), 0);
  EXPECT_LT(Connect(port), 0);
}

}  // namespace
