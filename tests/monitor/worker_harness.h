#pragma once
// Runs the measurement worker on the test thread against the in-process virtual bus with
// virtual time, recording every search message and every published snapshot in order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "onewire/serial_master.h"
#include "sim/virtual_bus.h"

// The worker's own clock: shares virtual time with the link and the bus, counts the 100 ms
// steps and lets a test act at a given step (on the worker's thread, in order).
class StepClock : public Clock {
 public:
  explicit StepClock(Clock& base) : base_(base) {}
  uint32_t NowMs() override { return base_.NowMs(); }
  void SleepMs(int32_t ms) override {
    base_.SleepMs(ms);
    ++steps;
    if (onStep) onStep(steps);
  }
  int steps = 0;
  std::function<void(int step)> onStep;

 private:
  Clock& base_;
};

struct WorkerEvent {
  bool isSnapshot = false;
  std::string searchText;   // a direct status-bar message of the search, in words
  SensorSnapshot snapshot;  // what the GUI thread fetched after the notice
  int step = 0;             // worker clock steps so far
  uint32_t ms = 0;          // virtual time
};

class WorkerTest : public ::testing::Test, public MonitorEvents {
 protected:
  static constexpr const char* Port = "/dev/sim0";
  int publishLimit = 400;  // a worker that never stops fails, not hangs

  void SetUp() override {
    OwResetLink();
    OwUsePlatform(serial, clock);
    settings.portName.Store(Port);
    settings.interval.store(1);
  }
  void TearDown() override {
    OwResetLink();
    OwUsePlatform(PosixSerial(), SystemClock());
  }

  // Known sensors, as the settings file would give them, and the GUI's named records.
  void KnowSensors(const std::vector<RomCode>& roms) {
    for (const RomCode& rom : roms) {
      settings.knownRoms.push_back(rom);
      SensorRecord& record = gui.emplace_back();
      record.rom = rom;
      record.cells[ColName].text = "Датчик " + std::to_string(gui.size());
      record.cells[ColSerial].text = RomText(rom);
    }
  }
  RomCode AddThermometer(uint8_t family, uint64_t serial48, double celsius,
                         PowerMode power = PowerMode::External) {
    const RomCode rom = MakeRom(family, serial48);
    bus.AddDevice(DeviceSetup{rom, celsius, power});
    return rom;
  }

  void Run() {
    MeasurementWorker(context);
    ASSERT_LT(publishes, publishLimit) << "the worker did not stop";
  }
  void StopAtPublish(int n) {
    onPublish = [this, n](int published) {
      if (published >= n) settings.stopRequested.store(1);
    };
  }

  std::vector<SensorSnapshot> Snapshots() const {
    std::vector<SensorSnapshot> result;
    for (const WorkerEvent& event : log)
      if (event.isSnapshot) result.push_back(event.snapshot);
    return result;
  }
  const WorkerEvent& FirstSearchText(const std::string& text) const {
    for (const WorkerEvent& event : log)
      if (!event.isSnapshot && event.searchText == text) return event;
    ADD_FAILURE() << "no search message " << text;
    return log.front();
  }

  // The fetched records in the words the GUI thread gives them.
  void PostSnapshotReady() override {
    WorkerEvent event{true, "", FetchSnapshot(shared), workerClock.steps, clock.now()};
    for (SensorRecord& record : event.snapshot.records) RenderCells(record);
    if (event.snapshot.changes & SnapshotRecordsChanged) {
      SensorSnapshot merged = event.snapshot;
      MergeSnapshot(gui, merged);
    }
    log.push_back(std::move(event));
    ++publishes;
    if (publishes >= publishLimit) settings.stopRequested.store(1);
    if (onPublish) onPublish(publishes);
  }
  void ShowSearchStatus(const BusNotice& notice) override {
    const std::string text = NoticeText(notice);
    log.push_back(WorkerEvent{false, text, {}, workerClock.steps, clock.now()});
    if (onSearchText) onSearchText(text);
  }
  void WorkerAlive() override { aliveMs.push_back(clock.now()); }

  FakeClock clock{1};
  VirtualBus bus{clock};
  SimSerialService serial{bus, SimSerialService::Pacing::Instant};
  StepClock workerClock{clock};
  Settings settings;
  SharedSnapshot shared;
  SerialLinkMaster master{serial, clock};
  bool portOpen = false;  // for the discovery steps called alone
  WorkerContext context{settings, shared, *this, workerClock, master, settings};
  SensorList gui;
  std::vector<WorkerEvent> log;
  int publishes = 0;
  std::vector<uint32_t> aliveMs;  // virtual time at each WorkerAlive
  std::function<void(int published)> onPublish;
  std::function<void(const std::string& text)> onSearchText;
};
