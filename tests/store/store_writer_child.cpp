// Writes minutes of 100 sensors into the store at argv[1] in a loop, from the minute at
// argv[2] (ms) on, and prints each minute's number once it is committed: the parent kills it
// at any moment.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/history_store.h"
#include "tests/store/store_fixture.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int64_t first = std::strtoll(argv[2], nullptr, 10);
  HistoryStore store({argv[1], {}, [first] { return first; }});
  for (int64_t i = 0;; ++i) {
    store.SubmitMinute(storetest::MinuteOfAll(first + i * HistoryStore::MinuteMs));
    if (!store.WaitIdle(10000) || store.WriteFailures() != 0) return 1;
    std::printf("%lld\n", static_cast<long long>(i));
    std::fflush(stdout);
  }
}
