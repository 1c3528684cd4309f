#pragma once
// Which thread an object's side of a hand-over belongs to: the first that uses it. Checked
// in the sanitizer builds only (GRADOVIK_THREAD_CHECKS), where a use from another thread
// names the place and aborts; in the other builds the check is empty.
#ifdef GRADOVIK_THREAD_CHECKS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

class ThreadOwner {
 public:
#ifdef GRADOVIK_THREAD_CHECKS
  void Check(const char* where) const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner{};
    if (owner_.compare_exchange_strong(owner, self) || owner == self) return;
    std::fprintf(stderr, "%s: used on a thread that is not its owner's\n", where);
    std::abort();
  }

 private:
  mutable std::atomic<std::thread::id> owner_{};
#else
  void Check(const char*) const {}
#endif
};
