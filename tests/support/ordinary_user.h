#pragma once
// What the superuser is exempt from (exclusive terminals, file permissions) is tested as an
// ordinary user: the suite is often run as root.
#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

inline constexpr uid_t OrdinaryUserId = 65534;  // nobody
inline constexpr gid_t OrdinaryGroupId = 65534;

// For a child process: the superuser becomes OrdinaryUserId, anyone else stays as is. False
// when the change failed.
bool BecomeOrdinaryUser();

// Makes path (not a link's target) the ordinary user's when the test runs as the superuser,
// so that a child that became that user may work on it.
void HandToOrdinaryUser(const std::string& path);

// Runs `work` in a forked child that became an ordinary user; the child's exit status, -1 when
// it did not exit normally, 125 when it could not become the user.
int RunAsOrdinaryUser(const std::function<int()>& work);

// A copy of a program that an ordinary user can run, in a folder of its own below /tmp: the
// build folder may lie where only its owner may enter (anywhere under a 0700 home such as
// /root).
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program);

  // Empty when no such copy could be made (no folder open to others, /tmp mounted noexec).
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace testsupport
