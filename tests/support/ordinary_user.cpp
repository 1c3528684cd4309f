#include "tests/support/ordinary_user.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace testsupport {

bool BecomeOrdinaryUser() {
  return geteuid() != 0 || (setgid(OrdinaryGroupId) == 0 && setuid(OrdinaryUserId) == 0);
}

void HandToOrdinaryUser(const std::string& path) {
  if (geteuid() == 0) (void)!lchown(path.c_str(), OrdinaryUserId, OrdinaryGroupId);
}

int RunAsOrdinaryUser(const std::function<int()>& work) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(BecomeOrdinaryUser() ? work() : 125);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramCopy::ProgramCopy(const std::string& program) {
  if (dir_.path().empty()) return;
  const std::string copy = dir_.path() + "/" + std::filesystem::path(program).filename().string();
  std::error_code error;
  std::filesystem::copy_file(program, copy, error);
  if (error || chmod(dir_.path().c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) return;
  // access() also answers for a noexec mount, as the user who is to run it.
  if (RunAsOrdinaryUser([&] { return access(copy.c_str(), X_OK) == 0 ? 0 : 1; }) == 0) {
    path_ = copy;
  }
}

}  // namespace testsupport
