// Load figures of the status web server, driven the way the window drives it: one poll
// per 10 ms tick on a thread of its own (the GUI thread's stand-in). Each load runs in
// both tick modes, side by side: "one event", the former single event per tick, and
// "budget", the pending events until none is left or WebPollBudget is spent. The latency
// figures compare the tick alone with the tick and the wake of a ready socket.
//
//   bench_web [seconds per wrk run, default 10] [--latency-only]
//
// Prints: the latency of a kept-alive client alone and of fresh clients under 1000
// kept-alive ones that ask as fast as they can, the listen queue's drops under a burst of
// connects, the memory under 256 clients that never read; the GUI-thread time of one poll (idle,
// idle with the connection cap full, and one that answers a request); wrk runs with 1, 10 and 100
// keep-alive clients; the 100-client run for a few budgets; a fresh client's fetches during a
// slowloris of 1000 connections and right after a flood of 10000 idle ones (both from a child
// process), with the server's descriptors; and the longest tick of each load.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/tcp_server.h"
#include "web/web.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int FloodConnections = 10000;
constexpr int SlowlorisConnections = 1000;
const std::string PageRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The two tick modes compared: a budget of 0 takes exactly one event per tick.
struct TickMode {
  const char* name;
  microseconds budget;
};
constexpr TickMode TickModes[] = {{"one event", microseconds(0)}, {"budget", WebPollBudget}};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * (values.size() - 1))];
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    count -= 3;  // ".", ".." and the directory's own descriptor
  }
  return count;
}

uint16_t StartOnFreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    uint16_t port = ntohs(address.sin_port);
    if (StartWebServer(port, false)) return port;
  }
  return 0;
}

