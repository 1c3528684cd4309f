#pragma once
// The measurement worker's thread, with a wait limited in time: a worker stuck in a bus
// exchange must not hold up the end of the program.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

class WorkerThread {
 public:
  WorkerThread();
  // Joins a thread that was neither joined nor detached.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void Start(std::function<void()> procedure);
  // True when the procedure has returned (or was never started) within the limit.
  bool WaitFor(std::chrono::milliseconds limit);
  void Join();
  // Leaves a thread that still runs to the process end.
  void Detach();

 private:
  struct Completion;
  std::shared_ptr<Completion> completion_;  // shared with the thread, which may outlive us
  std::thread thread_;
};
