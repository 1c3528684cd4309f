#include "monitor/search_schedule.h"

#include <algorithm>

namespace {

constexpr uint32_t RoutineSearchMs = 30 * 1000;
constexpr uint32_t LookForMissingMs = 10 * 1000;
// The routine searches' share of a bus's time, and how much credit an idle bus may save up:
// 100 thermometers behind a 16 ms USB adapter take 1.1 s a device's search, so a whole walk
// there is 114 s of bus time, spread over three quarters of an hour.
constexpr double SearchShare = 0.04;
constexpr double CreditCapMs = 5000;

std::set<RomCode> Codes(const std::vector<BusDevice>& devices) {
  std::set<RomCode> codes;
  for (const BusDevice& device : devices) codes.insert(device.rom);
  return codes;
}

}  // namespace

SearchSchedule::SearchSchedule(uint32_t startMs)
    : lastSearchMs_(startMs), lastLookMs_(startMs), creditMs_(CreditCapMs), creditAtMs_(startMs) {}

SearchSchedule::Due SearchSchedule::Next(uint32_t nowMs, bool sensorMissing) const {
  if (!Affordable(nowMs)) return Due::Nothing;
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

double SearchSchedule::CreditAt(uint32_t nowMs) const {
  return std::min(CreditCapMs, creditMs_ + SearchShare * (nowMs - creditAtMs_));
}

bool SearchSchedule::Affordable(uint32_t nowMs) const {
  return CreditAt(nowMs) >= 0;
}

void SearchSchedule::Spent(uint32_t startMs, uint32_t endMs) {
  creditMs_ = CreditAt(endMs) - (endMs - startMs);
  creditAtMs_ = endMs;
}