int Connect(uint16_t port, bool blocking) {
  int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for one whole page response on fd; false when it does not come in time.
bool ReceivePage(int fd, milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(PageBuffer().size()) +
      "\r\nContent-Type: text/html\r\n\r\n";
  const size_t expected = header.size() + PageBuffer().size();
  size_t received = 0;
  char buffer[8192];
  while (received < expected) {
    auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return false;
    received += static_cast<size_t>(n);
  }
  return received == expected;
}

// The bytes of one answer to GET / (the page the parent built is not the child's).
size_t PageResponseSize(uint16_t port) {
  int fd = Connect(port, true);
  send(fd, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  const size_t at = head.find("Content-Length: ");
  const size_t body =
      at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
  close(fd);
  return head.size() + body;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 16);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// How long the ticks of one load took on the GUI thread's stand-in.
struct TickTimes {
  std::vector<double> cpuMicros;
  std::vector<double> wallMicros;

  double LongestMs() const { return Percentile(wallMicros, 1.0) / 1000; }
  double LongestCpuMs() const { return Percentile(cpuMicros, 1.0) / 1000; }
};

// The window's 10 ms timer: one poll per tick with the mode's budget, each call timed.
// With `woken`, a ready socket (the server's ready descriptor) also runs a poll at once, as
// the program's socket notifier does; a woken poll that used up its budget waits for the
// tick, and the tick runs only while the server has work left over.
class PollTimer {
 public:
  explicit PollTimer(microseconds budget, bool woken = false) : budget_(budget), woken_(woken) {}
  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  TickTimes Stop() {
    running_ = false;
    thread_.join();
    return std::move(times_);
  }

 private:
  // Thread CPU time, so that the figure is the poll's own work and not the time the
  // thread waited for a core while wrk or the flood ran.
  static double CpuMicros() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
  }

  // The wall time is what the window would feel: the tick's work and any wait for a core.
  // Woken, the tick stops while nothing is left over and starts again when a woken poll
  // leaves some, as the engine's does.
  void Run() {
    auto tick = Clock::now();
    bool wakeEnabled = woken_;
    bool ticking = true;
    while (running_) {
      const double cpuStart = CpuMicros();
      const auto wallStart = Clock::now();
      const bool spent = PollWebServerFor(budget_) != 0;
      const auto now = Clock::now();
      times_.wallMicros.push_back(duration_cast<nanoseconds>(now - wallStart).count() / 1e3);
      times_.cpuMicros.push_back(CpuMicros() - cpuStart);
      const bool onTick = ticking && now >= tick;
      if (onTick) {
        tick += milliseconds(10);
        wakeEnabled = woken_;
      } else if (spent) {
        wakeEnabled = false;
      }
      const bool leftOver = spent || WebServerWantsTick();
      if (woken_ && onTick && !leftOver) {
        ticking = false;
      } else if (!ticking && leftOver) {
        ticking = true;
        tick = now + milliseconds(10);
      }
      if (ticking) {
        WaitForTickOrSocket(tick, wakeEnabled);
      } else {
        WaitForSocket();
      }
    }
  }

  // With the tick stopped only a ready socket, or the end of the run, wakes the poll.
  void WaitForSocket() const {
    pollfd entry{WebServerReadyDescriptor(), POLLIN, 0};
    while (running_ && poll(&entry, 1, 20) == 0) {
    }
  }

  static void WaitForTickOrSocket(Clock::time_point tick, bool wake) {
    const int ready = WebServerReadyDescriptor();
    if (!wake || ready < 0) {
      std::this_thread::sleep_until(tick);
      return;
    }
    const auto left = duration_cast<microseconds>(tick - Clock::now()).count();
    pollfd entry{ready, POLLIN, 0};
    timespec timeout{0, std::max<long>(0, static_cast<long>(left) * 1000)};
    ppoll(&entry, 1, &timeout, nullptr);
  }

  microseconds budget_;
  bool woken_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  TickTimes times_;
};

// Takes the events left over from a load (wrk's closes, a child's connections).
void Drain() {
  for (int i = 0; i < 50; ++i) PollWebServerFor(milliseconds(20));
}

void MeasurePollCost(uint16_t port) {
  constexpr int IdleCalls = 100000;
  auto timeIdle = [] {
    auto start = Clock::now();
    for (int i = 0; i < IdleCalls; ++i) PollWebServer();
    return duration_cast<nanoseconds>(Clock::now() - start).count() / double(IdleCalls);
  };
  const double idleEmpty = timeIdle();

  // A data poll: the call after which the client's answer is there.
  int client = Connect(port, true);
  std::vector<double> dataNanos;
  char buffer[8192];
  for (int round = 0; round < 2000; ++round) {
    send(client, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL);
    for (;;) {
      auto start = Clock::now();
      PollWebServer();
      double took = duration_cast<nanoseconds>(Clock::now() - start).count();
      if (recv(client, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        dataNanos.push_back(took);
        while (recv(client, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        break;
      }
    }
  }

  std::vector<int> crowd;
  for (int i = 1; i < TcpMaxClients; ++i) crowd.push_back(Connect(port, true));
  Drain();  // the connect events
  const double idleFull = timeIdle();
  for (int fd : crowd) close(fd);
  close(client);
  Drain();

  std::printf("GUI-thread time of one PollWebServer\n");
  std::printf("  %-44s %10.0f ns\n", "idle, no connections", idleEmpty);
  const std::string full = "idle, " + std::to_string(TcpMaxClients) + " open connections";
  std::printf("  %-44s %10.0f ns\n", full.c_str(), idleFull);
  std::printf("  %-44s %10.0f ns  (p99 %.0f ns)\n", "answering GET / (p50)",
              Percentile(dataNanos, 0.5), Percentile(dataNanos, 0.99));
  std::printf("  page size %zu bytes\n\n", PageBuffer().size());
}

// Runs a program and returns what it wrote to stdout.
std::string RunAndCapture(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child;
  int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(out[0]);
  if (spawned == 0) waitpid(child, nullptr, 0);
  return text;
}

// The word after the first occurrence of label in wrk's report, or "-".
std::string WrkField(const std::string& report, const std::string& label) {
  size_t at = report.find(label);
  if (at == std::string::npos) return "-";
  at = report.find_first_not_of(' ', at + label.size());
  return report.substr(at, report.find_first_of(" \n", at) - at);
}

struct WrkFigures {
  std::string requestsPerSecond, p50, p99, errors;
  TickTimes ticks;
};

WrkFigures Wrk(uint16_t port, int seconds, int clients, microseconds budget) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  PollTimer timer(budget);
  timer.Start();
  std::string report = RunAndCapture({"wrk", "-t", std::to_string(std::min(clients, 4)), "-c",
                                      std::to_string(clients), "-d", std::to_string(seconds) + "s",
                                      "--latency", "--timeout", "5s", url});
  WrkFigures figures;
  figures.ticks = timer.Stop();
  figures.requestsPerSecond = WrkField(report, "Requests/sec:");
  // Blanks around the percentiles: the thread statistics hold figures such as "99.50%".
  figures.p50 = WrkField(report, " 50% ");
  figures.p99 = WrkField(report, " 99% ");
  figures.errors = WrkField(report, "Socket errors:") == "-" ? "0" : "some";
  Drain();
  return figures;
}

void PrintWrkLine(const char* label, int clients, const WrkFigures& f) {
  std::printf("  %-12s %7d %10s %11s %11s %7s %11.1f us %10.2f ms %9.2f ms\n", label, clients,
              f.requestsPerSecond.c_str(), f.p50.c_str(), f.p99.c_str(), f.errors.c_str(),
              Percentile(f.ticks.cpuMicros, 0.99), f.ticks.LongestMs(), f.ticks.LongestCpuMs());
}

void PrintWrkHeader() {
  std::printf("  %-12s %7s %10s %11s %11s %7s %14s %13s %12s\n", "", "clients", "req/s", "p50",
              "p99", "errors", "tick CPU p99", "longest tick", "CPU max");
}

void RunWrk(uint16_t port, int seconds) {
  std::printf("wrk keep-alive runs, %d s each, server polled every 10 ms\n", seconds);
  PrintWrkHeader();
  for (int clients : {1, 10, 100}) {
    for (const TickMode& mode : TickModes) {
      PrintWrkLine(mode.name, clients, Wrk(port, seconds, clients, mode.budget));
    }
  }
  std::printf("\n100 keep-alive clients by tick budget\n");
  PrintWrkHeader();
  for (int budgetMicros : {500, 1000, 2000, 3000, 4000}) {
    const std::string label = std::to_string(budgetMicros) + " us";
    PrintWrkLine(label.c_str(), 100, Wrk(port, seconds, 100, microseconds(budgetMicros)));
  }
  std::printf("\n");
}

// The child side of the flood: opens the connections, never sends or closes them,
// reports how many were established, and holds them until its stdin closes.
int Flood(uint16_t port, int count) {
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port, false);
    if (fd >= 0) pending.push_back({fd, POLLOUT, 0});
  }
  int established = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!pending.empty() && Clock::now() < deadline) {
    poll(pending.data(), pending.size(), 100);
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].revents == 0) {
        ++i;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++established;
      pending[i] = pending.back();
      pending.pop_back();
    }
  }
  std::printf("%d\n", established);
  std::fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

