#include "monitor/history_seed.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

// How long the destructor waits for a reading it gave up before it leaves it to itself: a
// read the kernel holds (a hung network disk) must not hold up the end of the program.
constexpr std::chrono::milliseconds StopWait{200};

}  // namespace

struct HistorySeed::State {
  std::mutex mutex;  // hands the result over, and is held while ready runs
  std::condition_variable ended;
  bool done = false;
  std::atomic<bool> cancelled{false};
  std::optional<SensorHistory> found;
  std::function<void()> ready;
};

HistorySeed::~HistorySeed() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(state_->mutex);
  state_->cancelled.store(true);
  const bool done = state_->ended.wait_for(lock, StopWait, [this] { return state_->done; });
  lock.unlock();
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void HistorySeed::Start(std::string path, int64_t nowMs, size_t maxBytes,
                        std::chrono::milliseconds limit, std::function<void()> ready) {
  state_ = std::make_shared<State>();
  state_->ready = std::move(ready);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  thread_ = std::thread([state = state_, path = std::move(path), nowMs, maxBytes, deadline] {
    const auto goOn = [&] {
      return !state->cancelled.load() && std::chrono::steady_clock::now() < deadline;
    };
    SensorHistory seeded;
    SeedHistoryFromLog(seeded, path, nowMs, maxBytes, goOn);
    const std::lock_guard lock(state->mutex);
    if (goOn()) {
      state->found = std::move(seeded);
      state->ready();
    }
    state->done = true;
    state->ended.notify_all();
  });
}

std::optional<SensorHistory> HistorySeed::Take() {
  if (!state_) return std::nullopt;
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->found, std::nullopt);
}
