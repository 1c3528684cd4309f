// The engine's end with a worker stuck in a bus wait and a store that cannot finish: the stop
// returns within its bound, the engine goes, and what was let go, freed later or giving up on
// its own, touches nothing of it (the address checker's build runs this test too).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/headless_view.h"
#include "sim/virtual_bus.h"
#include "store/history_store.h"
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

// Another program's connection that holds the store's file locked for itself from before the
// engine starts: every open, write and read of the store waits for it until it lets go.
class HeldStoreFile {
 public:
  explicit HeldStoreFile(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    held_ = sqlite3_exec(db_,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                         " CREATE TABLE other(x); COMMIT;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldStoreFile() { sqlite3_close(db_); }
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Until the weak pointer has expired, running the loop; false when it has not in 10 s.
bool ExpiresSoon(const std::weak_ptr<const void>& share) {
  const QDeadlineTimer deadline(static_cast<qint64>(10000 * testsupport::Slowdown()));
  while (!share.expired() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return share.expired();
}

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
  EXPECT_TRUE(ExpiresSoon(workerShare)) << "the worker ended once freed";
}

// The store's file held by another program while the worker is stuck too: the stop is not
// held up by either; the store's threads, let go with a write and a query before them, give
// up their waits, end while the file is still held and free what they held, telling the gone
// engine nothing (which the address checker would catch).
TEST(EngineShutdown, AStoreWhoseFileIsHeldIsLetGoBesideAStuckWorker) {
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  testsupport::TempDir folder;
  const EnginePaths paths = PathsInFolder(folder.path());
  HeldStoreFile held(HistoryFileOf(paths));
  ASSERT_TRUE(held.held());
  static VirtualBus& bus = *new VirtualBus{SystemClock()};
  bus.AddDevice({MakeRom(FamilyDS18B20, 0x32), 19.0, PowerMode::External, false, false, 30});
  static JammingSerial& serial = *new JammingSerial(bus);
  HeadlessView view;
  std::weak_ptr<const void> workerShare;
  std::weak_ptr<const void> storeShare;
  OwUsePlatform(serial, SystemClock());
  {
    auto engine = std::make_unique<Engine>(view, paths);
    OwUsePlatform(PosixSerial(), SystemClock());
    engine->settings().interval.store(1);
    engine->StartWorker("/dev/sim-jam");
    ASSERT_TRUE(RunEventsUntil([&] {
      return !engine->sensors().empty() &&
             engine->sensors()[0].cells[ColTemperature].text == "19.0 °C";
    }));
    // The store has a minute in progress for its last write, and a chart waits for its rows.
    const int64_t now = WallClockMs();
    ASSERT_TRUE(engine->store().QuerySeries(now - HistoryStore::DayMs, now, HistoryStore::MinuteMs,
                                            [](std::vector<StoredSeries>) {}));
    serial.Jam();
    ASSERT_TRUE(serial.WaitUntilStuck());
    workerShare = engine->bus().WorkerShare();
    storeShare = engine->store().StoreShare();
    ASSERT_FALSE(storeShare.expired());
    EXPECT_FALSE(engine->Stop(std::chrono::milliseconds(100))) << "the worker is let go";
    engine.reset();
  }
  EXPECT_TRUE(ExpiresSoon(storeShare)) << "the store's threads end with the file still held";
  serial.Free();
  EXPECT_TRUE(ExpiresSoon(workerShare)) << "the worker ended once freed";
}

}  // namespace
