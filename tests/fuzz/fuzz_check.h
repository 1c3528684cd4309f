#pragma once
// An invariant of a fuzz target: when it does not hold, the input is a finding. abort()
// makes libFuzzer keep the input as a crash file and print the stack. Variadic, so that
// a condition may hold braces with commas.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(...)                                                                        \
  do {                                                                                         \
    if (!(__VA_ARGS__)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #__VA_ARGS__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
