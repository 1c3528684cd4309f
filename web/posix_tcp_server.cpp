// The TCP server service over POSIX sockets. Each NextEvent either hands out a queued
// event or, when the queue is empty, polls the listening socket and the connections
// once (timeout 0) and queues what it finds: for every connection with input either a
// Data or a Disconnected event, then newly accepted clients. Reading the data is left
// to Receive, so a connection with unread bytes is reported again. The same poll
// hands each connection's unsent bytes to its socket as far as the socket drains.
//
// Client connections are closed here only when their peer has closed (once their
// unsent bytes are out), when their server is closed, when a client lets more than
// TcpMaxUnsentBytes pile up unread, and when the connection cap is reached: at most
// TcpMaxClients are kept, and one more evicts the connection that has gone longest
// without an answer. Without the cap a crowd of idle connections from the network
// would use up the process's file descriptors, and with them the settings file and
// the log file.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "web/tcp_server.h"

namespace {

struct Client {
  int fd = -1;
  int32_t server = 0;
  // Sequence number of the connect or of the last send, whichever came later. Bytes
  // received do not count: a slowloris trickles them without ever being answered.
  uint64_t lastAnswer = 0;
  std::string unsent;       // what the socket has not taken yet; oldest first from sentTo
  size_t sentTo = 0;        // bytes at the front of unsent already handed to the socket
  bool peerClosed = false;  // the peer has shut its side; close once unsent is out

