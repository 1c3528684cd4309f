#pragma once
// Readings and queries shared by the store's tests and its writer child.
#include <chrono>
#include <future>
#include <ostream>
#include <vector>

#include "store/history_store.h"

// Failures name the figures.
inline void PrintTo(const ReadingTally& t, std::ostream* out) {
  *out << "{n " << t.count << " min " << t.min << " max " << t.max << " sum " << t.sum << "}";
}

namespace storetest {

inline constexpr int Sensors = 100;

inline RomCode SensorRom(int i) {
  return {0x28, static_cast<uint8_t>(i),     0x5A, 0x01, 0x00, 0x00,
          0x80, static_cast<uint8_t>(i * 13)};
}

// A tally of the readings first, first + step, ... (count of them), in 1/16 °C.
inline ReadingTally Tally(int32_t first, int32_t step, uint32_t count) {
  ReadingTally tally;
  for (uint32_t i = 0; i < count; ++i) tally.Add(first + step * static_cast<int32_t>(i));
  return tally;
}

// Every sensor's minute at minuteMs, each of its own.
inline std::vector<StoredRow> MinuteOfAll(int64_t minuteMs) {
  std::vector<StoredRow> rows;
  for (int i = 0; i < Sensors; ++i) {
    const auto base = static_cast<int32_t>((minuteMs / HistoryStore::MinuteMs + i) % 2000) - 880;
    rows.push_back({SensorRom(i), minuteMs, Tally(base, 1, 60)});
  }
  return rows;
}

// The query's answer; empty after 10 s without one.
inline std::vector<StoredSeries> Query(HistoryStore& store, int64_t fromMs, int64_t toMs,
                                       int64_t binMs) {
  auto answer = std::make_shared<std::promise<std::vector<StoredSeries>>>();
  std::future<std::vector<StoredSeries>> result = answer->get_future();
  if (!store.QuerySeries(fromMs, toMs, binMs,
                         [answer](std::vector<StoredSeries> series) { answer->set_value(series); }))
    return {};
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  return result.get();
}

}  // namespace storetest
