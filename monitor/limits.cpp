#include "monitor/limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "monitor/families.h"
#include "monitor/registry.h"

namespace {

// The readings, in tenths as shown, that lie within. Readings are multiples of 1/16 degree,
// so thermo control's test of the reading truncated toward zero, low <= trunc(t) <= high,
// is exactly a span of tenths: a whole degree wider on the side of zero, short of its next
// whole degree (0..10 takes -0.9..10.9, -20..-5 takes -20.9..-5.0).
struct TenthsSpan {
  int32_t low;
  int32_t high;
};

TenthsSpan AcceptedTenths(const EffectiveLimits& limits) {
  if (limits.own) return {limits.lowTenths, limits.highTenths};
  return {limits.lowTenths <= 0 ? limits.lowTenths - 9 : limits.lowTenths,
          limits.highTenths >= 0 ? limits.highTenths + 9 : limits.highTenths};
}

}  // namespace

OwnLimitSpan OwnLimitSpanOf(uint8_t family) {
  const FamilyFacts& facts = FamilyOf(family);
  if (!facts.thermometer()) return {};
  return {std::min(OwnLimitLowest, static_cast<int32_t>(std::lround(facts.minCelsius * 10))),
          std::max(OwnLimitHighest, static_cast<int32_t>(std::lround(facts.maxCelsius * 10)))};
}

bool ValidOwnLimits(const OwnLimits& limits, uint8_t family) {
  const OwnLimitSpan span = OwnLimitSpanOf(family);
  return limits.lowTenths >= span.lowTenths && limits.highTenths <= span.highTenths &&
         limits.lowTenths < limits.highTenths;
}

std::string EffectiveLimits::Text() const {
  const auto text = [this](int32_t tenths) {
    return own ? TenthsText(tenths) : std::to_string(tenths / 10);
  };
  return "от " + text(lowTenths) + " до " + text(highTenths) + " °C";
}

std::optional<EffectiveLimits> LimitsFor(const std::optional<OwnLimits>& own,
                                         const Settings& settings) {
  if (!settings.thermoControl.load(std::memory_order_relaxed)) return std::nullopt;
  if (own) return EffectiveLimits{own->lowTenths, own->highTenths, true};
  return EffectiveLimits{settings.thermoMin.load(std::memory_order_relaxed) * 10,
                         settings.thermoMax.load(std::memory_order_relaxed) * 10, false};
}

std::optional<EffectiveLimits> LimitsOf(const SensorRecord& record, const Settings& settings) {
  return LimitsFor(record.ownLimits, settings);
}

std::optional<std::pair<double, double>> ChartLimits(const std::vector<SensorRecord>& sensors,
                                                     const std::optional<RomCode>& only,
                                                     const Settings& settings) {
  std::optional<OwnLimits> own;
  if (only) {
    const auto record = std::find_if(sensors.begin(), sensors.end(),
                                     [&](const SensorRecord& r) { return r.rom == *only; });
    if (record != sensors.end()) own = record->ownLimits;
  }
  const std::optional<EffectiveLimits> limits = LimitsFor(own, settings);
  if (!limits) return std::nullopt;
  return std::pair{limits->Low(), limits->High()};
}

int32_t ShownTenths(float celsius) {
  // A multiple of 1/16 times ten is exact in a double; the default rounding mode rounds
  // ties to even, as the text does.
  return static_cast<int32_t>(std::nearbyint(static_cast<double>(celsius) * 10.0));
}

bool WithinLimits(const EffectiveLimits& limits, float celsius, bool wasOut, int32_t margin) {
  const TenthsSpan span = AcceptedTenths(limits);
  const int32_t inset = wasOut ? std::clamp(margin, 0, (span.high - span.low) / 2) : 0;
  const int32_t tenths = ShownTenths(celsius);
  return span.low + inset <= tenths && tenths <= span.high - inset;
}

std::string TenthsText(int32_t tenths) {
  const int32_t magnitude = tenths < 0 ? -tenths : tenths;
  return (tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." +
         std::to_string(magnitude % 10);
}

bool ParseTenths(std::string_view text, int32_t& tenths) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return false;
  if (whole.front() < '0' || whole.front() > '9') return false;  // one sign only
  // Past four digits no value is within any limit; the bound also keeps the sum in range.
  constexpr size_t MaxWholeDigits = 4;
  if (whole.size() > MaxWholeDigits) return false;
  int32_t degrees = 0;
  const auto parsed = std::from_chars(whole.data(), whole.data() + whole.size(), degrees);
  if (parsed.ec != std::errc() || parsed.ptr != whole.data() + whole.size()) return false;
  int32_t tenth = 0;
  for (size_t i = 0; i < fraction.size(); ++i) {
    const char digit = fraction[i];
    if (digit < '0' || digit > '9' || (i > 0 && digit != '0')) return false;
    if (i == 0) tenth = digit - '0';
  }
  const int32_t magnitude = degrees * 10 + tenth;
  tenths = negative ? -magnitude : magnitude;
  return true;
}

SensorLimitTable::Table OwnLimitsTable(const std::vector<SensorRecord>& sensors) {
  SensorLimitTable::Table table;
  std::set<RomCode> seen;
  for (const SensorRecord& record : sensors) {
    if (!seen.insert(record.rom).second) continue;
    if (record.ownLimits) table.emplace(record.rom, *record.ownLimits);
  }
  return table;
}

void LimitJudge::Refresh() {
  settings_.ownLimits.CopyIfNewer(version_, own_);
}

bool LimitJudge::Judge(const RomCode& rom, float celsius) {
  const auto own = own_.find(rom);
  const std::optional<EffectiveLimits> limits =
      LimitsFor(own == own_.end() ? std::nullopt : std::optional(own->second), settings_);
  const bool wasOut = out_.count(rom) != 0;
  const bool within =
      !limits || WithinLimits(*limits, celsius, wasOut,
                              settings_.marginTenths.load(std::memory_order_relaxed));
  if (within) {
    out_.erase(rom);
  } else {
    out_.insert(rom);
  }
  return within;
}
