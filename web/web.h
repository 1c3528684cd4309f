#pragma once
// The status web server: a polled, single-threaded HTTP server on the GUI thread.
#include <cstdint>
#include <string>
#include <vector>

class TcpServerService;

struct PageRow {
  std::string name;
  std::string value;
};

// What the server asks of the window: status bar field 1 and the 10 ms poll timer
// (ServerPollTimer) that calls PollWebServer.
class WebServerHost {
 public:
  virtual ~WebServerHost() = default;
  virtual void SetServerStatusText(const std::string& text) = 0;
  virtual void StartPollTimer(int periodMs) = 0;
};

// Platform seam; default PosixTcpServer(). An open server is closed first, since its
// handle belongs to the service in use until then.
void WebUsePlatform(TcpServerService& service);

bool StartWebServer(uint16_t port, bool ipv6);
void StopWebServer();
int PollWebServer();
// The start-up sequence: start, field-1 text, timer on success.
void RunWebServerStartup(WebServerHost& host, uint16_t port, bool ipv6);

void HandleHttpRequest(int32_t client, const uint8_t* bytes, int32_t count);
void SendHttpResponse(int32_t client, const std::string& status, const uint8_t* body,
                      int32_t length, const std::string& type);

void BuildStatusPage(const std::vector<PageRow>& rows);
// The current page as UTF-8 bytes; empty until the first build.
const std::string& PageBuffer();
// The 766-byte icon, also the window's icon.
const std::vector<uint8_t>& FaviconData();
