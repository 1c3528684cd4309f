// The engine's end with a worker stuck in a bus wait: the stop returns within its bound, the
// engine goes, and the worker, freed later, touches nothing of it (the address checker's
// build runs this test too).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "sim/virtual_bus.h"
#include "tests/engine/run_events.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

// The virtual bus behind an adapter whose driver can be jammed: once jammed, the next wait
// for input does not return until it is freed, as a read stuck in the kernel would not.
class JammingSerial : public SimSerialService {
 public:
  explicit JammingSerial(VirtualBus& bus) : SimSerialService(bus) {}
  void WaitForInput(int32_t handle, int32_t count, int32_t timeoutMs) override {
    {
      std::unique_lock lock(mutex_);
      if (jammed_) {
        stuck_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !jammed_; });
      }
    }
    SimSerialService::WaitForInput(handle, count, timeoutMs);
  }
  // Reads never have their bytes: every echo waits in WaitForInput.
  int32_t BytesWaiting(int32_t handle) override {
    {
      const std::lock_guard lock(mutex_);
      if (jammed_) return 0;
    }
    return SimSerialService::BytesWaiting(handle);
  }
  void Jam() {
    const std::lock_guard lock(mutex_);
    jammed_ = true;
  }
  bool WaitUntilStuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return stuck_; });
  }
  void Free() {
    const std::lock_guard lock(mutex_);
    jammed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool jammed_ = false;
  bool stuck_ = false;
};

TEST(EngineShutdown, AWorkerStuckInABusWaitIsLetGoAndOutlivesTheEngineHarmlessly) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  // The platform lives as long as the process, as the program's serial service does: the
  // worker let go is seen to drop what it owns, not to have left its thread, so nothing it
  // may still touch on its way out is destroyed under it.
  static VirtualBus& bus = *new VirtualBus{SystemClock()};
  const RomCode kitchen = MakeRom(FamilyDS18B20, 0x31);
  bus.AddDevice({kitchen, 21.5, PowerMode::External, false, false, 30});
  static JammingSerial& serial = *new JammingSerial(bus);
  HeadlessView view;
  std::weak_ptr<const void> workerShare;
  OwUsePlatform(serial, SystemClock());
  {
    auto engine = std::make_unique<Engine>(view, PathsInFolder(folder.path()));
    OwUsePlatform(PosixSerial(), SystemClock());
    engine->settings().interval.store(1);
    engine->settings().logEnabled.store(1);  // the worker writes to the log as it goes
    engine->StartWorker("/dev/sim-jam");
    ASSERT_TRUE(RunEventsUntil([&] {
      return !engine->sensors().empty() &&
             engine->sensors()[0].cells[ColTemperature].text == "21.5 °C";
    }));
    serial.Jam();
    ASSERT_TRUE(serial.WaitUntilStuck());
    workerShare = engine->bus().WorkerShare();
    EXPECT_FALSE(engine->Stop(std::chrono::milliseconds(100))) << "the worker is let go";
    engine.reset();  // with the worker still in its wait
  }
  EXPECT_FALSE(workerShare.expired()) << "the stuck worker keeps what it uses";
  serial.Free();
  // Freed, it ends its pass on what it owns; its notices go nowhere.
  const QDeadlineTimer deadline(static_cast<qint64>(10000 * testsupport::Slowdown()));
  while (!workerShare.expired() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(workerShare.expired()) << "the worker ended once freed";
}

}  // namespace
