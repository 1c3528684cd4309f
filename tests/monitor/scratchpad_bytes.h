#pragma once
// Nine scratchpad bytes for the tests, their CRC byte from the virtual bus's own CRC-8, not
// the link's.
#include <algorithm>
#include <array>
#include <cstdint>

#include "sim/virtual_bus.h"

using Pad = std::array<uint8_t, 9>;

// Bytes 0 to 7 with a correct CRC-8 in byte 8.
inline Pad WithCrc(std::array<uint8_t, 8> body) {
  Pad pad{};
  std::copy(body.begin(), body.end(), pad.begin());
  pad[8] = SimCrc8(pad.data(), 8);
  return pad;
}
