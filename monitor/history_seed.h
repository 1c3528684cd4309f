#pragma once
// The history's start from the log, on a thread of its own: a log on a slow disk, a huge one
// or one that is no regular file never holds up the thread that starts the program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "monitor/history.h"

class HistorySeed {
 public:
  using Ready = std::function<void(SensorHistory&&)>;

  HistorySeed() = default;
  // Gives the reading up; ready is never called after this returns.
  ~HistorySeed();
  HistorySeed(const HistorySeed&) = delete;
  HistorySeed& operator=(const HistorySeed&) = delete;

  // Reads the log's tail as SeedHistoryFromLog does and hands what it found to ready, on the
  // reading thread (a file that cannot be read gives an empty history). A reading that takes
  // longer than limit is given up: ready is not called then.
  void Start(std::string path, int64_t nowMs, size_t maxBytes, std::chrono::milliseconds limit,
             Ready ready);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive us
  std::thread thread_;
};
