#pragma once
// ROM codes as text, the way the program shows them: 28-000005C4B3A2-2F (family, serial
// from its most significant byte, CRC).
#include <optional>
#include <string>
#include <string_view>

#include "onewire/onewire.h"

std::string SimRomText(const RomCode& rom);
// Accepts the 18-character text or the same 16 hex digits without the hyphens.
std::optional<RomCode> ParseRomText(std::string_view text);
