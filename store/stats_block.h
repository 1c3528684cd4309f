#pragma once
// The stored form of a row's block: the tallies of the minutes of one hour (or the hours of
// one day) of one sensor, each with its slot (minute of the hour, hour of the day), packed
// as LEB128 numbers: slot, count, minimum (zigzag), maximum - minimum, sum - count * minimum.
// A reading a second of 100 sensors thus takes about 7 bytes a minute.
#include <string>
#include <string_view>
#include <vector>

#include "store/history_store.h"

struct SlotTally {
  int slot = 0;
  ReadingTally tally;
};

// Slots in rising order, each once.
using StatsBlock = std::vector<SlotTally>;

std::string EncodeBlock(const StatsBlock& block);
// False (and block empty) when bytes are not such a block of slots below `slots`, whatever
// they hold.
bool DecodeBlock(std::string_view bytes, int slots, StatsBlock& block);
// Adds tally to the slot's (a new slot is put in its place).
void AddToBlock(StatsBlock& block, int slot, const ReadingTally& tally);
// Replaces the slot's tally.
void SetInBlock(StatsBlock& block, int slot, const ReadingTally& tally);
ReadingTally BlockTotal(const StatsBlock& block);
