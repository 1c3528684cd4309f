#pragma once
// The readings history and the store meet here: the worker's passes into the store minute
// by minute, the log read back for the store's one-time import, and the in-memory history
// filled from the store at start-up.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/history.h"
#include "monitor/history_feed.h"
#include "monitor/snapshot_listener.h"
#include "store/history_store.h"

// Each pass's true readings gathered into minutes; a finished minute goes to the store.
class StoreFeed : public SnapshotListener {
 public:
  explicit StoreFeed(WallClock now = WallClockMs) : now_(std::move(now)) {}

  // From now on the minutes go to store (null: nowhere).
  void UseStore(HistoryStore* store) { store_ = store; }
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;
  // The minute in progress too, at the end of the program.
  void Flush();

 private:
  WallClock now_;
  PassWatch passes_;
  MinuteCollector minutes_;
  HistoryStore* store_ = nullptr;
};

// Reads the readings log at path from its end, a stretch of maxBytes at a time. Only what a
// thermometer can give, calibrated or not, is taken (IsRecordedReading); the rest is counted
// in skipped.
ImportReader LogImportReader(std::string path, std::atomic<uint64_t>* skipped = nullptr,
                             size_t maxBytes = 1u << 20);

// Puts the store's minutes in front of each sensor's first minute in the history. Returns
// the number of minutes taken.
size_t FillHistoryFromStore(SensorHistory& history, const std::vector<StoredSeries>& series);
