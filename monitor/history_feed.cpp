#include "monitor/history_feed.h"

#include <chrono>

void HistoryFeed::OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) {
  if (!passes_.NewPass(stats)) return;
  const int64_t now = now_();
  for (const SensorRecord& record : sensors) {
    if (record.reading.valid) {
      history_.AddReading(record.rom, now, record.reading.celsius);
    } else {
      history_.AddGap(record.rom, now);
    }
  }
  history_.Trim(now);
  if (changed_) changed_();
}
