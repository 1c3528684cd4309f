#pragma once
// The worker's true readings, pass by pass, into the readings history.
#include <cstdint>
#include <functional>

#include "monitor/history.h"
#include "monitor/snapshot_listener.h"
#include "onewire/clock.h"

// Milliseconds since the epoch, as the history keeps its times.
using WallClock = std::function<int64_t()>;

class HistoryFeed : public SnapshotListener {
 public:
  // changed runs after each pass has been taken in (the charts redraw then).
  HistoryFeed(SensorHistory& history, std::function<void()> changed, WallClock now = WallClockMs)
      : history_(history), changed_(std::move(changed)), now_(std::move(now)) {}

  // A pass, failed or not, adds each sensor's true reading or a gap; a search alone reads
  // nothing and adds nothing.
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;

 private:
  SensorHistory& history_;
  std::function<void()> changed_;
  WallClock now_;
  PassWatch passes_;
};