// A slowloris connection: the start of a request, then one more header line now and then,
// never the end: the server holds it unanswered until the connection is evicted.
// A connect that the full backlog holds back gives up after 200 ms and is retried.
int OpenSlowConnection(uint16_t port, int index) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const std::string start = "GET /?" + std::to_string(index) + " HTTP/1.1\r\nUser-Agent: bench\r\n";
  send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return fd;
}

// A connection the server has closed (evicted) shows as a failed send or the stream's
// end; its bytes answered so far are read away.
bool ClosedByPeer(int fd) {
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
  }
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// The child side of the slowloris: count connections kept half-sent, each trickling a
// header line once a second and reopened when the server has closed it; reports when
// the first round is open and keeps going until its stdin closes.
int Slowloris(uint16_t port, int count) {
  std::vector<int> fds(count, -1);
  bool reported = false;
  for (int round = 0;; ++round) {
    int open = 0;
    for (int i = 0; i < count; ++i) {
      if (fds[i] >= 0) {
        const std::string line = "X-a: " + std::to_string(round) + "\r\n";
        if (send(fds[i], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 ||
            ClosedByPeer(fds[i])) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
      if (fds[i] < 0) fds[i] = OpenSlowConnection(port, i);
      if (fds[i] >= 0) ++open;
    }
    if (!reported) {
      std::printf("%d\n", open);
      std::fflush(stdout);
      reported = true;
    }
    pollfd parent{STDIN_FILENO, POLLIN, 0};
    if (poll(&parent, 1, 1000) != 0) return 0;  // stdin closed: the run is over
  }
}

// The child process: this program again, in one of its child modes, its stdout a pipe.
class LoadChild {
 public:
  LoadChild(const char* self, const char* mode, uint16_t port, int count) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string portText = std::to_string(port), countText = std::to_string(count);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), portText.data(),
                    countText.data(), nullptr};
    spawned_ = posix_spawn(&pid_, self, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    fcntl(fromChild_, F_SETFL, O_NONBLOCK);
  }
  ~LoadChild() {
    close(toChild_);
    if (spawned_) waitpid(pid_, nullptr, 0);
    close(fromChild_);
  }

  // The child's report line, once it is there; "" while it is not (or never comes).
  std::string Report() {
    char buffer[64];
    ssize_t n;
    while (spawned_ && (n = read(fromChild_, buffer, sizeof buffer)) > 0) reply_.append(buffer, n);
    size_t end = reply_.find('\n');
    return end == std::string::npos ? "" : reply_.substr(0, end);
  }

 private:
  bool spawned_ = false;
  pid_t pid_ = 0;
  int toChild_ = -1, fromChild_ = -1;
  std::string reply_;
};

