// The TCP server service over POSIX sockets. Each NextEvent either hands out a queued
// event or, when the queue is empty, polls the listening socket and the connections
// once (timeout 0) and queues what it finds: for every connection with input either a
// Data or a Disconnected event, then newly accepted clients. Reading the data is left
// to Receive, so a connection with unread bytes is reported again. The same poll
// hands each connection's unsent bytes to its socket as far as the socket drains.
// Newcomers get their share however long the queue is: every few events the listening
// socket and the connections not answered yet are polled on their own, and what they
// have goes to the front of the queue.
//
// Client connections are closed here only when their peer has closed (once their
// unsent bytes are out), when their server is closed, when a client lets more than a
// few answers pile up unread or all of them together hold more than TcpMaxHeldBytes,
// and when the connection cap is reached: at most TcpMaxClients are kept, fewer where
// the descriptor limit would leave less than TcpFreeDescriptors free, and one more
// evicts the connection that has gone longest without an answer. Without the cap a
// crowd of idle connections from the network would use up the process's file
// descriptors, and with them the settings file and the log file.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
  // Sequence number of the connect or of the last time the socket took bytes: who has
  // gone longest without reading is closed first when memory runs short.
  uint64_t lastTaken = 0;
  std::string unsent;         // what the socket has not taken yet; oldest first from sentTo
  size_t sentTo = 0;          // bytes at the front of unsent already handed to the socket
  bool peerClosed = false;    // the peer has shut its side; close once unsent is out
  bool closing = false;       // to be closed once unsent is out, not read any more
  bool held = false;          // not read while an answer is on its way from elsewhere
  bool loopback = false;      // the peer's address is a loopback one
  bool answered = false;      // had a send: no newcomer any more
  bool dataQueued = false;    // a Data event of it waits in the queue
  bool heard = false;         // a Data event of it was handed out
  int32_t largestAnswer = 0;  // the largest send so far, for the bound on unsent bytes
  uint32_t watched = 0;       // the readiness the wake descriptor watches for

  size_t UnsentBytes() const { return unsent.size() - sentTo; }
  // Read only once what it was sent is out: requests that a client sends ahead wait in its
  // socket, not in the program's memory, and answers never pile up behind each other.
  bool Readable() const { return !peerClosed && !closing && !held && UnsentBytes() == 0; }
  // Neither answered nor heard yet, nor waiting in the queue: the front of the queue is
  // for these alone, so that a client reported again never starves the rest.
  bool Newcomer() const { return !answered && !heard && !dataQueued; }
};

struct Listener {
  int fd = -1;
  std::deque<TcpEvent> pending;
  int sinceNewcomers = 0;      // events handed out since the newcomers were last looked at
  bool acceptBlocked = false;  // out of descriptors: not watched until the next tick
};

// A burst of reconnects must not be refused: the backlog is the system's maximum. One
// poll accepts a small batch (while new ones keep arriving, an unbounded accept loop could
// take 100 ms and more); the caller polls again for as long as its time budget lasts, so
// the batch costs no throughput. Connections accepted and evicted in the same poll never
// cost a tick of their own.
constexpr int MaxAcceptsPerPoll = 16;
// Events handed out between two looks at the newcomers: a fresh client waits for a few
// dozen answers, not for a whole round of a thousand kept-alive ones.
constexpr int NewcomerShare = 16;

int ListenBacklog() {
  int backlog = SOMAXCONN;
  if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(file, "%d", &backlog) != 1 || backlog <= 0) backlog = SOMAXCONN;
    std::fclose(file);
  }
  return backlog;
}

// The descriptors the process has open, its own listing's aside.
int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 3;  // ".", ".." and the listing's own descriptor
}

