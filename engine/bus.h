#pragma once
// One bus: its master, its worker thread, its options and the snapshot the worker hands
// over. The engine holds a list of them; nothing else keeps bus state.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/worker_thread.h"
#include "monitor/monitor.h"
#include "onewire/bus_master.h"

class Bus {
 public:
  // requests: the engine's settings for the first bus, or null for a bus with requests of
  // its own. The worker reads the shared settings and posts to events.
  Bus(uint8_t index, std::unique_ptr<BusMaster> master, Settings& settings, BusRequests* requests,
      MonitorEvents& events, Clock& clock);
  // Asks the worker to end and joins it.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  uint8_t index() const { return index_; }
  BusRequests& requests() { return *requests_; }
  SharedSnapshot& shared() { return shared_; }
  // Any thread; the worker takes them at its next wait or speed switch.
  void SetOptions(MasterOptions options) { master_->SetOptions(options); }
  MasterOptions Options() const { return master_->Options(); }
  MasterFeatures Features() const { return master_->Features(); }

  // Opens portName and measures knownRoms (set in requests before) on the worker's thread.
  void Start(const std::string& portName);
  void RequestStop();
  // True when the worker has ended within the limit (or never started).
  bool WaitFor(std::chrono::milliseconds limit) { return worker_.WaitFor(limit); }
  void Join() { worker_.Join(); }
  void Detach() { worker_.Detach(); }

 private:
  uint8_t index_;
  std::unique_ptr<BusMaster> master_;
  std::unique_ptr<BusRequests> ownRequests_;
  BusRequests* requests_;
  SharedSnapshot shared_;
  WorkerContext context_;
  WorkerThread worker_;  // last: ends before anything it uses goes
};
