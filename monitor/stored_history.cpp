#include "monitor/stored_history.h"

#include "log/log_tail.h"
#include "monitor/reading_rule.h"

void StoreFeed::OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) {
  if (!passes_.NewPass(stats)) return;
  const int64_t now = now_();
  for (const SensorRecord& record : sensors) {
    if (record.reading.valid) minutes_.Add(record.rom, now, record.reading.celsius);
  }
  std::vector<StoredRow> finished = minutes_.TakeFinished(now);
  if (store_ != nullptr && !finished.empty()) store_->SubmitMinute(std::move(finished));
}

void StoreFeed::Flush() {
  std::vector<StoredRow> rows = minutes_.TakeAll();
  if (store_ != nullptr && !rows.empty()) store_->SubmitMinute(std::move(rows));
}

ImportReader LogImportReader(std::string path, std::atomic<uint64_t>* skipped, size_t maxBytes) {
  return
      [path = std::move(path), skipped, maxBytes](int64_t end, std::vector<ImportedReading>& out) {
        return ReadLogBefore(path, end, maxBytes, [&](const LoggedReading& reading) {
          if (IsRecordedReading(reading.rom[0], reading.celsius)) {
            out.push_back({reading.rom, reading.timeMs, ToSixteenths(reading.celsius)});
          } else if (skipped != nullptr) {
            skipped->fetch_add(1, std::memory_order_relaxed);
          }
        });
      };
}

size_t FillHistoryFromStore(SensorHistory& history, const std::vector<StoredSeries>& series) {
  size_t taken = 0;
  for (const StoredSeries& one : series) {
    for (auto point = one.points.rbegin(); point != one.points.rend(); ++point) {
      const ReadingTally& tally = point->tally;
      history.AddOlderMinute(one.rom, point->startMs, tally.min / 16.0f, tally.max / 16.0f,
                             static_cast<float>(tally.sum / 16.0), tally.count);
      ++taken;
    }
  }
  return taken;
}
