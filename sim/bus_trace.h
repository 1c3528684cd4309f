#pragma once
// Decodes the traffic on the virtual bus the way a logic analyser with a 1-Wire decoder
// would: resets with presence, ROM commands with their ROM code, function commands and
// the data bytes that follow them. Works on the sampled level of every slot only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "onewire/onewire.h"

namespace sim {

class BusTrace {
 public:
  using Sink = std::function<void(const std::string&)>;

  // Decoding starts at the next reset: without a sink the bus is not decoded at all.
  void SetSink(Sink sink) {
    sink_ = std::move(sink);
    stage_ = Stage::Idle;
  }
  void OnReset(bool presence);
  void OnSlot(bool level);

 private:
  enum class Stage { Idle, RomCommand, SearchRom, RomCode, FunctionCommand, Data };

  void Emit(const std::string& line);
  bool ShiftIn(bool level);  // true once a whole byte is in byte_
  void DecodeRomCommand();
  void DecodeFunctionCommand();
  void OnSearchSlot(bool level);
  void OnDataSlot(bool level);
  void FlushData();

  Sink sink_;
  Stage stage_ = Stage::Idle;
  uint8_t byte_ = 0;
  int bits_ = 0;
  uint8_t romCommand_ = 0;
  uint8_t functionCommand_ = 0;
  RomCode rom_{};
  int romBit_ = 0;
  int searchStep_ = 0;
  bool searchBit_ = false;
  bool searchComplement_ = false;
  std::vector<uint8_t> data_;
  int64_t extraDataBytes_ = 0;  // beyond what the trace shows
};

}  // namespace sim