// One fetch of the page by a fresh client, from its connect to the last byte; nothing
// when it did not come within the patience (a connect held back, a reset, a timeout).
std::optional<double> FetchPage(uint16_t port, milliseconds patience) {
  const auto start = Clock::now();
  int fd = Connect(port, false);
  if (fd < 0) return std::nullopt;
  pollfd entry{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  bool served = poll(&entry, 1, static_cast<int>(patience.count())) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                send(fd, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(PageRequest.size());
  const auto left = patience - duration_cast<milliseconds>(Clock::now() - start);
  served = served && left.count() > 0 && ReceivePage(fd, left);
  close(fd);
  if (!served) return std::nullopt;
  return duration_cast<microseconds>(Clock::now() - start).count() / 1000.0;
}

struct FetchFigures {
  std::vector<double> servedMs;
  int failed = 0;
};

FetchFigures FetchRepeatedly(uint16_t port, int count, milliseconds gap, milliseconds patience,
                             int& peakDescriptors) {
  FetchFigures figures;
  for (int i = 0; i < count; ++i) {
    std::optional<double> took = FetchPage(port, patience);
    if (took) {
      figures.servedMs.push_back(*took);
    } else {
      ++figures.failed;
    }
    peakDescriptors = std::max(peakDescriptors, OpenDescriptors());
    std::this_thread::sleep_for(gap);
  }
  return figures;
}

// Waits for the child's report line while sampling the server's descriptors.
std::string AwaitReport(LoadChild& child, int& peakDescriptors, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  std::string report;
  while ((report = child.Report()).empty() && Clock::now() < deadline) {
    peakDescriptors = std::max(peakDescriptors, OpenDescriptors());
    std::this_thread::sleep_for(milliseconds(20));
  }
  return report;
}

void PrintAttackHeader(const char* title) {
  std::printf("%s\n", title);
  std::printf("  %-10s %11s %9s %12s %12s %8s %9s %13s %12s\n", "", "established", "setup",
              "fetch p50", "fetch max", "failed", "fds peak", "longest tick", "CPU max");
}

void PrintAttackLine(const TickMode& mode, const std::string& established, double setupSeconds,
                     const FetchFigures& fetches, int peak, const TickTimes& ticks) {
  auto ms = [](const std::vector<double>& v, double q) {
    return v.empty() ? std::string("-")
                     : std::to_string(static_cast<int>(Percentile(v, q))) + " ms";
  };
  std::printf("  %-10s %11s %7.1f s %12s %12s %5d/%-2zu %9d %10.2f ms %9.2f ms\n", mode.name,
              established.c_str(), setupSeconds, ms(fetches.servedMs, 0.5).c_str(),
              ms(fetches.servedMs, 1.0).c_str(), fetches.failed,
              fetches.servedMs.size() + fetches.failed, peak, ticks.LongestMs(),
              ticks.LongestCpuMs());
}

double SecondsSince(Clock::time_point start) {
  return duration_cast<milliseconds>(Clock::now() - start).count() / 1000.0;
}

// A load from a child process and a fresh client's fetches while it is held.
struct Attack {
  const char* title;
  const char* childMode;
  int connections;
  std::chrono::seconds settle;  // from the child's report to the first fetch
  int fetches;
  milliseconds gap, patience;
};

// Fresh clients a quarter second apart once the slowloris trickles; a tenth of a second
// apart right after the flood's connections are open.
constexpr Attack SlowlorisAttack{
    "A fresh client during a slowloris of 1000 connections (20 fetches)",
    "--slowloris",
    SlowlorisConnections,
    std::chrono::seconds(2),
    20,
    milliseconds(250),
    milliseconds(10000)};
constexpr Attack FloodAttack{
    "A fresh client right after a flood of 10000 idle connections (5 fetches)",
    "--flood",
    FloodConnections,
    std::chrono::seconds(0),
    5,
    milliseconds(100),
    milliseconds(15000)};

void RunAttack(uint16_t port, const char* self, const Attack& attack) {
  PrintAttackHeader(attack.title);
  for (const TickMode& mode : TickModes) {
    PollTimer timer(mode.budget);
    timer.Start();
    int peak = OpenDescriptors();
    const auto start = Clock::now();
    FetchFigures fetches;
    std::string established;
    double setup;
    {
      LoadChild child(self, attack.childMode, port, attack.connections);
      established = AwaitReport(child, peak, std::chrono::seconds(60));
      setup = SecondsSince(start);
      std::this_thread::sleep_for(attack.settle);
      fetches = FetchRepeatedly(port, attack.fetches, attack.gap, attack.patience, peak);
    }
    const TickTimes ticks = timer.Stop();
    Drain();  // on this thread, now that the timer's has ended
    PrintAttackLine(mode, established, setup, fetches, peak, ticks);
  }
  std::printf("\n");
}

// The two ways the server is woken, compared in one run: the 10 ms tick alone (as before),
// and the tick with the socket notifier.
struct WakeMode {
  const char* name;
  bool woken;
};
constexpr WakeMode WakeModes[] = {{"tick only", false}, {"woken", true}};

// One kept-alive client asking again as soon as its answer is in: each round trip's time.
std::vector<double> KeptAliveRoundTrips(uint16_t port, int count) {
  std::vector<double> micros;
  int fd = Connect(port, true);
  for (int i = 0; i < count && fd >= 0; ++i) {
    const auto start = Clock::now();
    send(fd, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL);
    if (!ReceivePage(fd, milliseconds(2000))) break;
    micros.push_back(duration_cast<nanoseconds>(Clock::now() - start).count() / 1e3);
  }
  if (fd >= 0) close(fd);
  return micros;
}

// The child side of the keep-alive crowd: count connections, each asking again as soon as
// its answer is in (reconnecting when closed); reports once all have asked, and keeps going
// until its stdin closes.
int KeepAliveCrowd(uint16_t port, int count) {
  const size_t answer = PageResponseSize(port);
  std::vector<pollfd> fds(count + 1);
  std::vector<size_t> received(count, 0);
  fds[count] = {STDIN_FILENO, POLLIN, 0};
  auto open = [&](int i) {
    fds[i] = {Connect(port, true), POLLIN, 0};
    received[i] = 0;
    if (fds[i].fd >= 0) send(fds[i].fd, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL);
  };
  for (int i = 0; i < count; ++i) open(i);
  std::printf("%d\n", count);
  std::fflush(stdout);
  char buffer[65536];
  for (;;) {
    poll(fds.data(), fds.size(), 1000);
    if (fds[count].revents != 0) return 0;  // stdin closed: the run is over
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        close(fds[i].fd);
        open(i);
        continue;
      }
      received[i] += static_cast<size_t>(n);
      if (received[i] >= answer) {
        received[i] -= answer;
        send(fds[i].fd, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL);
      }
    }
  }
}

