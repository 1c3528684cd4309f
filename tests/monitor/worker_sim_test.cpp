// The worker end to end: the real serial service and clock on the gradovik-sim pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "monitor/monitor.h"
#include "onewire/serial_master.h"
#include "sim/virtual_bus.h"
#include "tests/support/sim_process.h"

namespace {

using namespace std::chrono_literals;

// The GUI side: fetches and merges every snapshot, and lets the test wait for a reading.
class MergingEvents : public MonitorEvents {
 public:
  explicit MergingEvents(SharedSnapshot& shared) : shared_(shared) {}
  void PostSnapshotReady() override {
    SensorSnapshot fetched = FetchSnapshot(shared_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fetched.changes & SnapshotRecordsChanged) MergeSnapshot(list_, fetched);
    changed_.notify_all();
  }
  void ShowSearchStatus(const BusNotice&) override {}

  bool WaitForTemperature(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return !list_.empty() && list_[0].cells[ColTemperature].text == text;
    });
  }

 private:
  SharedSnapshot& shared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  SensorList list_;
};

class WorkerOnSimTest : public ::testing::Test {
 protected:
  void TearDown() override { OwResetLink(); }
};

TEST_F(WorkerOnSimTest, ShowsTheReadingAndFollowsItsChange) {
  const RomCode rom = MakeRom(FamilyDS18B20, 0x5C4B3A2);
  testsupport::SimProcess sim(GRADOVIK_SIM_PATH,
                              testsupport::DeviceOptions({"ds18b20 serial=5C4B3A2 temp=21.5"}));
  ASSERT_TRUE(sim.ready()) << sim.readyLine();

  OwResetLink();
  OwUsePlatform(PosixSerial(), SystemClock());
  Settings settings;
  settings.knownRoms = {rom};
  settings.portName.Store(sim.link());
  settings.interval.store(1);
  SharedSnapshot shared;
  MergingEvents events(shared);
  SerialLinkMaster master{PosixSerial(), SystemClock()};
  WorkerContext context{settings, shared, events, SystemClock(), master, settings};
  std::thread worker([&] { MeasurementWorker(context); });

  EXPECT_TRUE(events.WaitForTemperature("21.5 °C", 10s));
  // 30.25 is a tie at one decimal: it shows as 30.2.
  EXPECT_EQ(sim.Send("set " + RomText(rom) + " 30.25").status, 0);
  EXPECT_TRUE(events.WaitForTemperature("30.2 °C", 10s));

  settings.stopRequested.store(1);
  worker.join();
}

}  // namespace
