#include "tests/support/sim_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace testsupport {
namespace {

constexpr int ReadyTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;
constexpr int AnswerTimeoutMs = 10000;

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& args, const std::string& workDir,
                         int timeoutMs) {
  int output = -1;
  const pid_t pid = Spawn(args, workDir, output);
  if (pid < 0) return {};
  CommandResult result;
  const TestClock::time_point deadline = Deadline(timeoutMs);
  const bool ended = ReadUntil(output, "", deadline, result.output);
  close(output);
  result.status = Reap(pid, ended ? deadline : TestClock::now());
  return result;
}

std::vector<std::string> DeviceOptions(const std::vector<std::string>& lines) {
  std::vector<std::string> options;
  for (const std::string& line : lines) options.insert(options.end(), {"--device", line});
  return options;
}

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& options,
                       const std::string& linkName)
    : program_(program), link_(dir_.path() + "/" + linkName), control_(link_ + ".ctl") {
  if (dir_.path().empty()) return;
  std::vector<std::string> args = {program_};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(link_);
  pid_ = Spawn(args, "", output_);
  if (pid_ < 0) return;
  ReadUntil(output_, "\n", Deadline(ReadyTimeoutMs), readyLine_);
  ready_ = readyLine_.find("bus ready at " + link_) != std::string::npos;
}

std::string SimProcess::Command(const std::string& command) const {
  sockaddr_un address{};
  if (control_.size() >= sizeof address.sun_path) return "";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, control_.c_str(), control_.size());
  const std::string line = command + "\n";
  std::string answer;
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
      ReadUntil(fd, "\n", Deadline(AnswerTimeoutMs), answer);
  close(fd);
  return answered ? answer.substr(0, answer.find('\n')) : "";
}

CommandResult SimProcess::Send(const std::string& command) const {
  return RunCommand({program_, "--send", control_, command});
}

int SimProcess::Stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  const int status = Reap(pid_, Deadline(StopTimeoutMs));
  pid_ = -1;
  close(output_);
  output_ = -1;
  return status;
}

}  // namespace testsupport
