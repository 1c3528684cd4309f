#include "monitor/search_schedule.h"

namespace {

constexpr uint32_t RoutineSearchMs = 30 * 1000;
constexpr uint32_t LookForMissingMs = 10 * 1000;

std::set<RomCode> Codes(const std::vector<BusDevice>& devices) {
  std::set<RomCode> codes;
  for (const BusDevice& device : devices) codes.insert(device.rom);
  return codes;
}

}  // namespace

SearchSchedule::SearchSchedule(uint32_t startMs) : lastSearchMs_(startMs), lastLookMs_(startMs) {}

SearchSchedule::Due SearchSchedule::Next(uint32_t nowMs, bool sensorMissing) const {
  const uint32_t sinceSearch = nowMs - lastSearchMs_;
  if (!searched_ || sinceSearch >= RoutineSearchMs) return Due::Walk;
  if (sensorMissing && nowMs - lastLookMs_ >= LookForMissingMs) return Due::VerifyMissing;
  return Due::Nothing;
}

bool SearchSchedule::SearchEnded(uint32_t endMs, const SearchOutcome& outcome,
                                 const std::vector<BusDevice>& found) {
  lastSearchMs_ = endMs;
  searched_ = true;
  if (!outcome.reachedEnd) {
    settled_ = false;
    return false;
  }
  std::set<RomCode> codes = Codes(found);
  settled_ = outcome.clean() || codes == lastReachedEnd_;
  lastReachedEnd_ = std::move(codes);
  return settled_;
}
