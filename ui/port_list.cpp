#include "ui/port_list.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ui/ids.h"

namespace fs = std::filesystem;

namespace {

// Entries of dir (full paths) whose names start with prefix, sorted; a missing or
// unreadable folder gives none.
std::vector<std::string> SortedEntries(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<std::string> SerialPortEntries(const std::string& devRoot) {
  std::vector<std::string> entries{FixedPortEntry};
  const fs::path root(devRoot);
  for (const auto& [dir, prefix] :
       {std::pair{root / "serial" / "by-id", std::string()}, std::pair{root, std::string("ttyUSB")},
        std::pair{root, std::string("ttyACM")}}) {
    for (std::string& path : SortedEntries(dir, prefix)) {
      if (std::find(entries.begin(), entries.end(), path) == entries.end()) {
        entries.push_back(std::move(path));
      }
    }
  }
  return entries;
}