// Connection attempts the kernel dropped because a listen queue was full, so far.
long ListenOverflows() {
  FILE* file = std::fopen("/proc/net/netstat", "r");
  if (file == nullptr) return -1;
  char names[4096], values[4096];
  long overflows = -1;
  while (std::fgets(names, sizeof names, file) && std::fgets(values, sizeof values, file)) {
    if (std::strncmp(names, "TcpExt:", 7) != 0) continue;
    std::string n(names), v(values);
    size_t at = 0, vat = 0;
    for (int column = 0; at != std::string::npos; ++column) {
      const size_t end = n.find_first_of(" \n", at + 1);
      const size_t vend = v.find_first_of(" \n", vat + 1);
      if (n.substr(at + 1, end - at - 1) == "ListenOverflows")
        overflows = std::atol(v.substr(vat + 1, vend - vat - 1).c_str());
      at = n.find(' ', at + 1);
      vat = v.find(' ', vat + 1);
    }
  }
  std::fclose(file);
  return overflows;
}

// A burst of reconnects while the server is between two polls: how many attempts its
// listen queue dropped.
long BurstDrops(uint16_t port, int connects) {
  const long before = ListenOverflows();
  std::vector<int> burst;
  for (int i = 0; i < connects; ++i) burst.push_back(Connect(port, false));
  std::this_thread::sleep_for(milliseconds(300));
  const long dropped = ListenOverflows() - before;
  for (int fd : burst) {
    if (fd >= 0) close(fd);
  }
  Drain();
  return dropped;
}

