// The service's watchdog on a real notify socket: the worker on the in-process virtual bus
// in real time, the pings as the service manager would receive them. The pings go on while
// the adapter is away, and stop only when the worker itself is frozen.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "service/notify.h"
#include "service/watchdog.h"
#include "sim/virtual_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The worker's clock: the real one, whose sleeps block while the test holds it frozen.
class FreezableClock : public Clock {
 public:
  uint32_t NowMs() override { return SystemClock().NowMs(); }
  void SleepMs(int32_t ms) override {
    {
      std::unique_lock lock(mutex_);
      thawed_.wait(lock, [this] { return !frozen_; });
    }
    SystemClock().SleepMs(ms);
  }
  void Freeze(bool frozen) {
    {
      std::lock_guard lock(mutex_);
      frozen_ = frozen;
    }
    thawed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable thawed_;
  bool frozen_ = false;
};

// A datagram socket in the place of the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The times of the watchdog pings received so far.
  void Take(std::vector<Steady::time_point>& pings) {
    char buffer[4096];
    for (;;) {
      const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
      if (length <= 0) return;
      if (std::string(buffer, static_cast<size_t>(length)).find("WATCHDOG=1") != std::string::npos)
        pings.push_back(Steady::now());
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

size_t PingsBetween(const std::vector<Steady::time_point>& pings, Steady::time_point from,
                    Steady::time_point to) {
  size_t count = 0;
  for (Steady::time_point ping : pings) count += ping >= from && ping < to;
  return count;
}

TEST(ServiceWatchdogTest, PingsWhileTheWorkerLivesThroughAnUnpluggedAdapterAndStopsWhenFrozen) {
  testsupport::TempDir folder;
  const std::string socketPath = folder.path() + "/notify";
  NotifySocket socket(socketPath);
  ASSERT_TRUE(socket.bound());
  // A period of 2 s: a tick every 500 ms, the bound 1 s.
  ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::unsetenv("WATCHDOG_PID");

  int argc = 1;
  char name[] = "watchdog_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  OwResetLink();
  VirtualBus bus(SystemClock());
  bus.AddDevice(DeviceSetup{MakeRom(FamilyDS18B20, 1), 21.0});
  bus.AddDevice(DeviceSetup{MakeRom(FamilyDS18B20, 2), 22.0});
  SimSerialService serial(bus, SimSerialService::Pacing::RealTime);
  OwUsePlatform(serial, SystemClock());
  FreezableClock clock;
  HeadlessView view;
  Engine engine(view, PathsInFolder(folder.path()), clock);
  engine.settings().interval.store(1);
  ServiceNotifier notifier;
  ServiceWatchdog watchdog([&engine] { return engine.WorkerHeartbeats(); }, notifier);
  engine.StartWorker("/dev/sim0");
  watchdog.Start();

  std::vector<Steady::time_point> pings;
  const auto runFor = [&](std::chrono::milliseconds span) {
    const Steady::time_point end = Steady::now() + span;
    while (Steady::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      socket.Take(pings);
      std::this_thread::sleep_for(5ms);
    }
    return Steady::now();
  };

  const Steady::time_point start = Steady::now();
  const Steady::time_point healthy = runFor(1500ms);
  EXPECT_GE(PingsBetween(pings, start, healthy), 3u) << "pings while the bus is read";

  serial.Unplug();  // the failed passes, the reopen attempts: the worker goes on
  const Steady::time_point unplugged = Steady::now();
  const Steady::time_point plugged = runFor(3000ms);
  serial.Plug();
  for (Steady::time_point at = unplugged; at + 1500ms <= plugged; at += 500ms)
    EXPECT_GE(PingsBetween(pings, at, at + 1500ms), 1u) << "a gap while the adapter is away";

  clock.Freeze(true);  // the worker stops at its next step, past the bound no ping
  const Steady::time_point frozen = runFor(1600ms);
  const Steady::time_point frozenLong = runFor(1500ms);
  EXPECT_EQ(PingsBetween(pings, frozen, frozenLong), 0u) << "pings from a stuck worker";

  clock.Freeze(false);
  const Steady::time_point thawed = runFor(1500ms);
  EXPECT_GE(PingsBetween(pings, frozenLong, thawed), 1u) << "no pings once it goes on";
  EXPECT_TRUE(engine.Stop());
  OwResetLink();
  OwUsePlatform(PosixSerial(), SystemClock());
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
}

TEST(WorkerWatchTest, SilentOnlyWhenTheHeartbeatsStandStillPastTheBound) {
  WorkerWatch watch(std::chrono::milliseconds(500));
  EXPECT_TRUE(watch.Alive(0, 1000)) << "at the start";
  EXPECT_TRUE(watch.Alive(0, 1500));
  EXPECT_FALSE(watch.Alive(0, 1501));
  EXPECT_TRUE(watch.Alive(1, 1502)) << "moving again";
  EXPECT_TRUE(watch.Alive(7, 1900));
  EXPECT_TRUE(watch.Alive(7, 2400));
  EXPECT_FALSE(watch.Alive(7, 2401));
}

}  // namespace
