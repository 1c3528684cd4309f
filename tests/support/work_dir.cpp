#include "tests/support/work_dir.h"

#include <fstream>
#include <iterator>

namespace testsupport {

WorkDir::WorkDir() : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir_.path());
}

// Leaves the folder before TempDir removes it.
WorkDir::~WorkDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace testsupport
