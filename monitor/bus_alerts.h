#pragma once
// The episodes of the bus as a whole, beside those of each sensor: the bus failing pass after
// pass ("bus down"), and no new true reading of any sensor for a while, also while no pass
// comes at all (a worker stuck in an exchange), which only a timer can see.
#include <cstdint>
#include <vector>

#include "monitor/alerts.h"
#include "monitor/snapshot_listener.h"

class BusAlerts {
 public:
  // staleAfterMs 0: no stale episode.
  BusAlerts(Clock& clock, uint32_t staleAfterMs);

  // With every merged snapshot, on the thread that merges; the notices due now.
  // One bus: its figures are the sum.
  std::vector<AlertNotice> OnSnapshot(const SensorList& sensors, const BusStats& stats);
  // Each bus goes down and comes back on its own, named where there are several.
  std::vector<AlertNotice> OnSnapshot(const SensorList& sensors, const BusStats& sum,
                                      const EachBusStats& each);
  // Now and then on the same thread, for the readings that do not come.
  std::vector<AlertNotice> OnTick();

 private:
  // One bus's passes and its down episode.
  struct BusPasses {
    uint8_t number = 0;
    PassWatch passes;
    uint64_t measuredPasses = 0;
    int failedInRow = 0;
    bool down = false;
    uint32_t downSinceMs = 0;
  };

  BusPasses& BusNumbered(uint8_t number);
  void CheckDown(BusPasses& bus, const BusStats& stats, int32_t shown, uint32_t now,
                 std::vector<AlertNotice>& notices);
  void CheckStale(uint32_t now, std::vector<AlertNotice>& notices);

  Clock& clock_;
  uint32_t staleAfterMs_;
  PassWatch passes_;  // of the sum, for the readings of any bus
  uint64_t measuredPasses_ = 0;
  std::vector<BusPasses> buses_;
  uint32_t lastReadingMs_ = 0;  // the start, until the first true reading
  bool everRead_ = false;
  bool stale_ = false;
};
