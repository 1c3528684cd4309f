#pragma once
// The link's exchanges as they were before the link batched them, kept as the reference that
// tests and benchmarks compare the link against: one write and one echo wait per step. Both
// put the same slots on the wire in the same order and give the same results and errors.
#include <cstdint>

#include "onewire/link_internal.h"

namespace testsupport {

enum class Exchanges { Link, Plain };

// Match ROM, then Read Scratchpad, each with its own writes.
int32_t PlainMatchReadScratchpad(const uint8_t* rom, uint8_t* buffer, int32_t selector);
// A search pass of three round trips a bit: each read slot and each direction slot alone.
int32_t PlainSearchStep(uint8_t* romOut, OwSearchState& state, int32_t handle, uint8_t command);
// OwSearchNext in the plain exchanges, on the calling thread's search state.
int32_t PlainSearchNext(uint8_t* rom, int32_t selector);

// The link's operation or its plain reference.
int32_t MatchReadScratchpadIn(Exchanges exchanges, const uint8_t* rom, uint8_t* buffer,
                              int32_t selector);
int32_t SearchNextIn(Exchanges exchanges, uint8_t* rom, int32_t selector);
const char* ExchangesName(Exchanges exchanges);

}  // namespace testsupport
