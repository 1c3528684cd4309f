#pragma once
// A D-Bus session bus of the test's own: dbus-daemon with a configuration that knows no
// service of the machine, only those the test names, so that nothing on the desktop of
// whoever runs the tests is reached or started.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// A service the bus starts when a call names it: `exec` is run and is expected to claim
// `name`.
struct ActivatableService {
  std::string name;
  std::string exec;
};

class PrivateBus {
 public:
  // Starts the daemon and waits up to 10 s for its address. A service that is started and
  // does not claim its name within startTimeoutMs fails the call that started it.
  explicit PrivateBus(const std::vector<ActivatableService>& services = {},
                      int startTimeoutMs = 25000);
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  // The daemon's process, for a test that freezes it.
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int output_ = -1;
  std::string address_;
};

}  // namespace testsupport
