// The worker's thread and its wait limited in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/worker_thread.h"

namespace {

TEST(WorkerThread, WaitEndsWhenTheProcedureReturns) {
  WorkerThread worker;
  EXPECT_TRUE(worker.WaitFor(std::chrono::milliseconds(0))) << "never started";
  std::atomic<bool> ran{false};
  worker.Start([&] { ran = true; });
  EXPECT_TRUE(worker.WaitFor(std::chrono::seconds(10)));
  worker.Join();
  EXPECT_TRUE(ran);
}

TEST(WorkerThread, StuckProcedureIsLeftRunningAfterTheLimit) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    WorkerThread worker;
    worker.Start([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    });
    EXPECT_FALSE(worker.WaitFor(std::chrono::milliseconds(50)));
    worker.Detach();
  }
  // The thread outlives its handle and still reports its end safely.
  release = true;
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
