#include "tests/support/mosquitto_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/sim_process.h"

namespace testsupport {

namespace {

constexpr const char* ProbeTopic = "gradovik-test/probe";

}  // namespace

bool AcceptsOnLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

bool ListensOnLoopback(pid_t pid, uint16_t port) {
  // The inodes of the sockets listening on 127.0.0.1:port, then whether the process holds one.
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (address == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (inodes.count(std::filesystem::read_symlink(fd.path(), error).string()) > 0) return true;
  }
  return false;
}

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

Broker::Broker(std::string extraConfig) : extraConfig_(std::move(extraConfig)) {}

bool Broker::Start() {
  if (port_ != 0) return StartOn(port_);
  // Another test may take the port between the probe and the start: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOn(FreeLoopbackPort())) return true;
  }
  return false;
}

bool Broker::StartOn(uint16_t port) {
  Stop();
  const std::string config = dir() + "/mosquitto.conf";
  // As the superuser the broker would switch to its own user, who cannot read this folder.
  std::ofstream(config) << "per_listener_settings false\npersistence false\nlog_dest none\n"
                        << "user root\n"
                        << "listener " << port << " 127.0.0.1\n"
                        << extraConfig_;
  pid_ = Spawn({"mosquitto", "-c", config}, dir(), output_);
  if (pid_ < 0) return false;
  const TestClock::time_point deadline = Deadline(10000);
  while (TestClock::now() < deadline) {
    // Another test's broker may have taken the port first: only a listener of our own counts.
    if (AcceptsOnLoopback(port) && ListensOnLoopback(pid_, port)) {
      port_ = port;
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // the port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  close(output_);
  return false;
}

void Broker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Reap(pid_, Deadline(10000));
  close(output_);
  pid_ = -1;
}

Subscriber::Subscriber(const Broker& broker, const std::string& topic,
                       const std::vector<std::string>& options) {
  const std::string port = std::to_string(broker.port());
  std::vector<std::string> common = {"-h", "localhost", "-p", port};
  common.insert(common.end(), options.begin(), options.end());
  std::vector<std::string> publish = {"mosquitto_pub", "-r", "-t", ProbeTopic, "-m", "ready"};
  publish.insert(publish.end(), common.begin(), common.end());
  if (RunCommand(publish, "", 10000).status != 0) return;
  std::vector<std::string> subscribe = {"mosquitto_sub", "-F", "%r %t %p", "-t",
                                        topic,           "-t", ProbeTopic};
  subscribe.insert(subscribe.end(), common.begin(), common.end());
  pid_ = Spawn(subscribe, "", output_);
  if (pid_ < 0) return;
  ready_ = WaitFor([this](const std::vector<MqttMessage>&) { return probeSeen_; }, 10000);
}

Subscriber::~Subscriber() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Reap(pid_, Deadline(5000));
  close(output_);
}

void Subscriber::ReadAvailable(TestClock::time_point deadline) {
  std::string chunk;
  ReadUntil(output_, "\n", deadline, chunk);
  pending_ += chunk;
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    const size_t topicEnd = line.find(' ', 2);
    if (line.size() < 3 || topicEnd == std::string::npos) continue;
    MqttMessage m{line[0] == '1', line.substr(2, topicEnd - 2), line.substr(topicEnd + 1)};
    if (m.topic == ProbeTopic) {
      probeSeen_ = true;
    } else {
      messages_.push_back(std::move(m));
    }
  }
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                         int timeoutMs) {
  const TestClock::time_point deadline = Deadline(timeoutMs);
  while (!done(messages_)) {
    if (pid_ <= 0 || TestClock::now() >= deadline) return false;
    ReadAvailable(deadline);
  }
  return true;
}

const MqttMessage* Subscriber::Last(const std::string& topic) const {
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->topic == topic) return &*it;
  }
  return nullptr;
}

}  // namespace testsupport
