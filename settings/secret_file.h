#pragma once
// Files that hold a secret (a password): read whole, bounded and without ever blocking.
#include <string>

struct SecretRead {
  bool ok = false;
  std::string secret;  // the file's text without its trailing line feed(s)
  std::string error;   // names the file and the cause; never any of its content
};

// A regular file only (no FIFO, device or directory), opened without blocking, at most 4 KiB.
SecretRead ReadSecretFile(const std::string& path);
