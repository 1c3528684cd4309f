// The TCP server service over POSIX sockets. Each NextEvent either hands out a queued
// event or, when the queue is empty, polls the listening socket and the connections
// once (timeout 0) and queues what it finds: newly accepted clients first, then for
// every connection with input either a Data or a Disconnected event. Reading the
// data is left to Receive, so a connection with unread bytes is reported again.
//
// Client connections are closed here only when their peer has closed, when their
// server is closed, and when the connection cap is reached: at most TcpMaxClients are
// kept, and one more evicts the connection that has been idle longest. Without the
// cap a crowd of idle connections from the network would use up the process's file
// descriptors, and with them the settings file and the log file.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "web/tcp_server.h"

namespace {

struct Client {
  int fd = -1;
  int32_t server = 0;
  uint64_t lastActive = 0;  // activity sequence number of the last connect or data
};

struct Listener {
  int fd = -1;
  std::deque<TcpEvent> pending;
};

// A flood of connections must not stall the GUI thread: no more connections wait to be
// accepted than the service would keep, and one poll accepts at most twice as many
// (while new ones keep arriving, an unbounded accept loop could take 100 ms and more).
// Connections accepted and evicted in the same poll never cost a tick of their own.
constexpr int ListenBacklog = TcpMaxClients;
constexpr int MaxAcceptsPerPoll = 2 * TcpMaxClients;

bool IsTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void SetOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// A listening socket on the wildcard address. The IPv6 socket is dual-stack
// (IPV6_V6ONLY off, whatever the system default), so IPv4 browsers still reach a
// server configured for IPv6.
int OpenListeningSocket(uint16_t port, bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A restart must not fail on the port's connections still in TIME_WAIT.
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  int bound;
  if (ipv6) {
    SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || listen(fd, ListenBacklog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class PosixTcpServerService final : public TcpServerService {
 public:
  ~PosixTcpServerService() override {
    while (!servers_.empty()) Close(servers_.begin()->first);
  }

  int32_t Listen(uint16_t port, bool ipv6) override {
    int fd = OpenListeningSocket(port, ipv6);
    if (fd < 0) return 0;
    int32_t handle = NewHandle();
    servers_[handle].fd = fd;
    return handle;
  }

  void Close(int32_t server) override {
    auto found = servers_.find(server);
    if (found == servers_.end()) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second.server == server) {
        close(it->second.fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    close(found->second.fd);
    servers_.erase(found);
  }

  TcpEvent NextEvent(int32_t server) override {
    auto found = servers_.find(server);
    if (found == servers_.end()) return {};
    Listener& listener = found->second;
    if (listener.pending.empty()) Gather(server, listener);
    while (!listener.pending.empty()) {
      TcpEvent event = listener.pending.front();
      listener.pending.pop_front();
      // Events of a connection evicted since they were queued are dropped unseen.
      if (event.kind == TcpEventKind::Disconnected || clients_.count(event.client) != 0) {
        return event;
      }
    }
    return {};
  }

  int32_t Receive(int32_t client, uint8_t* buffer, int32_t count) override {
    auto found = clients_.find(client);
    if (found == clients_.end() || buffer == nullptr || count <= 0) return 0;
    ssize_t received = recv(found->second.fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
    if (received <= 0) return 0;
    found->second.lastActive = ++activity_;
    return static_cast<int32_t>(received);
  }

  int32_t Send(int32_t client, const uint8_t* data, int32_t count) override {
    auto found = clients_.find(client);
    if (found == clients_.end() || data == nullptr || count < 0) return -1;
    // MSG_NOSIGNAL: a browser that has gone away gives EPIPE, not a fatal SIGPIPE.
    ssize_t sent =
        send(found->second.fd, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent < 0 ? -1 : static_cast<int32_t>(sent);
  }

 private:
  // Servers and clients share one numbering, so a stale client handle never names a
  // newer connection that happens to get the same descriptor.
  int32_t NewHandle() {
    int32_t handle;
    do {
      handle = nextHandle_;
      nextHandle_ = nextHandle_ == INT32_MAX ? 1 : nextHandle_ + 1;
    } while (servers_.count(handle) != 0 || clients_.count(handle) != 0);
    return handle;
  }

  // Runs on every 10 ms tick: the poll lists are members, so their memory is reused.
  void Gather(int32_t server, Listener& listener) {
    pollFds_.assign(1, {listener.fd, POLLIN, 0});
    pollHandles_.assign(1, 0);
    for (const auto& [handle, client] : clients_) {
      if (client.server != server) continue;
      pollFds_.push_back({client.fd, POLLIN, 0});
      pollHandles_.push_back(handle);
    }
    if (poll(pollFds_.data(), pollFds_.size(), 0) <= 0) return;
    for (size_t i = 1; i < pollFds_.size(); ++i) {
      if (pollFds_[i].revents != 0) ClassifyInput(pollHandles_[i], listener);
    }
    if ((pollFds_[0].revents & POLLIN) != 0) AcceptPending(server, listener);
  }

  // Input on a connection is either bytes to read or the peer's close (or an error).
  void ClassifyInput(int32_t handle, Listener& listener) {
    Client& client = clients_.at(handle);
    uint8_t probe;
    ssize_t peeked = recv(client.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      client.lastActive = ++activity_;
      listener.pending.push_back({TcpEventKind::Data, handle});
    } else if (peeked == 0 || !IsTransient(errno)) {
      close(client.fd);
      clients_.erase(handle);
      listener.pending.push_back({TcpEventKind::Disconnected, handle});
    }
  }

  void AcceptPending(int32_t server, Listener& listener) {
    for (int accepted = 0; accepted < MaxAcceptsPerPoll; ++accepted) {
      int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A connection reset while it waited in the backlog is no reason to stop.
        if (errno == ECONNABORTED || errno == EINTR) continue;
        return;  // EAGAIN: backlog empty; EMFILE and the like: try again next poll
      }
      // Responses go out in several small sends; without this, Nagle's algorithm and
      // the browser's delayed ACK would hold each response back by tens of ms.
      SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      if (clients_.size() >= static_cast<size_t>(TcpMaxClients)) EvictIdlest();
      int32_t handle = NewHandle();
      clients_[handle] = Client{fd, server, ++activity_};
      listener.pending.push_back({TcpEventKind::Connected, handle});
    }
  }

  void EvictIdlest() {
    auto idlest = clients_.begin();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second.lastActive < idlest->second.lastActive) idlest = it;
    }
    close(idlest->second.fd);
    clients_.erase(idlest);
  }

  std::map<int32_t, Listener> servers_;
  std::map<int32_t, Client> clients_;
  int32_t nextHandle_ = 1;
  uint64_t activity_ = 0;
  std::vector<pollfd> pollFds_;       // Gather's, index 0 the listener
  std::vector<int32_t> pollHandles_;  // the client handle of each pollFds_ entry
};

}  // namespace

TcpServerService& PosixTcpServer() {
  static PosixTcpServerService service;
  return service;
}