long ResidentKiB() {
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(file);
  return kib;
}

// 256 clients ask for the page of 100 sensors with names of 60 000 bytes and never read.
void RunNeverReading(uint16_t port) {
  std::vector<PageRow> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({std::string(60000, 'a' + i % 26), "20.0 °C"});
  BuildStatusPage(rows);
  Drain();
  const long idle = ResidentKiB();
  std::vector<int> clients;
  PollTimer timer(WebPollBudget, true);
  timer.Start();
  for (int i = 0; i < 256; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      send(fd, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL);
    }
    clients.push_back(fd);
  }
  long peak = idle;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    peak = std::max(peak, ResidentKiB());
  }
  timer.Stop();
  for (int fd : clients) close(fd);
  Drain();
  std::printf(
      "256 clients that never read, page of %.1f MiB: RSS %ld MiB idle, %ld MiB at most "
      "under them (+%ld MiB)\n\n",
      PageBuffer().size() / 1048576.0, idle / 1024, peak / 1024, (peak - idle) / 1024);
}

void RunLatency(uint16_t port, const char* self) {
  std::printf("Latency: tick only (as before) and woken by a ready socket, same run\n");
  std::printf("  %-10s %22s %28s %12s\n", "", "kept-alive p50 / p99",
              "fresh under 1000 p50/p99/max", "failed");
  for (const WakeMode& mode : WakeModes) {
    PollTimer timer(WebPollBudget, mode.woken);
    timer.Start();
    const std::vector<double> alone = KeptAliveRoundTrips(port, 2000);
    FetchFigures fetches;
    {
      LoadChild crowd(self, "--keepalive", port, 1000);
      int peak = 0;
      AwaitReport(crowd, peak, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      fetches = FetchRepeatedly(port, 100, milliseconds(20), milliseconds(20000), peak);
    }
    timer.Stop();
    Drain();
    std::printf("  %-10s %10.3f / %7.3f ms %10.1f / %6.1f / %6.1f ms %7d/%zu\n", mode.name,
                Percentile(alone, 0.5) / 1000, Percentile(alone, 0.99) / 1000,
                Percentile(fetches.servedMs, 0.5), Percentile(fetches.servedMs, 0.99),
                Percentile(fetches.servedMs, 1.0), fetches.failed,
                fetches.servedMs.size() + fetches.failed);
  }
  // The backlog: 256 before, the system's maximum now; the burst meets a server that is
  // not polled for its duration, as when the GUI thread is busy.
  const int burst = 3000;
  std::printf(
      "  burst of %d connects while not polled: %ld dropped by the listen queue "
      "(backlog 256 would drop about %d)\n\n",
      burst, BurstDrops(port, burst), burst - 257);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--flood") {
    return Flood(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  if (argc == 4 && std::string(argv[1]) == "--slowloris") {
    return Slowloris(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  RaiseDescriptorLimit();  // for the crowds of both sides
  if (argc == 4 && std::string(argv[1]) == "--keepalive") {
    return KeepAliveCrowd(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  BuildStatusPage({{"Гостиная", "22.4 °C"},
                   {"Кухня", "24.1 °C"},
                   {"Улица", "-3.5 °C"},
                   {"Подвал", "Не найден"},
                   {"Котёл", "61.0 °C"}});
  uint16_t port = StartOnFreePort();
  if (port == 0) {
    std::fprintf(stderr, "bench_web: no free port to listen on\n");
    return 1;
  }
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) self[length] = '\0';
  if (length > 0) RunLatency(port, self);
  RunNeverReading(port);
  if (argc > 2 && std::string(argv[2]) == "--latency-only") return 0;
  BuildStatusPage({{"Гостиная", "22.4 °C"}, {"Кухня", "24.1 °C"}});
  MeasurePollCost(port);
  RunWrk(port, seconds);
  if (length > 0) {
    RunAttack(port, self, SlowlorisAttack);
    RunAttack(port, self, FloodAttack);
  }
  StopWebServer();
  return 0;
}
