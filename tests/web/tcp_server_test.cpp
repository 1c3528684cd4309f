// The POSIX TCP server service on loopback: event order, peers that vanish, the cap.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "tests/web/web_test_support.h"

namespace {

using namespace webtest;

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 20 && server_ == 0; ++attempt) {
      port_ = FreePort();
      server_ = service_.Listen(port_, false);
    }
    ASSERT_NE(server_, 0);
  }
  void TearDown() override {
    service_.Close(server_);
    for (int fd : clients_) close(fd);
  }

  int NewClient(bool ipv6 = false) {
    int fd = Connect(port_, ipv6);
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }

  // The next event other than None, or None when none comes in time.
  TcpEvent NextRealEvent() {
    const auto deadline = Clock::now() + Patience;
    while (Clock::now() < deadline) {
      TcpEvent event = service_.NextEvent(server_);
      if (event.kind != TcpEventKind::None) return event;
    }
    return {};
  }

  TcpServerService& service_ = PosixTcpServer();
  uint16_t port_ = 0;
  int32_t server_ = 0;
  std::vector<int> clients_;
};

TEST_F(TcpServerTest, ReportsConnectDataAndDisconnectOneAtATimeInOrder) {
  EXPECT_EQ(service_.NextEvent(server_).kind, TcpEventKind::None);
  int fd = NewClient();
  ASSERT_GE(fd, 0);
  SendAll(fd, "abc");
  shutdown(fd, SHUT_WR);

  TcpEvent connected = NextRealEvent();
  ASSERT_EQ(connected.kind, TcpEventKind::Connected);
  EXPECT_NE(connected.client, 0);
  TcpEvent data = NextRealEvent();
  EXPECT_EQ(data.kind, TcpEventKind::Data);
  EXPECT_EQ(data.client, connected.client);
  // Unread bytes are reported again; reading them lets the close come through.
  EXPECT_EQ(NextRealEvent().kind, TcpEventKind::Data);
  uint8_t buffer[16];
  ASSERT_EQ(service_.Receive(data.client, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  TcpEvent gone = NextRealEvent();
  EXPECT_EQ(gone.kind, TcpEventKind::Disconnected);
  EXPECT_EQ(gone.client, connected.client);
  EXPECT_EQ(service_.NextEvent(server_).kind, TcpEventKind::None);
  EXPECT_EQ(service_.Receive(connected.client, buffer, sizeof buffer), 0);
}

TEST_F(TcpServerTest, TwoClientsWithDataGetOneEventEachPerRound) {
  ASSERT_GE(NewClient(), 0);
  ASSERT_GE(NewClient(), 0);
  std::vector<int32_t> handles;
  while (handles.size() < 2) {
    TcpEvent event = NextRealEvent();
    ASSERT_EQ(event.kind, TcpEventKind::Connected);
    handles.push_back(event.client);
  }
  for (int fd : clients_) SendAll(fd, "x");
  // Wait until one round reports both, then check the next round does the same.
  std::vector<int32_t> round;
  while (round.size() < 2) {
    TcpEvent event = NextRealEvent();
    ASSERT_EQ(event.kind, TcpEventKind::Data);
    if (std::find(round.begin(), round.end(), event.client) == round.end()) {
      round.push_back(event.client);
    }
  }
  TcpEvent first = NextRealEvent(), second = NextRealEvent();
  EXPECT_EQ(first.kind, TcpEventKind::Data);
  EXPECT_EQ(second.kind, TcpEventKind::Data);
  EXPECT_NE(first.client, second.client);
}

// A newcomer is looked at every few events however long the queue is: its connect and its
// request come long before a round of many waiting clients is through.
TEST_F(TcpServerTest, ANewcomerIsServedBeforeALongRoundEnds) {
  constexpr int Waiting = 64;
  std::vector<int32_t> handles;
  for (int i = 0; i < Waiting; ++i) {
    ASSERT_GE(NewClient(), 0);
    TcpEvent connected = NextRealEvent();
    ASSERT_EQ(connected.kind, TcpEventKind::Connected);
    handles.push_back(connected.client);
  }
  for (int fd : clients_) SendAll(fd, "x");
  ASSERT_EQ(NextRealEvent().kind, TcpEventKind::Data);  // the round is queued
  const int fresh = NewClient();
  ASSERT_GE(fresh, 0);
  SendAll(fresh, "GET / HTTP/1.1\r\n\r\n");
  int32_t newcomer = 0;
  int handedOut = 1;
  for (; handedOut < 2 * Waiting; ++handedOut) {
    const TcpEvent event = NextRealEvent();
    ASSERT_NE(event.kind, TcpEventKind::None);
    if (event.kind == TcpEventKind::Connected) newcomer = event.client;
    if (event.kind == TcpEventKind::Data && event.client == newcomer) break;
  }
  EXPECT_NE(newcomer, 0);
  EXPECT_LT(handedOut, Waiting / 2) << "the newcomer waited for the round";
}

// The caller's tick is wanted only for what the ready descriptor cannot announce: events
// already queued, and an accept that found no free descriptor (retried on the tick, as the
// waiting connection no longer wakes anyone).
TEST_F(TcpServerTest, TheTickIsWantedOnlyForWhatNoSocketAnnounces) {
  EXPECT_FALSE(service_.WantsTick()) << "idle";
  ASSERT_GE(NewClient(), 0);
  ASSERT_GE(NewClient(), 0);
  ASSERT_EQ(NextRealEvent().kind, TcpEventKind::Connected);
  EXPECT_TRUE(service_.WantsTick()) << "the second connect is queued";
  ASSERT_EQ(NextRealEvent().kind, TcpEventKind::Connected);
  EXPECT_EQ(service_.NextEvent(server_).kind, TcpEventKind::None);
  EXPECT_FALSE(service_.WantsTick());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  ASSERT_GE(NewClient(), 0);  // takes lowestFree; the server has none left for it
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  EXPECT_EQ(service_.NextEvent(server_).kind, TcpEventKind::None);
  const bool blockedWantsTick = service_.WantsTick();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(blockedWantsTick) << "the accept must be retried";
  EXPECT_EQ(NextRealEvent().kind, TcpEventKind::Connected) << "the tick's retry takes it";
  EXPECT_FALSE(service_.WantsTick());
}

// A browser that resets its connection must not take the program down with SIGPIPE.
TEST_F(TcpServerTest, SendToAResetPeerFailsQuietly) {
  int fd = NewClient();
  ASSERT_GE(fd, 0);
  TcpEvent connected = NextRealEvent();
  ASSERT_EQ(connected.kind, TcpEventKind::Connected);
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
  clients_.clear();
  const uint8_t bytes[] = "HTTP/1.1 200 OK\r\n";
  int32_t result = 0;
  for (int i = 0; i < 10 && result >= 0; ++i) result = service_.Send(connected.client, bytes, 17);
  EXPECT_LT(result, 0);
  EXPECT_EQ(NextRealEvent().kind, TcpEventKind::Disconnected);
  EXPECT_LT(service_.Send(connected.client, bytes, 17), 0);
}

TEST_F(TcpServerTest, IPv6ServerAcceptsIPv6AndIPv4Clients) {
  service_.Close(server_);
  server_ = service_.Listen(port_, true);
  ASSERT_NE(server_, 0);
  ASSERT_GE(NewClient(true), 0);
  EXPECT_EQ(NextRealEvent().kind, TcpEventKind::Connected);
  ASSERT_GE(NewClient(false), 0);
  EXPECT_EQ(NextRealEvent().kind, TcpEventKind::Connected);
}

// A client connection to the address, or -1.
int ConnectTo(const char* address, uint16_t port, bool ipv6) {
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    inet_pton(AF_INET, address, &in4->sin_addr);
    length = sizeof *in4;
  }
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) return fd;
  close(fd);
  return -1;
}

