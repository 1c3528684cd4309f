#include "sim/bus_trace.h"

#include <cstdio>

#include "sim/rom_text.h"

namespace sim {
namespace {

constexpr size_t ShownDataBytes = 32;
constexpr size_t ScratchpadBytes = 9;

std::string Hex(uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

const char* RomCommandName(uint8_t command) {
  switch (command) {
    case 0xF0:
      return "Search ROM";
    case 0xEC:
      return "Alarm Search";
    case 0x55:
      return "Match ROM";
    case 0xCC:
      return "Skip ROM";
    case 0x33:
      return "Read ROM";
    default:
      return nullptr;
  }
}

const char* FunctionName(uint8_t command) {
  switch (command) {
    case 0x44:
      return "Convert T";
    case 0xBE:
      return "Read Scratchpad";
    case 0x4E:
      return "Write Scratchpad";
    case 0x48:
      return "Copy Scratchpad";
    case 0xB8:
      return "Recall E2";
    case 0xB4:
      return "Read Power Supply";
    default:
      return nullptr;
  }
}

}  // namespace

void BusTrace::Emit(const std::string& line) {
  sink_(line);
}

void BusTrace::OnReset(bool presence) {
  if (!sink_) return;
  FlushData();
  Emit(presence ? "reset: presence" : "reset: no presence");
  stage_ = presence ? Stage::RomCommand : Stage::Idle;
  bits_ = 0;
}

bool BusTrace::ShiftIn(bool level) {
  byte_ = static_cast<uint8_t>((byte_ >> 1) | (level ? 0x80 : 0));
  if (++bits_ < 8) return false;
  bits_ = 0;
  return true;
}

void BusTrace::OnSlot(bool level) {
  if (!sink_) return;
  switch (stage_) {
    case Stage::RomCommand:
      if (ShiftIn(level)) DecodeRomCommand();
      break;
    case Stage::SearchRom:
      OnSearchSlot(level);
      break;
    case Stage::RomCode:
      if (level) rom_[romBit_ / 8] |= static_cast<uint8_t>(1 << (romBit_ % 8));
      if (++romBit_ == 64) {
        Emit(std::string(RomCommandName(romCommand_)) + " " + SimRomText(rom_));
        stage_ = Stage::FunctionCommand;
      }
      break;
    case Stage::FunctionCommand:
      if (ShiftIn(level)) DecodeFunctionCommand();
      break;
    case Stage::Data:
      OnDataSlot(level);
      break;
    case Stage::Idle:
      break;
  }
}

void BusTrace::DecodeRomCommand() {
  romCommand_ = byte_;
  rom_ = {};
  romBit_ = 0;
  searchStep_ = 0;
  const char* name = RomCommandName(byte_);
  if (name == nullptr) {
    Emit("ROM command " + Hex(byte_) + " (unknown)");
    stage_ = Stage::Idle;
  } else if (byte_ == 0xCC) {
    Emit(name);
    stage_ = Stage::FunctionCommand;
  } else {
    stage_ = (byte_ == 0xF0 || byte_ == 0xEC) ? Stage::SearchRom : Stage::RomCode;
  }
}

void BusTrace::OnSearchSlot(bool level) {
  if (searchStep_ == 0) {
    searchBit_ = level;
  } else if (searchStep_ == 1) {
    searchComplement_ = level;
    if (searchBit_ && searchComplement_) {
      Emit(std::string(RomCommandName(romCommand_)) + ": no device at bit " +
           std::to_string(romBit_ + 1));
      stage_ = Stage::Idle;
      return;
    }
  } else {
    if (level) rom_[romBit_ / 8] |= static_cast<uint8_t>(1 << (romBit_ % 8));
    if (++romBit_ == 64) {
      Emit(std::string(RomCommandName(romCommand_)) + " found " + SimRomText(rom_));
      stage_ = Stage::FunctionCommand;
    }
  }
  searchStep_ = (searchStep_ + 1) % 3;
}

void BusTrace::DecodeFunctionCommand() {
  functionCommand_ = byte_;
  const char* name = FunctionName(byte_);
  Emit(name != nullptr ? std::string(name) : "function command " + Hex(byte_) + " (unknown)");
  data_.clear();
  extraDataBytes_ = 0;
  stage_ = Stage::Data;
}

void BusTrace::OnDataSlot(bool level) {
  if (functionCommand_ == 0xB4) {
    Emit(level ? "  power: external" : "  power: parasite");
    stage_ = Stage::Idle;
    return;
  }
  if (!ShiftIn(level)) return;
  if (data_.size() < ShownDataBytes) {
    data_.push_back(byte_);
  } else {
    ++extraDataBytes_;
  }
  if (functionCommand_ == 0xBE && data_.size() == ScratchpadBytes) FlushData();
}

void BusTrace::FlushData() {
  if (stage_ != Stage::Data || (data_.empty() && bits_ == 0)) return;
  std::string line = functionCommand_ == 0xBE ? "  scratchpad:" : "  data:";
  for (uint8_t value : data_) line += " " + Hex(value);
  if (extraDataBytes_ > 0) line += " (+" + std::to_string(extraDataBytes_) + " bytes)";
  if (bits_ > 0) line += " (+" + std::to_string(bits_) + " bits)";
  Emit(line);
  data_.clear();
  extraDataBytes_ = 0;
  bits_ = 0;
  if (functionCommand_ == 0xBE) stage_ = Stage::Idle;
}

}  // namespace sim
