#pragma once
// gradovik-sim as a child process of a test or benchmark: in a temporary folder of its own,
// ready once it has printed its ready line, driven through its control channel, stopped
// with SIGTERM. Children get SIGKILL when the thread that started them ends, so a test
// that aborts (a sanitizer's halt, a crash) leaves no simulator running behind it.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct CommandResult {
  int status = -1;  // exit status, -1 if it did not exit normally
  std::string output;
};

// Runs a program (looked up on PATH when the name has no slash) to its end, in `workDir`
// when one is given; its standard output is collected, standard error left to the test's.
// Killed when it is not done after `timeoutMs`.
CommandResult RunCommand(const std::vector<std::string>& args, const std::string& workDir = "",
                         int timeoutMs = 60000);

// {"--device", line} for each config line.
std::vector<std::string> DeviceOptions(const std::vector<std::string>& lines);

class SimProcess {
 public:
  // Starts `program` (gradovik-sim) with `options` and the link dir()/`linkName`, and waits
  // up to 10 s for the ready line.
  SimProcess(const std::string& program, const std::vector<std::string>& options,
             const std::string& linkName = "bus");
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { Stop(); }

  bool ready() const { return ready_; }
  // What the program printed before it was ready or ended, for a failure message.
  const std::string& readyLine() const { return readyLine_; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& link() const { return link_; }
  // The control socket, at its default place beside the link.
  const std::string& control() const { return control_; }

  // One control command over the socket; the answer line ("ok ..." or "error ...") without
  // its newline, "" when none came.
  std::string Command(const std::string& command) const;
  // The same through the program's own client, `gradovik-sim --send`.
  CommandResult Send(const std::string& command) const;

  // SIGTERM (SIGKILL when it does not end within 10 s) and its exit status; -1 when it was
  // not running or did not exit normally.
  int Stop();

 private:
  std::string program_;
  TempDir dir_;
  std::string link_;
  std::string control_;
  pid_t pid_ = -1;
  int output_ = -1;
  bool ready_ = false;
  std::string readyLine_;
};

}  // namespace testsupport
