#include "tests/support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ReadyTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;
constexpr int AnswerTimeoutMs = 10000;

Clock::time_point Deadline(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeoutMs * Slowdown()));
}

// Starts args[0] with its standard output on a pipe whose read end lands in `output`.
// fork and exec rather than posix_spawn: only a child can ask for the death signal.
pid_t Spawn(const std::vector<std::string>& args, const std::string& workDir, int& output) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* const dir = workDir.empty() ? nullptr : workDir.c_str();
  int pipeFds[2];
  if (args.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Async-signal-safe calls only until exec: the test may run other threads. The parent
    // may have died before prctl took effect, hence the second look at it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (dup2(pipeFds[1], STDOUT_FILENO) < 0 || (dir != nullptr && chdir(dir) != 0)) _exit(127);
    execvp(argv[0], argv.data());
    const char failed[] = ": cannot run the program\n";
    (void)!write(STDERR_FILENO, argv[0], strlen(argv[0]));
    (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
    _exit(127);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return -1;
  }
  output = pipeFds[0];
  return pid;
}

// Appends what `fd` gives to `output` until it holds `until` (end of file when `until` is
// empty); false when the file ended before `until` or the deadline came first.
bool ReadUntil(int fd, const std::string& until, Clock::time_point deadline, std::string& output) {
  while (until.empty() || output.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int polled = poll(&readable, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return until.empty() && n == 0;
    output.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Reaps the child, killing it when it has not ended by the deadline; its exit status, -1
// when it did not exit normally.
int Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      if (waitpid(pid, &status, 0) != pid) return -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

double Slowdown() {
  const char* factor = std::getenv("GRADOVIK_TEST_SLOWDOWN");
  return factor != nullptr ? std::max(1.0, std::atof(factor)) : 1.0;
}

CommandResult RunCommand(const std::vector<std::string>& args, const std::string& workDir,
                         int timeoutMs) {
  int output = -1;
  const pid_t pid = Spawn(args, workDir, output);
  if (pid < 0) return {};
  CommandResult result;
  const Clock::time_point deadline = Deadline(timeoutMs);
  const bool ended = ReadUntil(output, "", deadline, result.output);
  close(output);
  result.status = Reap(pid, ended ? deadline : Clock::now());
  return result;
}

std::vector<std::string> DeviceOptions(const std::vector<std::string>& lines) {
  std::vector<std::string> options;
  for (const std::string& line : lines) options.insert(options.end(), {"--device", line});
  return options;
}

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& options,
                       const std::string& linkName)
    : program_(program), link_(dir_.path() + "/" + linkName), control_(link_ + ".ctl") {
  if (dir_.path().empty()) return;
  std::vector<std::string> args = {program_};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(link_);
  pid_ = Spawn(args, "", output_);
  if (pid_ < 0) return;
  ReadUntil(output_, "\n", Deadline(ReadyTimeoutMs), readyLine_);
  ready_ = readyLine_.find("bus ready at " + link_) != std::string::npos;
}

std::string SimProcess::Command(const std::string& command) const {
  sockaddr_un address{};
  if (control_.size() >= sizeof address.sun_path) return "";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, control_.c_str(), control_.size());
  const std::string line = command + "\n";
  std::string answer;
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
      ReadUntil(fd, "\n", Deadline(AnswerTimeoutMs), answer);
  close(fd);
  return answered ? answer.substr(0, answer.find('\n')) : "";
}

CommandResult SimProcess::Send(const std::string& command) const {
  return RunCommand({program_, "--send", control_, command});
}

int SimProcess::Stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  const int status = Reap(pid_, Deadline(StopTimeoutMs));
  pid_ = -1;
  close(output_);
  output_ = -1;
  return status;
}

}  // namespace testsupport
