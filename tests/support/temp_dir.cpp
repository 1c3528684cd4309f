#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = "/tmp/gradovik-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
