#pragma once
// The history's start from the log, on a thread of its own: a log on a slow disk, a huge one
// or one that is no regular file never holds up the thread that starts the program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "monitor/history.h"

class HistorySeed {
 public:
  HistorySeed() = default;
  // Gives the reading up; ready is never called after this returns.
  ~HistorySeed();
  HistorySeed(const HistorySeed&) = delete;
  HistorySeed& operator=(const HistorySeed&) = delete;

  // Reads the log's tail as SeedHistoryFromLog does, once, and calls ready on the reading
  // thread when Take has what it found (a file that cannot be read gives an empty history).
  // A reading that takes longer than limit is given up: ready is not called then.
  void Start(std::string path, int64_t nowMs, size_t maxBytes, std::chrono::milliseconds limit,
             std::function<void()> ready);
  // What the reading found, once it is ready; nothing before, once taken, or when given up.
  std::optional<SensorHistory> Take();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive us
  std::thread thread_;
};
