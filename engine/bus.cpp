#include "engine/bus.h"

#include <mutex>

namespace {

// The worker's notices to the engine, until they are cut off. A notice in progress holds
// the cut-off back; each is short (a posted event, a heartbeat).
class NoticeRelay : public MonitorEvents {
 public:
  NoticeRelay(MonitorEvents& target, uint8_t bus) : target_(&target), bus_(bus) {}
  void CutOff() {
    const std::lock_guard lock(mutex_);
    target_ = nullptr;
  }
  void PostSnapshotReady() override {
    const std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->PostSnapshotReady();
  }
  void ShowSearchStatus(const BusNotice& notice) override {
    const std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->ShowBusSearchStatus(bus_, notice);
  }
  void WorkerAlive() override {
    const std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->WorkerAlive();
  }
  // With the bus the record is on: the worker's records do not know it.
  void SensorRead(const SensorRecord& record) override {
    SensorRecord onBus = record;
    onBus.bus = bus_;
    const std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->SensorRead(onBus);
  }

 private:
  std::mutex mutex_;
  MonitorEvents* target_;
  uint8_t bus_;  // the number its bus's sensors carry
};

}  // namespace

struct Bus::Share {
  Share(std::unique_ptr<BusMaster> busMaster, std::shared_ptr<Settings> sharedSettings,
        bool settingsRequests, MonitorEvents& events, Clock& clock, uint8_t number)
      : master(std::move(busMaster)),
        settings(std::move(sharedSettings)),
        ownRequests(settingsRequests ? nullptr : std::make_unique<BusRequests>()),
        relay(events, number),
        context{*settings, shared,  relay,
                clock,     *master, settingsRequests ? *settings : *ownRequests} {}

  std::unique_ptr<BusMaster> master;
  std::shared_ptr<Settings> settings;
  std::unique_ptr<BusRequests> ownRequests;
  SharedSnapshot shared;
  NoticeRelay relay;
  WorkerContext context;
};

Bus::Bus(uint8_t index, std::unique_ptr<BusMaster> master, std::shared_ptr<Settings> settings,
         bool settingsRequests, MonitorEvents& events, Clock& clock)
    : index_(index),
      share_(std::make_shared<Share>(std::move(master), std::move(settings), settingsRequests,
                                     events, clock, index)) {}

Bus::~Bus() {
  RequestStop();
  if (WaitFor(WorkerStopLimit)) {
    Join();
  } else {
    Abandon();
  }
}

BusRequests& Bus::requests() {
  return share_->context.requests;
}

SharedSnapshot& Bus::shared() {
  return share_->shared;
}

void Bus::SetOptions(MasterOptions options) {
  share_->master->SetOptions(options);
}

MasterOptions Bus::Options() const {
  return share_->master->Options();
}

MasterFeatures Bus::Features() const {
  return share_->master->Features();
}

void Bus::Start(const std::string& portName) {
  requests().portName.Store(portName);
  started_ = true;
  worker_.Start([share = share_] { MeasurementWorker(share->context); });
}

void Bus::RequestStop() {
  requests().stopRequested.store(1);
}

void Bus::Abandon() {
  share_->relay.CutOff();
  worker_.Detach();
}
