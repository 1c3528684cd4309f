#include "store/stats_block.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Limits far beyond any thermometer, so that no stored number can overflow the sums.
constexpr uint64_t MaxCount = 1u << 30;
constexpr int64_t MaxMagnitude = 1 << 24;

void PutNumber(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

bool TakeNumber(std::string_view& in, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

uint64_t ZigZag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}
int64_t UnZigZag(uint64_t value) {
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

StatsBlock::iterator SlotPosition(StatsBlock& block, int slot) {
  return std::lower_bound(block.begin(), block.end(), slot,
                          [](const SlotTally& entry, int wanted) { return entry.slot < wanted; });
}

}  // namespace

void ReadingTally::Add(int32_t sixteenths) {
  min = count == 0 ? sixteenths : std::min(min, sixteenths);
  max = count == 0 ? sixteenths : std::max(max, sixteenths);
  sum += sixteenths;
  ++count;
}

void ReadingTally::Add(const ReadingTally& other) {
  if (other.count == 0) return;
  min = count == 0 ? other.min : std::min(min, other.min);
  max = count == 0 ? other.max : std::max(max, other.max);
  sum += other.sum;
  count += other.count;
}

int32_t ToSixteenths(float celsius) {
  const float clamped = std::clamp(celsius, -1.0e6f, 1.0e6f);  // NaN stays NaN: 0 below
  return clamped == clamped ? static_cast<int32_t>(std::lround(clamped * 16.0f)) : 0;
}

std::string EncodeBlock(const StatsBlock& block) {
  std::string out;
  out.reserve(block.size() * 8);
  for (const SlotTally& entry : block) {
    const ReadingTally& t = entry.tally;
    PutNumber(out, static_cast<uint64_t>(entry.slot));
    PutNumber(out, t.count);
    PutNumber(out, ZigZag(t.min));
    PutNumber(out, static_cast<uint64_t>(static_cast<int64_t>(t.max) - t.min));
    PutNumber(out, static_cast<uint64_t>(t.sum - static_cast<int64_t>(t.count) * t.min));
  }
  return out;
}

bool DecodeBlock(std::string_view bytes, int slots, StatsBlock& block) {
  block.clear();
  int previous = -1;
  while (!bytes.empty()) {
    uint64_t slot, count, min, range, extra;
    if (!TakeNumber(bytes, slot) || !TakeNumber(bytes, count) || !TakeNumber(bytes, min) ||
        !TakeNumber(bytes, range) || !TakeNumber(bytes, extra)) {
      break;
    }
    const int64_t low = UnZigZag(min);
    if (static_cast<int64_t>(slot) <= previous || slot >= static_cast<uint64_t>(slots) ||
        count == 0 || count > MaxCount || low < -MaxMagnitude || low > MaxMagnitude ||
        range > 2 * MaxMagnitude || extra > count * range ||
        (count == 1 && (range != 0 || extra != 0))) {
      break;
    }
    previous = static_cast<int>(slot);
    ReadingTally tally;
    tally.count = static_cast<uint32_t>(count);
    tally.min = static_cast<int32_t>(low);
    tally.max = static_cast<int32_t>(low + static_cast<int64_t>(range));
    tally.sum = static_cast<int64_t>(count) * low + static_cast<int64_t>(extra);
    block.push_back({previous, tally});
  }
  if (bytes.empty()) return true;
  block.clear();
  return false;
}

void AddToBlock(StatsBlock& block, int slot, const ReadingTally& tally) {
  const auto at = SlotPosition(block, slot);
  if (at != block.end() && at->slot == slot) {
    at->tally.Add(tally);
  } else {
    block.insert(at, {slot, tally});
  }
}

void SetInBlock(StatsBlock& block, int slot, const ReadingTally& tally) {
  const auto at = SlotPosition(block, slot);
  if (at != block.end() && at->slot == slot) {
    at->tally = tally;
  } else {
    block.insert(at, {slot, tally});
  }
}

ReadingTally BlockTotal(const StatsBlock& block) {
  ReadingTally total;
  for (const SlotTally& entry : block) total.Add(entry.tally);
  return total;
}
