#pragma once
// ROM codes as text, the way the program shows them: 28-000005C4B3A2-2F (family, serial
// from its most significant byte, CRC).
#include <optional>
#include <string>
#include <string_view>

#include "onewire/onewire.h"
#include "onewire/rom_text.h"

std::string SimRomText(const RomCode& rom);
