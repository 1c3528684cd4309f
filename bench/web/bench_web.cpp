// Load figures of the status web server, driven the way the window drives it: one
// PollWebServer per 10 ms tick on a thread of its own (the GUI thread's stand-in).
//
//   bench_web [seconds per wrk run, default 10]
//
// Prints: the GUI-thread time of one poll (idle, idle with the connection cap full,
// and one that answers a request); wrk runs with 1, 10 and 100 keep-alive clients
// against the ceiling of one event per tick; and a flood of 5000 connections opened
// and abandoned by a child process, after which a fresh client must still get the
// page while the server's descriptors stay bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

constexpr int FloodConnections = 5000;
const std::string PageRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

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

// The window's 10 ms timer: PollWebServer once per tick, each call timed.
class PollTimer {
 public:
  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  std::vector<double> Stop() {
    running_ = false;
    thread_.join();
    return std::move(pollMicros_);
  }

 private:
  // Thread CPU time, so that the figure is the poll's own work and not the time the
  // thread waited for a core while wrk or the flood ran.
  static double CpuMicros() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
  }

  void Run() {
    auto tick = Clock::now();
    while (running_) {
      double start = CpuMicros();
      PollWebServer();
      pollMicros_.push_back(CpuMicros() - start);
      tick += milliseconds(10);
      std::this_thread::sleep_until(tick);
    }
  }

  std::atomic<bool> running_{false};
  std::thread thread_;
  std::vector<double> pollMicros_;
};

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
  for (int i = 0; i < 4 * TcpMaxClients; ++i) PollWebServer();  // take the connect events
  const double idleFull = timeIdle();
  for (int fd : crowd) close(fd);
  close(client);
  for (int i = 0; i < 4 * TcpMaxClients; ++i) PollWebServer();

  std::printf("GUI-thread time of one PollWebServer\n");
  std::printf("  %-44s %10.0f ns\n", "idle, no connections", idleEmpty);
  std::printf("  %-44s %10.0f ns\n", "idle, 256 open connections", idleFull);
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

void RunWrk(uint16_t port, int seconds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::printf("wrk keep-alive runs, %d s each, server polled every 10 ms\n", seconds);
  std::printf("  %7s %10s %9s %11s %11s %9s %13s %13s\n", "clients", "req/s", "ceiling", "p50",
              "p99", "errors", "poll p50", "poll max");
  for (int clients : {1, 10, 100}) {
    PollTimer timer;
    timer.Start();
    std::string report = RunAndCapture(
        {"wrk", "-t", std::to_string(std::min(clients, 4)), "-c", std::to_string(clients), "-d",
         std::to_string(seconds) + "s", "--latency", "--timeout", "5s", url});
    std::vector<double> polls = timer.Stop();
    std::string errors = WrkField(report, "Socket errors:");
    std::string timeouts = WrkField(report, "timeout ");
    std::printf("  %7d %10s %9s %11s %11s %9s %10.1f us %10.1f us\n", clients,
                WrkField(report, "Requests/sec:").c_str(), "100/s", WrkField(report, "50%").c_str(),
                WrkField(report, "99%").c_str(), errors == "-" ? "0" : ("t/o " + timeouts).c_str(),
                Percentile(polls, 0.5), Percentile(polls, 1.0));
    for (int i = 0; i < 4 * TcpMaxClients; ++i) PollWebServer();  // wrk's closes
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

void RunFlood(uint16_t port, const char* self) {
  const int before = OpenDescriptors();
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  std::string portText = std::to_string(port), countText = std::to_string(FloodConnections);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--flood"), portText.data(),
                  countText.data(), nullptr};
  PollTimer timer;
  timer.Start();
  const auto start = Clock::now();
  pid_t child;
  int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  if (spawned != 0) {
    timer.Stop();
    return;
  }

  // Sample the descriptors until the child has its connections.
  int peak = before;
  fcntl(fromChild[0], F_SETFL, O_NONBLOCK);
  std::string reply;
  char buffer[64];
  while (reply.find('\n') == std::string::npos) {
    peak = std::max(peak, OpenDescriptors());
    ssize_t n = read(fromChild[0], buffer, sizeof buffer);
    if (n > 0) reply.append(buffer, n);
    if (n == 0) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  const double floodSeconds = duration_cast<milliseconds>(Clock::now() - start).count() / 1000.0;

  // A fresh browser while the abandoned connections are still open.
  const auto askedAt = Clock::now();
  int client = Connect(port, true);
  send(client, PageRequest.data(), PageRequest.size(), MSG_NOSIGNAL);
  bool served = false;
  const auto patience = Clock::now() + std::chrono::seconds(120);
  while (!served && Clock::now() < patience) {
    peak = std::max(peak, OpenDescriptors());
    served = ReceivePage(client, milliseconds(200));
  }
  const double servedAfter = duration_cast<milliseconds>(Clock::now() - askedAt).count() / 1000.0;
  const int during = OpenDescriptors();
  close(client);
  close(toChild[1]);
  waitpid(child, nullptr, 0);
  close(fromChild[0]);
  std::this_thread::sleep_for(milliseconds(200));
  std::vector<double> polls = timer.Stop();

  std::printf("Flood of %d connections opened and abandoned\n", FloodConnections);
  std::printf("  %-44s %10s\n", "established by the child",
              reply.substr(0, reply.find('\n')).c_str());
  std::printf("  %-44s %10.1f s\n", "time to establish", floodSeconds);
  std::printf("  %-44s %10s\n", "page served to a fresh client", served ? "yes" : "NO");
  std::printf("  %-44s %10.1f s\n", "  after", servedAfter);
  std::printf("  %-44s %10d\n", "open descriptors before the flood", before);
  std::printf("  %-44s %10d\n", "open descriptors at the peak", peak);
  std::printf("  %-44s %10d\n", "open descriptors with the flood held", during);
  std::printf("  %-44s %10.1f us\n", "longest poll during the flood", Percentile(polls, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--flood") {
    return Flood(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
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
  MeasurePollCost(port);
  RunWrk(port, seconds);
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    RunFlood(port, self);
  }
  StopWebServer();
  return 0;
}
