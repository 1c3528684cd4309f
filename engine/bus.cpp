#include "engine/bus.h"

Bus::Bus(uint8_t index, std::unique_ptr<BusMaster> master, Settings& settings,
         BusRequests* requests, MonitorEvents& events, Clock& clock)
    : index_(index),
      master_(std::move(master)),
      ownRequests_(requests == nullptr ? std::make_unique<BusRequests>() : nullptr),
      requests_(requests != nullptr ? requests : ownRequests_.get()),
      context_{settings, shared_, events, clock, *master_, *requests_} {}

Bus::~Bus() {
  RequestStop();
  worker_.Join();
}

void Bus::Start(const std::string& portName) {
  requests_->portName.Store(portName);
  worker_.Start([this] { MeasurementWorker(context_); });
}

void Bus::RequestStop() {
  requests_->stopRequested.store(1);
}
