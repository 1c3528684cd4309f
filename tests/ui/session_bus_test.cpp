// Asking the session bus for an answer without waiting on it: a private dbus-daemon, the same
// daemon frozen, a socket that accepts and never answers, and addresses of every form.
#include "ui/session_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::PrivateBus;
using testsupport::TempDir;

TEST(SessionBusSocketName, TakesTheFirstUnixSocketOfTheAddress) {
  const struct {
    const char* address;
    QByteArray socket;
  } cases[] = {
      {"unix:path=/run/user/1000/bus", "/run/user/1000/bus"},
      {"unix:path=/tmp/a%20b,guid=0123", "/tmp/a b"},
      {"unix:abstract=/tmp/dbus-x,guid=01", QByteArray(1, '\0') + "/tmp/dbus-x"},
      {"unix:path=/first;unix:path=/second", "/first"},
      {"tcp:host=localhost,port=4000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionBusSocketName(QString::fromUtf8(c.address)), c.socket) << c.address;
  }
}

// A listening socket that nobody ever accepts from: a connect succeeds, nothing answers.
class SilentSocket {
 public:
  SilentSocket() : path_(std::filesystem::path(dir_.path()) / "bus") {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
  }
  ~SilentSocket() { close(fd_); }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// Each case sets the environment a program would start in; what it holds lives as long as
// the case.
struct Scene {
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<SilentSocket> silent;
  ~Scene() {
    if (bus && bus->pid() > 0) kill(bus->pid(), SIGCONT);
  }
};

void SetAddress(const std::string& address) {
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// On the event loop, and waiting for it before there is one.
TEST(SessionBusProbe, AnswersInTimeOrNotAtAll) {
  const struct {
    const char* name;
    std::function<void(Scene&)> arrange;
    bool answered;
  } cases[] = {
      {"a running dbus-daemon",
       [](Scene& s) {
         s.bus = std::make_unique<PrivateBus>();
         SetAddress(s.bus->address());
       },
       true},
      {"a dbus-daemon stopped with SIGSTOP",
       [](Scene& s) {
         s.bus = std::make_unique<PrivateBus>();
         SetAddress(s.bus->address());
         kill(s.bus->pid(), SIGSTOP);
       },
       false},
      {"a socket that accepts and never answers",
       [](Scene& s) {
         s.silent = std::make_unique<SilentSocket>();
         SetAddress(s.silent->address());
       },
       false},
      {"nothing at the path", [](Scene&) { SetAddress("unix:path=/nonexistent/bus"); }, false},
      {"no address at all",
       [](Scene&) {
         unsetenv("DBUS_SESSION_BUS_ADDRESS");
         unsetenv("XDG_RUNTIME_DIR");
       },
       false},
      {"another transport", [](Scene&) { SetAddress("tcp:host=localhost,port=1"); }, true},
  };
  const int deadlineMs = static_cast<int>(300 * testsupport::Slowdown());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.arrange(scene);
    SessionBusProbe probe(deadlineMs);
    QSignalSpy finished(&probe, &SessionBusProbe::finished);
    probe.Start();
    EXPECT_EQ(finished.count(), 0) << "told before the event loop ran";
    ASSERT_TRUE(finished.wait(deadlineMs + 5000));
    EXPECT_EQ(finished.at(0).at(0).toBool(), c.answered);
    QTest::qWait(deadlineMs);
    EXPECT_EQ(finished.count(), 1) << "told once";
    EXPECT_EQ(SessionBusAnswersWithin(deadlineMs), c.answered) << "asked before the loop runs";
  }
}

}  // namespace
