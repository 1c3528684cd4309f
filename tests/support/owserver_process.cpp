#include "tests/support/owserver_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "tests/support/mosquitto_process.h"

namespace testsupport {

namespace {

std::string Trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

}  // namespace

bool OwfsInstalled() {
  return OnPath("owserver") && OnPath("owread") && OnPath("owdir");
}

bool OwServer::Start(const std::vector<std::string>& adapter) {
  adapter_ = adapter;
  if (port_ != 0) return StartOn(port_, adapter);
  // Another test may take the port between the probe and the start: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOn(FreeLoopbackPort(), adapter)) return true;
  }
  return false;
}

bool OwServer::StartOn(uint16_t port, const std::vector<std::string>& adapter) {
  Stop();
  // Through env, so that its serial drains wait as a UART's would (pty_drain.cpp).
  std::vector<std::string> args = {"env",      "LD_PRELOAD=" GRADOVIK_PTY_DRAIN_PATH,
                                   "owserver", "--foreground",
                                   "--nozero", "--error_level=0",
                                   "-p",       "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), adapter.begin(), adapter.end());
  pid_ = Spawn(args, "", output_);
  if (pid_ < 0) return false;
  const TestClock::time_point deadline = Deadline(10000);
  while (TestClock::now() < deadline) {
    // Another test's server may have taken the port first: ours says its own process id.
    if (AcceptsOnLoopback(port)) {
      port_ = port;
      if (Read("/system/process/pid").output == std::to_string(pid_)) return true;
      port_ = 0;
      break;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // the port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    Reap(pid_, Deadline(5000));
  }
  pid_ = -1;
  close(output_);
  return false;
}

void OwServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Reap(pid_, Deadline(10000));
  close(output_);
  pid_ = -1;
}

CommandResult OwServer::Read(const std::string& path) const {
  CommandResult result = RunCommand({"owread", "-s", address(), "/uncached" + path}, "", 30000);
  result.output = Trimmed(result.output);
  return result;
}

CommandResult OwServer::Dir(const std::string& path) const {
  return RunCommand({"owdir", "-s", address(), path}, "", 30000);
}

}  // namespace testsupport