// Bound to one address, the server takes connections to it alone; an address that is not
// one of the IP version chosen opens nothing.
TEST_F(TcpServerTest, AServerBoundToAnAddressListensThereAlone) {
  service_.Close(server_);
  server_ = service_.Listen(port_, false, "127.0.0.1");
  ASSERT_NE(server_, 0);
  const int there = ConnectTo("127.0.0.1", port_, false);
  EXPECT_GE(there, 0);
  EXPECT_EQ(NextRealEvent().kind, TcpEventKind::Connected);
  EXPECT_LT(ConnectTo("127.0.0.2", port_, false), 0);  // loopback too, but not the address
  if (there >= 0) close(there);
  service_.Close(server_);
  for (const auto& [address, ipv6] : {std::pair{"::1", false},
                                      {"127.0.0.1", true},
                                      {"localhost", false},
                                      {"127.0.0.1 ", false}}) {
    EXPECT_EQ(service_.Listen(port_, ipv6, address), 0) << address << (ipv6 ? " IPv6" : "");
  }
  server_ = service_.Listen(port_, true, "::1");
  ASSERT_NE(server_, 0);
  const int six = ConnectTo("::1", port_, true);
  EXPECT_GE(six, 0);
  if (six >= 0) close(six);
}

TEST_F(TcpServerTest, ClosingTheServerClosesItsConnections) {
  int fd = NewClient();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(NextRealEvent().kind, TcpEventKind::Connected);
  service_.Close(server_);
  server_ = 0;
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  EXPECT_LT(Connect(port_), 0);
}

bool ClosedByServer(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The descriptors open right now.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the listing's own
}

// The cap is TcpMaxClients, or what the descriptor limit leaves with TcpFreeDescriptors kept
// free beside the descriptors open when the server started.
struct CapCase {
  const char* name;
  int capacity;  // the connections that fit
  bool countDecides;
};

