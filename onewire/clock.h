#pragma once
#include <cstdint>

// Time as the link and the measurement worker see it. The real clock is the steady
// system clock; tests swap in a virtual one so that waits cost no wall time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Millisecond counter; only differences matter, it may wrap.
  virtual uint32_t NowMs() = 0;
  virtual void SleepMs(int32_t ms) = 0;
};

// The process's steady clock (std::chrono::steady_clock, std::this_thread::sleep_for).
Clock& SystemClock();

// The one wall clock of the program: milliseconds since 1970, UTC (std::chrono::system_clock),
// for what carries a date (the history, the store, the channels' messages).
int64_t WallClockMs();
