// Lifecycle of the listening server and its polls, all on the GUI thread.
#include <chrono>
#include <string>

#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr int32_t ReceiveBufferSize = 4096;
constexpr int ServerPollPeriodMs = 10;

TcpServerService* webService = nullptr;
int32_t webServer = 0;  // handle of the listening server, 0 when none is open

// One buffer for every data event: a tick handles many of them, all on the GUI thread.
void ReceiveAndHandle(int32_t client) {
  static uint8_t buffer[ReceiveBufferSize];
  const int32_t count = WebService().Receive(client, buffer, ReceiveBufferSize);
  if (count > 0) HandleHttpRequest(client, buffer, count);
}

}  // namespace

TcpServerService& WebService() {
  return webService != nullptr ? *webService : PosixTcpServer();
}

// The open server belongs to the old service, so it is closed first.
void WebUsePlatform(TcpServerService& service) {
  StopWebServer();
  webService = &service;
}

bool StartWebServer(uint16_t port, bool ipv6, const std::string& address) {
  StopWebServer();
  webServer = WebService().Listen(port, ipv6, address);
  return webServer != 0;
}

void StopWebServer() {
  if (webServer == 0) return;
  WebService().Close(webServer);
  ForgetHttpConnections();
  webServer = 0;
}

int PollWebServer() {
  return PollWebServerFor(WebPollBudget);
}

// At least one event, so a budget of 0 takes exactly one per tick.
int PollWebServerFor(std::chrono::microseconds budget) {
  if (webServer == 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  do {
    // Requests that waited for their connection's answers to go out come first: the
    // service drains them as it hands out events, and no socket would announce them.
    if (ServeWaitingRequests()) continue;
    TcpEvent event = WebService().NextEvent(webServer);
    if (event.kind == TcpEventKind::None) {
      if (!ServeWaitingRequests()) return 0;
      continue;
    }
    if (event.kind == TcpEventKind::Data) ReceiveAndHandle(event.client);
    if (event.kind == TcpEventKind::Disconnected) ForgetHttpConnection(event.client);
  } while (std::chrono::steady_clock::now() < deadline);
  return 1;
}

int WebServerReadyDescriptor() {
  return webServer != 0 ? WebService().ReadyDescriptor() : -1;
}

bool WebServerWantsTick() {
  return webServer != 0 && WebService().WantsTick();
}

void RunWebServerStartup(WebServerHost& host, uint16_t port, bool ipv6,
                         const std::string& address) {
  const std::string portText = std::to_string(port);
  if (!StartWebServer(port, ipv6, address)) {
    host.SetServerStatusText("Не удалось запустить сервер (" + portText + " порт)");
    return;
  }
  host.SetServerStatusText("Сервер работает (" + portText + " порт, IPv" + (ipv6 ? "6" : "4") +
                           ")");
  host.StartPollTimer(ServerPollPeriodMs);
}
