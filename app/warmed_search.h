#pragma once
// "Найти датчик…" in the window: the finder given every merged pass, timed by the engine's
// clock. Its progress and its end go to the callbacks, on the thread of the merge.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "monitor/snapshot_listener.h"
#include "monitor/warmed_sensor.h"
#include "onewire/clock.h"

class WarmedSensorSearch : public SnapshotListener {
 public:
  using Progress = std::function<void(const std::string& text)>;
  using Found = std::function<void(const RomCode& rom, float rise)>;
  WarmedSensorSearch(Clock& clock, Progress progress, Found found)
      : clock_(clock), progress_(std::move(progress)), found_(std::move(found)) {}

  // From the next pass on; a search under way begins again.
  void Start();
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;

 private:
  Clock& clock_;
  Progress progress_;
  Found found_;
  std::mutex mutex_;
  bool asked_ = false;
  std::optional<WarmedSensorFinder> finder_;
  uint32_t lastMs_ = 0;
  int64_t elapsedMs_ = 0;  // the clock's steps added up, so that its wrap does not matter
};
