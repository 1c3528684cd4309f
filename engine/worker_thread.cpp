#include "engine/worker_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

struct WorkerThread::Completion {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

WorkerThread::WorkerThread() : completion_(std::make_shared<Completion>()) {}

WorkerThread::~WorkerThread() {
  Join();
}

void WorkerThread::Start(std::function<void()> procedure) {
  thread_ = std::thread([completion = completion_, procedure = std::move(procedure)] {
    procedure();
    const std::lock_guard lock(completion->mutex);
    completion->done = true;
    completion->ended.notify_all();
  });
  // Named for top -H and for the tests that wait until the program is up.
  pthread_setname_np(thread_.native_handle(), "gradovik-worker");
}

bool WorkerThread::WaitFor(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(completion_->mutex);
  return completion_->ended.wait_for(lock, limit, [this] { return completion_->done; });
}

void WorkerThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::Detach() {
  if (thread_.joinable()) thread_.detach();
}
