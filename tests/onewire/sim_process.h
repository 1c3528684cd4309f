#pragma once
// gradovik-sim as a child process for the pseudo-terminal test and the link benchmark: a
// temporary directory for its link and control socket, the ready line on its stdout, and
// control commands over its Unix socket. The program's path comes from GRADOVIK_SIM_PROGRAM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { Stop(); }

  // Starts the program with the given config lines (--device) and waits up to 10 s for it
  // to report the bus ready.
  bool Start(const std::vector<std::string>& deviceLines, std::string& error) {
#ifndef GRADOVIK_SIM_PROGRAM
    (void)deviceLines;
    error = "gradovik-sim was not built";
    return false;
#else
    char pattern[] = "/tmp/gradovik-link-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail(error, "no temporary directory");
    dir_ = pattern;
    linkPath_ = dir_ + "/bus";
    controlPath_ = dir_ + "/bus.ctl";

    std::vector<std::string> args = {GRADOVIK_SIM_PROGRAM, "--control", controlPath_};
    for (const std::string& line : deviceLines) {
      args.push_back("--device");
      args.push_back(line);
    }
    args.push_back(linkPath_);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return Fail(error, "no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      pid_ = -1;
      return Fail(error, std::string("cannot start ") + argv[0]);
    }
    const bool ready = WaitForReadyLine(out[0]);
    close(out[0]);
    return ready ? true : Fail(error, "gradovik-sim did not report the bus ready");
#endif
  }

  const std::string& linkPath() const {
    return linkPath_;
  }

  // One control command; returns the answer line ("ok ..." or "error ..."), "" on failure.
  std::string Command(const std::string& command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", controlPath_.c_str());
    std::string answer;
    const std::string line = command + "\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      answer = ReadLine(fd);
    }
    close(fd);
    return answer;
  }

  bool AddThermometer(uint64_t serialNumber) {
    char hex[13];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(serialNumber));
    return Command(std::string("add ds18b20 ") + hex + " temp=21").rfind("ok", 0) == 0;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

 private:
  static bool Fail(std::string& error, const std::string& message) {
    error = message;
    return false;
  }

  // Reads one line (up to 10 s); "" when none came.
  static std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    pollfd readable{fd, POLLIN, 0};
    while (poll(&readable, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  static bool WaitForReadyLine(int fd) {
    return ReadLine(fd).find("bus ready") != std::string::npos;
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string linkPath_;
  std::string controlPath_;
};
