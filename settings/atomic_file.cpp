#include "settings/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace {

// As many as the kernel itself follows before it gives up on a loop.
constexpr int MaxLinkHops = 40;
constexpr std::string_view TemporaryMark = ".tmp-";

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;  // no progress without an error: nothing fits any more
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The rest of fd; false when reading fails or the file holds more than MaxReadFileBytes.
bool ReadAll(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    text.append(buffer, static_cast<size_t>(count));
    if (text.size() > MaxReadFileBytes) return false;
  }
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that writes to path reach: the end of its chain of symbolic links, or path itself
// when it is no link. Empty when the chain cannot be followed (a loop, an unreadable link).
std::string FollowLinks(std::string path) {
  for (int hop = 0; hop <= MaxLinkHops; ++hop) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return "";
    target.resize(static_cast<size_t>(length));
    if (target.front() != '/') {
      const std::string folder = FolderOf(path);
      target = (folder == "/" ? "" : folder) + "/" + target;
    }
    path = std::move(target);
  }
  return "";
}

// Creates a file of our own beside path; O_EXCL keeps us off a name someone else holds.
int CreateTempBeside(const std::string& path, std::string& tempPath) {
  constexpr int Attempts = 100;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    tempPath = path + std::string(TemporaryMark) + std::to_string(getpid()) + "-" +
               std::to_string(attempt);
    int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process id in a temporary file's name made by CreateTempBeside for the file `base`
// ("base.tmp-PID-N"); 0 when the name is no such one.
pid_t TemporaryFileOwner(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return 0;
  name.remove_prefix(base.size());
  if (!name.starts_with(TemporaryMark)) return 0;
  name.remove_prefix(TemporaryMark.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || !AllDigits(name.substr(dash + 1))) return 0;
  const std::string_view id = name.substr(0, dash);
  pid_t pid = 0;
  if (!AllDigits(id) || std::from_chars(id.data(), id.data() + id.size(), pid).ec != std::errc()) {
    return 0;
  }
  return pid;
}

// Our own id counts as gone: a replacement never leaves its temporary file behind while its
// process lives, so one with our id is from a killed earlier run whose id came round again.
bool ProcessGone(pid_t pid) {
  return pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
}

void RemoveLeftoversBeside(const std::string& target) {
  DIR* folder = opendir(FolderOf(target).c_str());
  if (folder == nullptr) return;
  const std::string base = NameOf(target);
  while (const dirent* entry = readdir(folder)) {
    const pid_t owner = TemporaryFileOwner(entry->d_name, base);
    struct stat info {};
    if (owner > 0 && ProcessGone(owner) &&
        fstatat(dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      unlinkat(dirfd(folder), entry->d_name, 0);
    }
  }
  closedir(folder);
}

// What the program could not have rewritten in place it must not replace either: an
// existing file is replaced only when it is a regular file open to us for writing. The
// probe neither creates nor truncates anything. Returns 0 or the error that forbids it.
int ReplaceForbidden(const std::string& target) {
  struct stat info {};
  if (lstat(target.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(info.st_mode)) return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  const int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

bool Failed(std::string& reason, int error) {
  reason = std::error_code(error, std::generic_category()).message();
  return false;
}

// A user's chmod of the settings file survives the replacement.
void CopyPermissions(const std::string& path, int fd) {
  struct stat old {};
  if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
}

// Makes the rename itself durable; the data is already safe, so failure is not fatal.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

FileRead ReadFileText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? FileReadStatus::Missing : FileReadStatus::Unreadable, {}};
  FileRead result;
  struct stat info {};
  const bool whole = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                     static_cast<uint64_t>(info.st_size) <= MaxReadFileBytes &&
                     ReadAll(fd, result.text);
  close(fd);
  if (!whole) return {FileReadStatus::Unreadable, {}};
  result.status = FileReadStatus::Read;
  return result;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view contents) {
  std::string reason;
  return ReplaceFileAtomically(path, contents, reason);
}

bool ReplaceFileAtomically(const std::string& path, std::string_view contents,
                           std::string& reason) {
  const std::string target = FollowLinks(path);
  if (target.empty()) return Failed(reason, ELOOP);
  RemoveLeftoversBeside(target);
  if (const int forbidden = ReplaceForbidden(target)) return Failed(reason, forbidden);
  std::string tempPath;
  int fd = CreateTempBeside(target, tempPath);
  if (fd < 0) return Failed(reason, errno);
  CopyPermissions(target, fd);
  const bool written = WriteAll(fd, contents) && fsync(fd) == 0;
  int error = written ? 0 : errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(tempPath.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(tempPath.c_str());
    return Failed(reason, error);
  }
  SyncFolder(FolderOf(target));
  return true;
}

void RemoveLeftoverTemporaryFiles(const std::string& path) {
  const std::string target = FollowLinks(path);
  if (!target.empty()) RemoveLeftoversBeside(target);
}
