#include "engine/bus_survey.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/worker_thread.h"
#include "monitor/monitor.h"
#include "monitor/sensor_words.h"
#include "onewire/clock.h"
#include "onewire/serial_master.h"

namespace {

// What the worker tells, kept for the waiting thread.
class SurveyEvents : public MonitorEvents {
 public:
  void PostSnapshotReady() override { Wake(); }
  void ShowSearchStatus(const BusNotice& notice) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notice_ = notice;
      noticed_ = true;
    }
    Wake();
  }

  // Waits until something was told or the deadline passed.
  template <class Clock, class Duration>
  void WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, deadline, [this] { return told_; });
    told_ = false;
  }

  // A notice told since the last call, if any.
  bool TakeNotice(BusNotice& notice) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!noticed_) return false;
    notice = notice_;
    noticed_ = false;
    return true;
  }

 private:
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      told_ = true;
    }
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool told_ = false;
  bool noticed_ = false;
  BusNotice notice_;
};

// Shared with the worker's thread, which may outlive the survey when it is stuck.
struct SurveyState {
  explicit SurveyState(std::unique_ptr<BusMaster> busMaster) : master(std::move(busMaster)) {}
  Settings settings;
  SharedSnapshot shared;
  SurveyEvents events;
  std::unique_ptr<BusMaster> master;
  WorkerContext context{settings, shared, events, SystemClock(), *master, settings};
};

// The search ended the survey before any pass could: nothing to wait for.
bool SearchEnded(BusNoticeKind kind) {
  return kind == BusNoticeKind::PortNotOpened || kind == BusNoticeKind::NothingFound;
}

}  // namespace

BusSurvey SurveyBus(const std::string& port, MasterOptions options,
                    std::chrono::milliseconds limit) {
  auto master = std::make_unique<SerialLinkMaster>();
  master->SetOptions(options);
  return SurveyBus(std::move(master), port, limit);
}

BusSurvey SurveyBus(std::unique_ptr<BusMaster> master, const std::string& port,
                    std::chrono::milliseconds limit) {
  auto state = std::make_shared<SurveyState>(std::move(master));
  state->settings.portName.Store(port);
  state->settings.interval.store(1);
  WorkerThread worker;
  // A whole search first, so that the worker's first pass reads every device as a listed one
  // instead of finding them a gap at a time.
  worker.Start([state, port] {
    std::vector<BusDevice> found;
    SensorSnapshot searched;
    bool portOpen = false;
    OpenPortAndSearch(*state->master, portOpen, port, found, searched, OpenMode::OpenAndSearch,
                      state->events);
    for (const BusDevice& device : found) state->settings.knownRoms.push_back(device.rom);
    MeasurementWorker(state->context);
  });

  BusSurvey survey;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!survey.measured && std::chrono::steady_clock::now() < deadline) {
    state->events.WaitUntil(deadline);
    // The search's messages come before the snapshot that follows them.
    state->events.TakeNotice(survey.notice);
    SensorSnapshot fetched = FetchSnapshot(state->shared);
    if (fetched.changes & SnapshotStatusChanged) survey.notice = fetched.status;
    if (fetched.changes & SnapshotRecordsChanged) survey.records = std::move(fetched.records);
    survey.measured = (fetched.changes & SnapshotStatsChanged) && fetched.stats.passes > 0;
    if (SearchEnded(survey.notice.kind)) break;
  }
  state->settings.stopRequested.store(1);
  if (!worker.WaitFor(limit)) worker.Detach();
  return survey;
}

std::string SurveyLine(const SensorRecord& record) {
  const SensorFacts& facts = record.facts;
  std::string reading = StatusText(facts);
  if (facts.state == SensorState::Ok) reading = ReadingText(CelsiusOf(facts));
  return RomText(record.rom) + '\t' + std::to_string(RomNumber(record.rom)) + '\t' +
         TypeText(record.rom, facts) + '\t' + ConnectionCellText(record) + '\t' + reading;
}

std::string SurveyText(const BusSurvey& survey) {
  if (survey.records.empty()) return NoticeText(survey.notice);
  const auto count = static_cast<int32_t>(survey.records.size());
  std::string text = "Найдено " + std::to_string(count) + " '1-Wire' " +
                     PluralForm(count, "устройство", "устройства", "устройств") + ":";
  for (const SensorRecord& record : survey.records) {
    const SensorFacts& facts = record.facts;
    text += "\n" + RomText(record.rom) + " — " +
            (facts.state == SensorState::Ok ? ReadingText(CelsiusOf(facts)) : StatusText(facts));
  }
  return text;
}