  size_t UnsentBytes() const { return unsent.size() - sentTo; }
};

struct Listener {
  int fd = -1;
  std::deque<TcpEvent> pending;
};

// A flood of connections must not stall the GUI thread: no more connections wait to be
// accepted than the service would keep, and one poll accepts a small batch (while new
// ones keep arriving, an unbounded accept loop could take 100 ms and more). The caller
// polls again for as long as its time budget lasts, so the batch costs no throughput.
// Connections accepted and evicted in the same poll never cost a tick of their own.
constexpr int ListenBacklog = TcpMaxClients;
constexpr int MaxAcceptsPerPoll = 16;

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
    return received <= 0 ? 0 : static_cast<int32_t>(received);
  }

  // What the socket does not take now is queued behind the bytes already waiting, so
  // answers on one connection never interleave; the polls hand it on as the socket
  // drains. A client that has let the queue grow past the bound asks without reading.
  int32_t Send(int32_t client, const uint8_t* data, int32_t count) override {
    auto found = clients_.find(client);
    if (found == clients_.end() || data == nullptr || count < 0) return -1;
    Client& target = found->second;
    if (target.UnsentBytes() > static_cast<size_t>(TcpMaxUnsentBytes)) {
      CloseClient(found);
      return -1;
    }
    target.lastAnswer = ++activity_;
    target.unsent.erase(0, target.sentTo);  // the bytes already out go before more come in
    target.sentTo = 0;
    size_t taken = 0;
    if (target.UnsentBytes() == 0) {
      ssize_t sent = SendNow(target.fd, data, static_cast<size_t>(count));
      if (sent < 0 && !IsTransient(errno)) return -1;
      taken = sent < 0 ? 0 : static_cast<size_t>(sent);
    }
    target.unsent.append(reinterpret_cast<const char*>(data) + taken,
                         static_cast<size_t>(count) - taken);
    return count;
  }

 private:
  // MSG_NOSIGNAL: a browser that has gone away gives EPIPE, not a fatal SIGPIPE.
  static ssize_t SendNow(int fd, const void* data, size_t count) {
    return send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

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

  void CloseClient(std::map<int32_t, Client>::iterator client) {
    close(client->second.fd);
    clients_.erase(client);
  }

  void Disconnect(int32_t handle, Listener& listener) {
    CloseClient(clients_.find(handle));
    listener.pending.push_back({TcpEventKind::Disconnected, handle});
  }

  // Runs on every 10 ms tick: the poll lists are members, so their memory is reused.
  void Gather(int32_t server, Listener& listener) {
    pollFds_.assign(1, {listener.fd, POLLIN, 0});
    pollHandles_.assign(1, 0);
    for (const auto& [handle, client] : clients_) {
      if (client.server != server) continue;
      const short wanted = static_cast<short>((client.peerClosed ? 0 : POLLIN) |
                                              (client.UnsentBytes() > 0 ? POLLOUT : 0));
      pollFds_.push_back({client.fd, wanted, 0});
      pollHandles_.push_back(handle);
    }
    if (poll(pollFds_.data(), pollFds_.size(), 0) <= 0) return;
    for (size_t i = 1; i < pollFds_.size(); ++i) {
      const short ready = pollFds_[i].revents;
      if (ready == 0) continue;
      if ((ready & (POLLOUT | POLLERR | POLLHUP)) != 0 && !Flush(pollHandles_[i], listener)) {
        continue;
      }
      if ((ready & (POLLIN | POLLERR | POLLHUP)) != 0) ClassifyInput(pollHandles_[i], listener);
    }
    if ((pollFds_[0].revents & POLLIN) != 0) AcceptPending(server, listener);
  }

  // Hands the unsent bytes on as far as the socket takes them. False when the
  // connection is gone: a failed send, or a peer that had closed and now has it all.
  bool Flush(int32_t handle, Listener& listener) {
    Client& client = clients_.at(handle);
    while (client.UnsentBytes() > 0) {
      ssize_t sent = SendNow(client.fd, client.unsent.data() + client.sentTo, client.UnsentBytes());
      if (sent < 0) {
        if (IsTransient(errno)) return true;
        Disconnect(handle, listener);
        return false;
      }
      client.sentTo += static_cast<size_t>(sent);
    }
    std::string().swap(client.unsent);  // a large page's memory goes with its last byte
    client.sentTo = 0;
    if (!client.peerClosed) return true;
    Disconnect(handle, listener);
    return false;
  }

  // Input on a connection is either bytes to read or the peer's close (or an error).
  // A peer that shuts only its sending side still gets what it asked for.
  void ClassifyInput(int32_t handle, Listener& listener) {
    Client& client = clients_.at(handle);
    if (client.peerClosed) return;
    uint8_t probe;
    ssize_t peeked = recv(client.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      listener.pending.push_back({TcpEventKind::Data, handle});
    } else if (peeked == 0 && client.UnsentBytes() > 0) {
      client.peerClosed = true;
    } else if (peeked == 0 || !IsTransient(errno)) {
      Disconnect(handle, listener);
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
      // A small answer after an earlier one on a kept-alive connection must not wait
      // for the browser's delayed ACK (Nagle's algorithm would hold it back).
      SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      if (clients_.size() >= static_cast<size_t>(TcpMaxClients)) EvictLongestUnanswered();
      int32_t handle = NewHandle();
      Client& client = clients_[handle];
      client.fd = fd;
      client.server = server;
      client.lastAnswer = ++activity_;
      listener.pending.push_back({TcpEventKind::Connected, handle});
    }
  }

  // A browser is answered every refresh; the connections that have waited longest for
  // an answer are the idle and the half-sent ones.
  void EvictLongestUnanswered() {
    auto longest = clients_.begin();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second.lastAnswer < longest->second.lastAnswer) longest = it;
    }
    CloseClient(longest);
  }

  std::map<int32_t, Listener> servers_;
  std::map<int32_t, Client> clients_;
  int32_t nextHandle_ = 1;
  uint64_t activity_ = 0;             // sequence of connects and sends
  std::vector<pollfd> pollFds_;       // Gather's, index 0 the listener
  std::vector<int32_t> pollHandles_;  // the client handle of each pollFds_ entry
};

}  // namespace

TcpServerService& PosixTcpServer() {
  static PosixTcpServerService service;
  return service;
}
