#pragma once
// OWFS's owserver for the tests, an independent 1-Wire master (its DS2480B driver with -d,
// its passive-adapter driver with --passive) serving its network protocol on a free
// loopback port; and its shell tools (owread, owdir) as clients.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"

namespace testsupport {

class OwServer {
 public:
  OwServer() = default;
  OwServer(const OwServer&) = delete;
  OwServer& operator=(const OwServer&) = delete;
  ~OwServer() { Stop(); }

  // Starts owserver with the adapter options (e.g. {"-d", link}) on the port of the last
  // start (a free one the first time); true once it accepts connections.
  bool Start(const std::vector<std::string>& adapter);
  // SIGTERM, reaped.
  void Stop();
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // owread of one path, uncached (the bus is read for it), trimmed; status -1 on failure.
  CommandResult Read(const std::string& path) const;
  // owdir of a folder: one entry a line.
  CommandResult Dir(const std::string& path) const;

 private:
  bool StartOn(uint16_t port, const std::vector<std::string>& adapter);

  std::vector<std::string> adapter_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
};

// Whether owserver and its shell tools are installed (scripts/setup.sh installs them).
bool OwfsInstalled();

}  // namespace testsupport
