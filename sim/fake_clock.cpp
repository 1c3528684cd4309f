#include <atomic>

#include "sim/virtual_bus.h"

struct FakeClock::State {
  explicit State(uint32_t advance) : autoAdvanceMs(advance) {}
  const uint32_t autoAdvanceMs;
  std::atomic<uint32_t> now{0};
  std::atomic<uint64_t> slept{0};
  std::atomic<int32_t> sleeps{0};
};

FakeClock::FakeClock(uint32_t autoAdvanceMs) : state_(std::make_shared<State>(autoAdvanceMs)) {}

uint32_t FakeClock::NowMs() {
  return state_->now.fetch_add(state_->autoAdvanceMs);
}

void FakeClock::SleepMs(int32_t ms) {
  state_->sleeps.fetch_add(1);
  if (ms <= 0) return;
  state_->now.fetch_add(static_cast<uint32_t>(ms));
  state_->slept.fetch_add(static_cast<uint64_t>(ms));
}

uint32_t FakeClock::now() const {
  return state_->now.load();
}
uint64_t FakeClock::totalSleptMs() const {
  return state_->slept.load();
}
int32_t FakeClock::sleepCalls() const {
  return state_->sleeps.load();
}
