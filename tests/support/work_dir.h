#pragma once
// Tests of what the program keeps next to itself (the settings file, the log file) run in a
// folder of their own.
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

// A fresh folder that is the current directory while the object lives; then the previous
// current directory comes back and the folder goes with everything in it.
class WorkDir {
 public:
  WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  std::filesystem::path path() const { return dir_.path(); }

 private:
  std::filesystem::path previous_;
  TempDir dir_;
};

// The whole file, byte for byte ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testsupport
