#pragma once
// A fresh folder, removed with everything in it when the object goes. Right below /tmp
// whatever TMPDIR says: a Unix socket's path inside it must fit a sockaddr_un (108 bytes).
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
