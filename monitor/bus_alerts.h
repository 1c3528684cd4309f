#pragma once
// The episodes of the bus as a whole, beside those of each sensor: the bus failing pass after
// pass ("bus down"), and no new true reading of any sensor for a while, also while no pass
// comes at all (a worker stuck in an exchange), which only a timer can see.
#include <cstdint>
#include <vector>

#include "monitor/alerts.h"

class BusAlerts {
 public:
  // staleAfterMs 0: no stale episode.
  BusAlerts(Clock& clock, uint32_t staleAfterMs);

  // With every merged snapshot, on the thread that merges; the notices due now.
  std::vector<AlertNotice> OnSnapshot(const SensorList& sensors, const BusStats& stats);
  // Now and then on the same thread, for the readings that do not come.
  std::vector<AlertNotice> OnTick();

 private:
  void CheckStale(uint32_t now, std::vector<AlertNotice>& notices);

  Clock& clock_;
  uint32_t staleAfterMs_;
  PassWatch passes_;
  uint64_t measuredPasses_ = 0;
  int failedInRow_ = 0;
  bool down_ = false;
  uint32_t downSinceMs_ = 0;
  uint32_t lastReadingMs_ = 0;  // the start, until the first true reading
  bool everRead_ = false;
  bool stale_ = false;
};
