// Why a device or folder could not be opened, from the system's error number.
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "onewire/onewire.h"

std::string GroupOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "";
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (getgrgid_r(info.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return std::to_string(info.st_gid);
  return found->gr_name;
}

PortOpenProblem OpenProblemOf(int error, const std::string& path) {
  switch (error) {
    case EACCES:
    case EPERM:
      return {PortOpenFailure::PermissionDenied, GroupOf(path)};
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return {PortOpenFailure::NoSuchDevice, ""};
    case EBUSY:
      return {PortOpenFailure::Busy, ""};
    default:
      return {PortOpenFailure::Other, ""};
  }
}
