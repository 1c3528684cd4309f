/*
 * Starts programs with their standard output on a pipe and collects what they print and how they
 * exit. RunCommand reads a short command to its end and then collects its status, while SimProcess
 * reads as far as the ready line and leaves the simulator running until Stop. PtyPort opens the
 * link of a running simulator and exchanges bytes with it, by hand or through a TestMaster. A test
 * checks ready() before it opens the link, and keeps the port alive as long as the master made
 * from it.
 */
#pragma once
// Runs gradovik-sim for a test: in a temp dir of its own, waits for its ready line, stops
// it with SIGTERM at the end. Also runs short commands (the --send client, DigiTemp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/test_master.h"

extern char** environ;

struct CommandResult {
  int status = -1;  // exit status, -1 if it did not exit normally
  std::string output;
};

inline pid_t Spawn(const std::vector<std::string>& args, int& outputFd,
                   const char* workDir = nullptr) {
  int pipeFds[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would hold
  // back the end of file. The copy made on standard output stays open in the child.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (workDir != nullptr) posix_spawn_file_actions_addchdir_np(&actions, workDir);
  std::vector<char*> argv;
  // The pointers lead into args, which outlives the call.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or reading would never reach the end of the output.
  close(pipeFds[1]);
  outputFd = pipeFds[0];
  return pid;
}

// Reads until the output holds `until` (or EOF when empty) or the time is up.
inline std::string ReadOutput(int fd, const std::string& until, int timeoutMs) {
  std::string output;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (until.empty() || output.find(until) == std::string::npos) {
    // The time left is worked out afresh in each round, so output that trickles in can't stretch
    // the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Zero is the end of the output, reached when the last writer has closed its end.
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  return output;
}

inline int WaitStatus(pid_t pid) {
  int status = 0;
  // A child killed by a signal gives -1. Waiting also reaps it, so this works once for each
  // process.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline CommandResult RunCommand(const std::vector<std::string>& args, const char* workDir = nullptr,
                                int timeoutMs = 60000) {
  int fd = -1;
  const pid_t pid = Spawn(args, fd, workDir);
  if (pid < 0) return {};
  CommandResult result;
  // Reads before it waits: a child that fills the pipe blocks until someone reads and would never
  // exit.
  result.output = ReadOutput(fd, "", timeoutMs);
  close(fd);
  result.status = WaitStatus(pid);
  return result;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gradovik-sim-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself. If it fails, path_ stays empty and the
    // destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& options, const std::string& linkName = "bus")
      : link_(dir_.path() + "/" + linkName), control_(link_ + ".ctl") {
    std::vector<std::string> args = {GRADOVIK_SIM_PATH};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(link_);
    pid_ = Spawn(args, output_);
    // Waits up to 10 s for the first line. A simulator that exits early ends the wait sooner, and
    // ready() is then false.
    if (pid_ > 0) readyLine_ = ReadOutput(output_, "\n", 10000);
  }
  ~SimProcess() { Stop(); }

  bool ready() const { return readyLine_.find("bus ready at " + link_) != std::string::npos; }
  const std::string& readyLine() const { return readyLine_; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& link() const { return link_; }
  const std::string& control() const { return control_; }

  CommandResult Send(const std::string& command) const {
    return RunCommand({GRADOVIK_SIM_PATH, "--send", control_, command});
  }
  // SIGTERM and the exit status.
  int Stop() {
    // Makes a second call harmless, such as the destructor's after a test has stopped the
    // simulator itself.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = WaitStatus(pid_);
    pid_ = -1;
    close(output_);
    return status;
  }

 private:
  // Declared first because link_ and control_ are built from its path, and destroyed last, after
  // the destructor has stopped the simulator.
  TempDir dir_;
  std::string link_;
  std::string control_;
  pid_t pid_ = -1;
  int output_ = -1;
  std::string readyLine_;
};

// The slave end as a master program uses it: raw, speed switched per exchange.
class PtyPort {
 public:
  explicit PtyPort(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios line{};
    if (fd_ < 0 || tcgetattr(fd_, &line) != 0) return;
    // Turns off echo, line editing and translation, which would alter the binary bytes.
    cfmakeraw(&line);
    cfsetispeed(&line, B115200);
    cfsetospeed(&line, B115200);
    raw_ = tcsetattr(fd_, TCSANOW, &line) == 0;
  }
  ~PtyPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return raw_; }

  // Writes the bytes and collects the echo until `expected` bytes (default: as many as
  // were written) have come or the time is up.
  std::vector<uint8_t> Exchange(int32_t baud, const std::vector<uint8_t>& bytes,
                                int timeoutMs = 5000, size_t expected = 0) {
    if (expected == 0) expected = bytes.size();
    if (baud != baud_) SetSpeed(baud);
    // A write that is refused or cut short gives an empty result without waiting for an echo.
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
    std::vector<uint8_t> echo;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (echo.size() < expected && std::chrono::steady_clock::now() < giveUp) {
      pollfd wait{fd_, POLLIN, 0};
      // Short waits let the loop check its deadline even when no byte comes.
      if (poll(&wait, 1, 10) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) echo.insert(echo.end(), buffer, buffer + n);
    }
    return echo;
  }
  TestMaster Master() {
    // Captures this port by pointer, so the master must not be used after the port is gone.
    return TestMaster(
        [this](int32_t baud, const std::vector<uint8_t>& bytes) { return Exchange(baud, bytes); });
  }

 private:
  void SetSpeed(int32_t baud) {
    termios line{};
    tcgetattr(fd_, &line);
    const speed_t code = baud == 9600 ? B9600 : B115200;
    cfsetispeed(&line, code);
    cfsetospeed(&line, code);
    tcsetattr(fd_, TCSANOW, &line);
    baud_ = baud;
  }

  int fd_ = -1;
  bool raw_ = false;
  // Matches the speed set on opening, so the first exchange switches just when it needs another
  // one.
  int32_t baud_ = 115200;
};
