#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace testsupport {

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

double Slowdown() {
  const char* factor = std::getenv("GRADOVIK_TEST_SLOWDOWN");
  return factor != nullptr ? std::max(1.0, std::atof(factor)) : 1.0;
}

TestClock::time_point Deadline(int timeoutMs) {
  return TestClock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeoutMs * Slowdown()));
}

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

bool ReadUntil(int fd, const std::string& until, TestClock::time_point deadline,
               std::string& output) {
  while (until.empty() || output.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TestClock::now()).count();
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

int Reap(pid_t pid, TestClock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) return -1;
    if (TestClock::now() >= deadline) {
      kill(pid, SIGKILL);
      if (waitpid(pid, &status, 0) != pid) return -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
