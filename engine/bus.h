#pragma once
// One bus: its master, its worker thread, its options and the snapshot the worker hands
// over. The engine holds a list of them; nothing else keeps bus state.
//
// What the worker uses is owned with its thread: a worker stuck in a bus exchange past the
// stop's bound is let go with everything it uses, and its notices to the engine are cut off
// first, so the engine may go while it still runs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/worker_thread.h"
#include "monitor/monitor.h"
#include "onewire/bus_master.h"
#include "settings/bus_settings.h"

// The shutdown's wait for a worker before it is let go to the process end.
inline constexpr std::chrono::milliseconds WorkerStopLimit{400};

class Bus {
 public:
  // requests: null for a bus with requests of its own, else the shared settings themselves
  // (the first bus's: the settings file's port and sensors). The worker reads the shared
  // settings and posts to events until it is let go.
  Bus(uint8_t index, std::unique_ptr<BusMaster> master, std::shared_ptr<Settings> settings,
      bool settingsRequests, MonitorEvents& events, Clock& clock);
  // Asks the worker to end, and joins it when it does within the stop's bound; else lets it
  // go (Abandon).
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The number its sensors carry: no two buses of an engine have the same at once.
  uint8_t index() const { return index_; }
  // What the settings file says of it; none for a bus the settings do not manage.
  const std::optional<BusSetting>& setting() const { return setting_; }
  void SetSetting(BusSetting setting) { setting_ = std::move(setting); }
  bool started() const { return started_; }
  BusRequests& requests();
  SharedSnapshot& shared();
  // Any thread; the worker takes them at its next wait or speed switch.
  void SetOptions(MasterOptions options);
  MasterOptions Options() const;
  MasterFeatures Features() const;

  // Opens portName and measures knownRoms (set in requests before) on the worker's thread.
  void Start(const std::string& portName);
  void RequestStop();
  // True when the worker has ended within the limit (or never started).
  bool WaitFor(std::chrono::milliseconds limit) { return worker_.WaitFor(limit); }
  void Join() { worker_.Join(); }
  // Lets a worker that does not end go: its notices stop reaching the engine, and it keeps
  // what it uses until it returns.
  void Abandon();
  // Expires once the worker's thread and this bus have both let go of what the worker uses.
  std::weak_ptr<const void> WorkerShare() const { return share_; }

 private:
  struct Share;

  uint8_t index_;
  std::optional<BusSetting> setting_;
  bool started_ = false;
  std::shared_ptr<Share> share_;
  WorkerThread worker_;
};
