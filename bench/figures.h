#pragma once
// Pieces the benchmarks share: a clock's reading in seconds and a percentile of figures.
#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

inline double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// fraction 0.5: the median; 1: the largest.
inline double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace bench
