#pragma once
// A minimal bus master for the tests, written from the 1-Wire rules and independent of
// the link in onewire/: it drives any byte exchange (the in-process bus or a pty).
#include <cstdint>
#include <functional>
#include <vector>

#include "onewire/onewire.h"

class TestMaster {
 public:
  // Sends the bytes at the line speed and returns what came back.
  using Exchange = std::function<std::vector<uint8_t>(int32_t baud, const std::vector<uint8_t>&)>;

  explicit TestMaster(Exchange exchange) : exchange_(std::move(exchange)) {}

  // The reset byte's echo; 0xF0 means no presence, -1 no echo at all.
  int Reset() {
    const auto echo = exchange_(9600, {0xF0});
    return echo.size() == 1 ? echo[0] : -1;
  }
  std::vector<uint8_t> Slots(const std::vector<uint8_t>& slots) { return exchange_(115200, slots); }
  bool ReadBit() { return Slots({0xFF}) == std::vector<uint8_t>{0xFF}; }
  // A read slot: 1, 0, or -1 when no single echo byte came back.
  int ReadSlot() {
    const auto echo = Slots({0xFF});
    return echo.size() != 1 ? -1 : echo[0] == 0xFF;
  }
  void WriteBit(bool bit) { Slots({static_cast<uint8_t>(bit ? 0xFF : 0x00)}); }

  void WriteBytes(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> slots;
    for (uint8_t byte : bytes) {
      for (int bit = 0; bit < 8; ++bit) slots.push_back((byte >> bit) & 1 ? 0xFF : 0x00);
    }
    Slots(slots);
  }
  std::vector<uint8_t> ReadBytes(size_t count) {
    const auto echo = Slots(std::vector<uint8_t>(count * 8, 0xFF));
    std::vector<uint8_t> bytes(count, 0);
    for (size_t i = 0; i < echo.size() && i < count * 8; ++i) {
      if (echo[i] == 0xFF) bytes[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    return bytes;
  }

  // Reset, Match ROM; true when some device answered the reset.
  bool Select(const RomCode& rom) {
    if (Reset() == 0xF0) return false;
    WriteBytes({0x55});
    WriteBytes(std::vector<uint8_t>(rom.begin(), rom.end()));
    return true;
  }
  bool SkipRom() {
    if (Reset() == 0xF0) return false;
    WriteBytes({0xCC});
    return true;
  }
  std::vector<uint8_t> ReadScratchpad(const RomCode& rom) {
    Select(rom);
    WriteBytes({0xBE});
    return ReadBytes(9);
  }

  // The whole ROM search; stops at a pass that finds nobody or loses an echo.
  std::vector<RomCode> SearchAll(uint8_t command = 0xF0) {
    std::vector<RomCode> found;
    RomCode path{};
    int lastDiscrepancy = 0;
    do {
      if (Reset() == 0xF0) break;
      WriteBytes({command});
      int lastZero = 0;
      for (int position = 1; position <= 64; ++position) {
        const int bit = ReadSlot();
        const int complement = ReadSlot();
        if (bit < 0 || complement < 0 || (bit && complement)) return found;
        bool direction = bit == 1;
        if (!bit && !complement) {
          direction =
              position < lastDiscrepancy ? PathBit(path, position) : position == lastDiscrepancy;
          if (!direction) lastZero = position;
        }
        SetPathBit(path, position, direction);
        WriteBit(direction);
      }
      found.push_back(path);
      lastDiscrepancy = lastZero;
    } while (lastDiscrepancy != 0);
    return found;
  }

 private:
  static bool PathBit(const RomCode& rom, int position) {
    return (rom[(position - 1) / 8] >> ((position - 1) % 8)) & 1;
  }
  static void SetPathBit(RomCode& rom, int position, bool value) {
    const auto mask = static_cast<uint8_t>(1 << ((position - 1) % 8));
    rom[(position - 1) / 8] =
        value ? rom[(position - 1) / 8] | mask : rom[(position - 1) / 8] & ~mask;
  }

  Exchange exchange_;
};
