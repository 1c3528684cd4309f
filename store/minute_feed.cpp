#include "store/history_store.h"

void MinuteCollector::Add(const RomCode& rom, int64_t timeMs, float celsius) {
  const int64_t minute = timeMs / HistoryStore::MinuteMs * HistoryStore::MinuteMs;
  open_[{minute, rom}].Add(ToSixteenths(celsius));
}

std::vector<StoredRow> MinuteCollector::TakeFinished(int64_t nowMs) {
  const int64_t current = nowMs / HistoryStore::MinuteMs * HistoryStore::MinuteMs;
  std::vector<StoredRow> rows;
  for (auto it = open_.begin(); it != open_.end();) {
    if (nowMs != INT64_MIN && it->first.first == current) {
      ++it;
      continue;
    }
    rows.push_back({it->first.second, it->first.first, it->second});
    it = open_.erase(it);
  }
  return rows;
}