const CapCase CapCases[] = {
    {"count", TcpMaxClients, true},
    // Each connection here takes two descriptors, the client's and the server's: 20 leave
    // room for those of the test.
    {"descriptors", 20, false},
};

void PrintTo(const CapCase& c, std::ostream* out) {
  *out << c.name;
}

class ConnectionCapTest : public TcpServerTest, public ::testing::WithParamInterface<CapCase> {
 protected:
  void SetUp() override {
    TcpServerTest::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
  }
  void TearDown() override {
    TcpServerTest::TearDown();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A limit at which exactly `fitting` connections fit, or one far above them (and above
  // the test's own descriptors) when the count is to decide.
  bool LimitDescriptors(int fitting, bool countDecides) {
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + TcpFreeDescriptors + fitting);
    if (countDecides) limit.rlim_cur += static_cast<rlim_t>(fitting + 256);
    if (limit.rlim_max < limit.rlim_cur) limit.rlim_max = limit.rlim_cur;  // root may raise it
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  rlimit saved_{};
};

// Beyond the cap the connection evicted is the one that has waited longest for an
// answer: bytes received do not count (a slowloris trickles them), a send does.
TEST_P(ConnectionCapTest, ConnectionsOverTheCapGoInTheOrderOfTheirLastAnswer) {
  const int capacity = GetParam().capacity;
  if (!LimitDescriptors(capacity, GetParam().countDecides)) {
    GTEST_SKIP() << "the descriptor limit cannot be set for " << capacity << " connections";
  }
  std::vector<int32_t> handles;
  for (int i = 0; i < capacity; ++i) {
    ASSERT_GE(NewClient(), 0);
    while (handles.size() <= static_cast<size_t>(i)) {
      TcpEvent event = NextRealEvent();
      ASSERT_EQ(event.kind, TcpEventKind::Connected);
      handles.push_back(event.client);
    }
  }
  uint8_t byte = 'x';
  ASSERT_EQ(service_.Send(handles[0], &byte, 1), 1);  // the oldest, answered just now
  SendAll(clients_[1], "X-a: b\r\n");                 // the next, sending but unanswered
  TcpEvent data = NextRealEvent();
  ASSERT_EQ(data.kind, TcpEventKind::Data);
  ASSERT_EQ(data.client, handles[1]);
  ASSERT_EQ(service_.Receive(data.client, &byte, 1), 1);

  // Two more connections evict clients 1 and 2, in that order; client 0 stays.
  for (size_t evicted : {1u, 2u}) {
    ASSERT_GE(NewClient(), 0);
    TcpEvent newest = NextRealEvent();
    ASSERT_EQ(newest.kind, TcpEventKind::Connected);
    const auto deadline = Clock::now() + Patience;
    while (!ClosedByServer(clients_[evicted]) && Clock::now() < deadline) {
    }
    EXPECT_TRUE(ClosedByServer(clients_[evicted])) << "client " << evicted;
    EXPECT_LT(service_.Send(handles[evicted], &byte, 1), 0);
    EXPECT_EQ(service_.Send(newest.client, &byte, 1), 1);
  }
  for (size_t i = 3; i < static_cast<size_t>(capacity); ++i) {
    EXPECT_FALSE(ClosedByServer(clients_[i])) << "client " << i;
  }
  EXPECT_EQ(PendingBytes(clients_[0]), "x");
  EXPECT_EQ(service_.Send(handles[0], &byte, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Caps, ConnectionCapTest, ::testing::ValuesIn(CapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that asks but never reads: its bytes wait in order until more than two answers
// would be waiting; that send closes the connection. What had reached its socket is a
// prefix of what was sent, followed by the end of the stream.
TEST_F(TcpServerTest, UnreadBytesPastTheBoundCloseTheConnection) {
  int fd = NewClient(false);
  ASSERT_GE(fd, 0);
  TcpEvent connected = NextRealEvent();
  ASSERT_EQ(connected.kind, TcpEventKind::Connected);
  constexpr int32_t Chunk = 1024 * 1024;
  std::string sent;
  std::vector<uint8_t> chunk(Chunk);
  int32_t result = 0;
  for (int i = 0; i < 64 && result >= 0; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>('a' + i % 26));
    result = service_.Send(connected.client, chunk.data(), Chunk);
    if (result >= 0) {
      EXPECT_EQ(result, Chunk);
      sent.append(chunk.begin(), chunk.end());
    }
  }
  ASSERT_LT(result, 0);
  // The kernel holds a few MiB for the connection; beyond that the bound decides.
  const auto bound = static_cast<size_t>(TcpUnsentBytesFor(Chunk));
  EXPECT_GE(sent.size(), bound);
  EXPECT_LT(sent.size(), bound + 16u * Chunk);
  std::string received;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
  EXPECT_EQ(n, 0);
  EXPECT_LE(received.size(), sent.size());
  EXPECT_TRUE(sent.compare(0, received.size(), received) == 0);
}

}  // namespace
