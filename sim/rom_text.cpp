#include "sim/rom_text.h"

#include <cstdio>

std::string SimRomText(const RomCode& rom) {
  char text[19];
  std::snprintf(text, sizeof text, "%02X-%02X%02X%02X%02X%02X%02X-%02X", rom[0], rom[6], rom[5],
                rom[4], rom[3], rom[2], rom[1], rom[7]);
  return text;
}