bool IsTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// 127.0.0.0/8, ::1, and either as an IPv4-mapped IPv6 address.
bool PeerIsLoopback(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
  if (peer.ss_family != AF_INET6) return false;
  const in6_addr& address = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

void SetOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// A listening socket on the address, or on the wildcard address when it is empty. The
// IPv6 wildcard socket is dual-stack (IPV6_V6ONLY off, whatever the system default), so
// IPv4 browsers still reach a server configured for IPv6.
int OpenListeningSocket(uint16_t port, bool ipv6, const std::string& host) {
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
    if (!host.empty() && inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) != 1) {
      close(fd);
      return -1;
    }
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (!host.empty() && inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
      close(fd);
      return -1;
    }
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || listen(fd, ListenBacklog()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class PosixTcpServerService final : public TcpServerService {
 public:
  PosixTcpServerService() : ready_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~PosixTcpServerService() override {
    while (!servers_.empty()) Close(servers_.begin()->first);
    if (ready_ >= 0) close(ready_);
  }

  int32_t Listen(uint16_t port, bool ipv6, const std::string& address) override {
    int fd = OpenListeningSocket(port, ipv6, address);
    if (fd < 0) return 0;
    // What the program holds besides the connections: counted once, as it hardly changes;
    // TcpFreeDescriptors leave room for what it opens later.
    const int open = OpenDescriptors();
    others_ = open >= 0 ? open - static_cast<int>(clients_.size()) : fd + 1;
    int32_t handle = NewHandle();
    servers_[handle].fd = fd;
    WatchDescriptor(fd, EPOLL_CTL_ADD, EPOLLIN);
    return handle;
  }

  void Close(int32_t server) override {
    auto found = servers_.find(server);
    if (found == servers_.end()) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second.server == server) {
        it = CloseClient(it);
      } else {
        ++it;
      }
    }
    close(found->second.fd);
    servers_.erase(found);
  }

  int ReadyDescriptor() override { return ready_; }
  bool WantsTick() override {
    if (ready_ < 0) return true;
    return std::any_of(servers_.begin(), servers_.end(), [](const auto& server) {
      return server.second.acceptBlocked || !server.second.pending.empty();
    });
  }
  int64_t HeldBytes() const { return held_; }

  int64_t UnsentBytes(int32_t client) override {
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : static_cast<int64_t>(found->second.UnsentBytes());
  }

  bool IsOpen(int32_t client) override { return clients_.count(client) != 0; }

  void HoldInput(int32_t client, bool hold) override {
    const auto found = clients_.find(client);
    if (found == clients_.end()) return;
    found->second.held = hold;
    Watch(found->second);
  }

  bool FromLoopback(int32_t client) override {
    const auto found = clients_.find(client);
    return found != clients_.end() && found->second.loopback;
  }

  void CloseAfterSending(int32_t client) override {
    const auto found = clients_.find(client);
    if (found == clients_.end()) return;
    if (found->second.UnsentBytes() == 0) {
      CloseClient(found, true);
      return;
    }
    found->second.closing = true;
    Watch(found->second);
  }

  TcpEvent NextEvent(int32_t server) override {
    auto found = servers_.find(server);
    if (found == servers_.end()) return {};
    Listener& listener = found->second;
    if (!listener.pending.empty() && ++listener.sinceNewcomers >= NewcomerShare) {
      listener.sinceNewcomers = 0;
      Gather(server, listener, true);
    }
    if (listener.pending.empty()) Gather(server, listener, false);
    while (!listener.pending.empty()) {
      TcpEvent event = listener.pending.front();
      listener.pending.pop_front();
      if (event.kind == TcpEventKind::Disconnected) return event;
      // Events of a connection evicted since they were queued are dropped unseen.
      const auto found = clients_.find(event.client);
      if (found == clients_.end()) continue;
      if (event.kind == TcpEventKind::Data) {
        found->second.dataQueued = false;
        found->second.heard = true;
      }
      return event;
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
    target.lastAnswer = ++activity_;
    target.answered = true;
    Hold(target, [&] { target.unsent.erase(0, target.sentTo); });  // out before more comes
    target.sentTo = 0;
    size_t taken = 0;
    if (target.UnsentBytes() == 0) {
      ssize_t sent = SendNow(target.fd, data, static_cast<size_t>(count));
      if (sent < 0 && !IsTransient(errno)) return -1;
      taken = sent < 0 ? 0 : static_cast<size_t>(sent);
      if (taken > 0) target.lastTaken = activity_;
    }
    const size_t rest = static_cast<size_t>(count) - taken;
    if (rest == 0) return count;
    target.largestAnswer = std::max(target.largestAnswer, count);
    if (static_cast<int64_t>(target.UnsentBytes() + rest) >
        TcpUnsentBytesFor(target.largestAnswer)) {
      CloseClient(found);  // it asks without reading
      return -1;
    }
    Hold(target, [&] { target.unsent.append(reinterpret_cast<const char*>(data) + taken, rest); });
    Watch(target);
    ReleaseMemory();
    return clients_.count(client) != 0 ? count : -1;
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

  // A close that the program chose reads away what the peer has sent but nobody read:
  // closed over unread bytes, the socket would reset the connection, and the peer could
  // lose the last answer before it read it.
  std::map<int32_t, Client>::iterator CloseClient(std::map<int32_t, Client>::iterator client,
                                                  bool drain = false) {
    held_ -= static_cast<int64_t>(client->second.unsent.capacity());
    if (drain) DrainInput(client->second.fd);
    close(client->second.fd);  // also leaves the wake descriptor's set
    return clients_.erase(client);
  }

  static void DrainInput(int fd) {
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (int reads = 0; reads < 16 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++reads) {
    }
  }

  void Disconnect(int32_t handle, std::deque<TcpEvent>& events) {
    const auto found = clients_.find(handle);
    CloseClient(found, found->second.closing);
    events.push_back({TcpEventKind::Disconnected, handle});
  }

  // Every change of a connection's unsent bytes goes through here, so that held_ is the
  // memory all of them hold.
  template <typename Change>
  void Hold(Client& client, Change change) {
    const auto before = static_cast<int64_t>(client.unsent.capacity());
    change();
    held_ += static_cast<int64_t>(client.unsent.capacity()) - before;
  }

  // Over the bound for all connections together, those that have gone longest without
  // taking a byte go first; what they held is not worth more than the others' answers.
  void ReleaseMemory() {
    while (held_ > TcpMaxHeldBytes) {
      auto longest = clients_.end();
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->second.unsent.capacity() == 0) continue;
        if (longest == clients_.end() || it->second.lastTaken < longest->second.lastTaken)
          longest = it;
      }
      if (longest == clients_.end()) return;
      CloseClient(longest);
    }
  }

  void WatchDescriptor(int fd, int operation, uint32_t events) {
    if (ready_ < 0) return;
    epoll_event entry{};
    entry.events = events;
    entry.data.fd = fd;
    epoll_ctl(ready_, operation, fd, &entry);
  }

  // The wake descriptor watches each connection for what the polls below would look at,
  // so it is never readable for a socket nobody is going to serve.
  void Watch(Client& client) {
    const uint32_t wanted =
        (client.Readable() ? uint32_t{EPOLLIN} : 0u) | (client.UnsentBytes() > 0 ? EPOLLOUT : 0u);
    if (wanted == client.watched) return;
    client.watched = wanted;
    WatchDescriptor(client.fd, EPOLL_CTL_MOD, wanted);
  }

  // Runs on every tick (all connections) and every NewcomerShare events while the queue is
  // long (only the listening socket and the connections not answered yet, whose events go
  // to the front of the queue). The poll lists are members, so their memory is reused.
  void Gather(int32_t server, Listener& listener, bool newcomersOnly) {
    pollFds_.assign(1, {listener.fd, POLLIN, 0});
    pollHandles_.assign(1, 0);
    for (const auto& [handle, client] : clients_) {
      if (client.server != server || (newcomersOnly && !client.Newcomer())) continue;
      const short wanted = static_cast<short>((client.Readable() ? POLLIN : 0) |
                                              (client.UnsentBytes() > 0 ? POLLOUT : 0));
      pollFds_.push_back({client.fd, wanted, 0});
      pollHandles_.push_back(handle);
    }
    if (listener.acceptBlocked) {  // retried on a tick; meanwhile it does not wake anyone
      listener.acceptBlocked = false;
      WatchDescriptor(listener.fd, EPOLL_CTL_MOD, EPOLLIN);
    }
    if (poll(pollFds_.data(), pollFds_.size(), 0) <= 0) return;
    std::deque<TcpEvent>& events = newcomersOnly ? found_ : listener.pending;
    for (size_t i = 1; i < pollFds_.size(); ++i) {
      const short ready = pollFds_[i].revents;
      if (ready == 0) continue;
      if ((ready & (POLLOUT | POLLERR | POLLHUP)) != 0 && !Flush(pollHandles_[i], events)) {
        continue;
      }
      if ((ready & (POLLERR | POLLHUP)) != 0 && clients_.at(pollHandles_[i]).held) {
        Disconnect(pollHandles_[i], events);  // gone while its answer is on the way
        continue;
      }
      if ((ready & (POLLIN | POLLERR | POLLHUP)) != 0) ClassifyInput(pollHandles_[i], events);
    }
    if ((pollFds_[0].revents & POLLIN) != 0) AcceptPending(server, listener, events);
    if (!newcomersOnly) return;
    listener.pending.insert(listener.pending.begin(), found_.begin(), found_.end());
    found_.clear();
  }

  // Hands the unsent bytes on as far as the socket takes them. False when the
  // connection is gone: a failed send, or a peer that had closed and now has it all.
  bool Flush(int32_t handle, std::deque<TcpEvent>& events) {
    Client& client = clients_.at(handle);
    while (client.UnsentBytes() > 0) {
      ssize_t sent = SendNow(client.fd, client.unsent.data() + client.sentTo, client.UnsentBytes());
      if (sent < 0) {
        if (IsTransient(errno)) return true;
        Disconnect(handle, events);
        return false;
      }
      client.sentTo += static_cast<size_t>(sent);
      client.lastTaken = ++activity_;
    }
    Hold(client, [&] { std::string().swap(client.unsent); });  // a page goes with its last byte
    client.sentTo = 0;
    Watch(client);
    if (!client.peerClosed && !client.closing) return true;
    Disconnect(handle, events);
    return false;
  }

  // Input on a connection is either bytes to read or the peer's close (or an error).
  // A peer that shuts only its sending side still gets what it asked for.
  void ClassifyInput(int32_t handle, std::deque<TcpEvent>& events) {
    Client& client = clients_.at(handle);
    if (client.peerClosed || client.closing || client.held) return;
    uint8_t probe;
    ssize_t peeked = recv(client.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      if (!client.dataQueued) events.push_back({TcpEventKind::Data, handle});
      client.dataQueued = true;
    } else if (peeked == 0 && client.UnsentBytes() > 0) {
      client.peerClosed = true;
      Watch(client);
    } else if (peeked == 0 || !IsTransient(errno)) {
      Disconnect(handle, events);
    }
  }

  void AcceptPending(int32_t server, Listener& listener, std::deque<TcpEvent>& events) {
    for (int accepted = 0; accepted < MaxAcceptsPerPoll; ++accepted) {
      int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A connection reset while it waited in the backlog is no reason to stop.
        if (errno == ECONNABORTED || errno == EINTR) continue;
        // EMFILE and the like: the next tick tries again; until then the waiting
        // connection must not keep the wake descriptor readable.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          listener.acceptBlocked = true;
          WatchDescriptor(listener.fd, EPOLL_CTL_MOD, 0);
        }
        return;
      }
      // A small answer after an earlier one on a kept-alive connection must not wait
      // for the browser's delayed ACK (Nagle's algorithm would hold it back).
      SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      if (clients_.size() >= ClientCap()) {
        if (clients_.empty()) {  // the descriptors are someone else's: no room at all
          close(fd);
          continue;
        }
        EvictLongestUnanswered();
      }
      int32_t handle = NewHandle();
      Client& client = clients_[handle];
      client.fd = fd;
      client.server = server;
      client.lastAnswer = ++activity_;
      client.lastTaken = activity_;
      client.watched = EPOLLIN;
      client.loopback = PeerIsLoopback(fd);
      WatchDescriptor(fd, EPOLL_CTL_ADD, EPOLLIN);
      events.push_back({TcpEventKind::Connected, handle});
      // A fresh client has mostly sent its request by now: it is queued at once, and the
      // connection is not evicted for the next newcomer before it is read.
      uint8_t probe;
      if (recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        events.push_back({TcpEventKind::Data, handle});
        client.dataQueued = true;
      }
    }
  }

  // TcpMaxClients, or what the descriptor limit leaves with TcpFreeDescriptors kept free.
  size_t ClientCap() const {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return TcpMaxClients;
    const auto room = static_cast<int64_t>(limit.rlim_cur) - TcpFreeDescriptors - others_;
    return static_cast<size_t>(std::clamp<int64_t>(room, 0, TcpMaxClients));
  }

  // A browser is answered every refresh; the connections that have waited longest for
  // an answer are the idle and the half-sent ones. A newcomer's first request that waits to
  // be read is spared while another can go: under a crowd larger than the cap, a fresh
  // client would otherwise be evicted by the next ones before it is read.
  void EvictLongestUnanswered() {
    const auto earlier = [](const auto& a, const auto& b) {
      return a.second.lastAnswer < b.second.lastAnswer;
    };
    auto longest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second.dataQueued && !it->second.heard) continue;
      if (longest == clients_.end() || earlier(*it, *longest)) longest = it;
    }
    if (longest == clients_.end())
      longest = std::min_element(clients_.begin(), clients_.end(), earlier);
    CloseClient(longest);
  }

  const int ready_;  // the wake descriptor: an epoll set of every socket worth serving
  std::map<int32_t, Listener> servers_;
  std::map<int32_t, Client> clients_;
  int32_t nextHandle_ = 1;
  uint64_t activity_ = 0;             // sequence of connects, sends and bytes taken
  int64_t held_ = 0;                  // the unsent bytes' memory, all connections together
  int others_ = 0;                    // descriptors open besides the connections
  std::vector<pollfd> pollFds_;       // Gather's, index 0 the listener
  std::vector<int32_t> pollHandles_;  // the client handle of each pollFds_ entry
  std::deque<TcpEvent> found_;        // the newcomers' events, for the front of the queue
};

}  // namespace

namespace {

PosixTcpServerService& Service() {
  static PosixTcpServerService service;
  return service;
}

}  // namespace

TcpServerService& PosixTcpServer() {
  return Service();
}

int64_t PosixTcpHeldBytes() {
  return Service().HeldBytes();
}
