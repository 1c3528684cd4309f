#pragma once
// The link's exchanges for one test run. ctest runs the link, search and worker tests as
// they are, in the link's batched exchanges, and once more in the plain ones as the
// environment of their ".plain" twins asks (gradovik_discover_tests_both_exchanges).
#include <cstdlib>
#include <string>

#include "onewire/link_internal.h"

inline void UseTestRunExchanges() {
  const char* chosen = std::getenv("GRADOVIK_TEST_EXCHANGES");
  OwUseExchanges(chosen != nullptr && std::string(chosen) == "plain" ? OwExchanges::Plain
                                                                     : OwExchanges::Batched);
}
