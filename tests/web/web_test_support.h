#pragma once
// Loopback helpers for the web server tests: real sockets, free ports, and a thin
// recorder around the real TCP service that tells when the server has read a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "web/http_request.h"
#include "web/tcp_server.h"
#include "web/web.h"

namespace webtest {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds Patience{5};  // only ever reached when a test fails

// Forwards to the POSIX service and keeps what passed through it.
class RecordingTcpService : public TcpServerService {
 public:
  int32_t Listen(uint16_t port, bool ipv6, const std::string& address) override {
    return real_.Listen(port, ipv6, address);
  }
  void Close(int32_t server) override { real_.Close(server); }
  TcpEvent NextEvent(int32_t server) override {
    TcpEvent event = real_.NextEvent(server);
    if (event.kind != TcpEventKind::None) events.push_back(event.kind);
    return event;
  }
  int32_t Receive(int32_t client, uint8_t* buffer, int32_t count) override {
    int32_t received = real_.Receive(client, buffer, count);
    if (received > 0) {
      receives.push_back(received);
      receivedBytes += received;
    }
    return received;
  }
  int32_t Send(int32_t client, const uint8_t* data, int32_t count) override {
    sends.emplace_back(reinterpret_cast<const char*>(data), count);
    return real_.Send(client, data, count);
  }

  int64_t UnsentBytes(int32_t client) override { return real_.UnsentBytes(client); }
  bool IsOpen(int32_t client) override { return real_.IsOpen(client); }
  void CloseAfterSending(int32_t client) override { real_.CloseAfterSending(client); }
  void HoldInput(int32_t client, bool hold) override { real_.HoldInput(client, hold); }
  bool FromLoopback(int32_t client) override { return real_.FromLoopback(client); }

  std::vector<TcpEventKind> events;
  std::vector<int32_t> receives;
  size_t receivedBytes = 0;
  std::vector<std::string> sends;

 private:
  TcpServerService& real_ = PosixTcpServer();
};

inline sockaddr_storage LoopbackAddress(uint16_t port, bool ipv6, socklen_t& length) {
  sockaddr_storage storage{};
  if (ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    address->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

// A port the kernel just handed out for port 0, released again for the server to take.
inline uint16_t FreePort() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int no = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin6_port);
}

// StartWebServer on a free port; another test may snatch the port in between, so a
// few ports are tried. Returns 0 when none could be had.
inline uint16_t StartWebServerOnFreePort(bool ipv6 = false) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = FreePort();
    if (StartWebServer(port, ipv6)) return port;
  }
  return 0;
}

// A blocking client connection; -1 on failure. A receiveBuffer other than 0 shrinks the
// socket's receive buffer, for a client on a slow link.
inline int Connect(uint16_t port, bool ipv6 = false, int receiveBuffer = 0) {
  socklen_t length;
  sockaddr_storage address = LoopbackAddress(port, ipv6, length);
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<size_t>(sent);
  }
}

// Calls PollWebServer until done() holds; false when it never does.
inline bool PollUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + Patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    PollWebServer();
  }
  return true;
}

// Exactly count more bytes from fd appended to out, so that a following response stays
// unread; false on timeout or EOF.
inline bool ReadExactly(int fd, size_t count, std::string& out, Clock::time_point deadline) {
  while (count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t received = recv(fd, buffer, std::min(count, sizeof buffer), 0);
    if (received <= 0) return false;
    out.append(buffer, static_cast<size_t>(received));
    count -= static_cast<size_t>(received);
  }
  return true;
}

// One whole response (status line, headers, Content-Length bytes of body) from fd, or
// what arrived of it before the time ran out.
inline std::string ReadResponse(int fd, bool headersOnly = false) {
  const auto deadline = Clock::now() + Patience;
  std::string response;
  while (response.size() < 4 || response.compare(response.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!ReadExactly(fd, 1, response, deadline)) return response;
  }
  const std::string lengthHeader = "Content-Length: ";
  size_t at = response.find(lengthHeader);
  if (at == std::string::npos || headersOnly) return response;
  ReadExactly(fd, std::stoul(response.substr(at + lengthHeader.size())), response, deadline);
  return response;
}

// Bytes already waiting on fd, without waiting for more.
inline std::string PendingBytes(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t received;
  while ((received = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    out.append(buffer, static_cast<size_t>(received));
  }
  return out;
}

inline std::string Response(const std::string& status, const std::string& type,
                            const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: " + type + "\r\n" + headers + "\r\n" + body;
}

inline std::string IconBytes() {
  const std::vector<uint8_t>& icon = FaviconData();
  return std::string(icon.begin(), icon.end());
}

}  // namespace webtest
