#pragma once
// ROM codes read back from the text the program shows them as: 28-000005C4B3A2-2F
// (family, serial from its most significant byte, CRC).
#include <optional>
#include <string_view>

#include "onewire/onewire.h"

// Accepts the 18-character text or the same 16 hex digits without the hyphens.
std::optional<RomCode> ParseRomText(std::string_view text);
