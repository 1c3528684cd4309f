#include "tests/support/private_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "tests/support/child_process.h"

namespace testsupport {
namespace {

constexpr int ReadyTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;

std::string Configuration(const std::string& dir, int startTimeoutMs) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         dir +
         "/bus</listen>\n"
         "  <servicedir>" +
         dir +
         "/services</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "  <limit name=\"service_start_timeout\">" +
         std::to_string(startTimeoutMs) +
         "</limit>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus(const std::vector<ActivatableService>& services, int startTimeoutMs) {
  const std::string& dir = dir_.path();
  if (dir.empty() || mkdir((dir + "/services").c_str(), 0700) != 0) return;
  for (size_t i = 0; i < services.size(); ++i) {
    std::ofstream(dir + "/services/service" + std::to_string(i) + ".service")
        << "[D-BUS Service]\nName=" << services[i].name << "\nExec=" << services[i].exec << "\n";
  }
  std::ofstream(dir + "/bus.conf") << Configuration(dir, startTimeoutMs);
  pid_ =
      Spawn({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--print-address=1"},
            "", output_);
  if (pid_ < 0) return;
  std::string line;
  if (ReadUntil(output_, "\n", Deadline(ReadyTimeoutMs), line))
    address_ = line.substr(0, line.find('\n'));
}

PrivateBus::~PrivateBus() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  Reap(pid_, Deadline(StopTimeoutMs));
  close(output_);
}

}  // namespace testsupport
