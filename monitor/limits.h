#pragma once
// Temperature limits: thermo control's pair of whole degrees for the bus, and the pair of
// its own that a sensor may have in tenths of a degree. Readings are judged as they are
// shown, in tenths; a sensor out of its limits must come back inside by a margin, so that a
// reading sitting on a limit does not flap.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/rom_table.h"
#include "onewire/onewire.h"

struct Settings;
struct SensorRecord;

// Own limits lie within the sensor's range, in tenths of a degree.
inline constexpr int32_t OwnLimitLowest = -550;
inline constexpr int32_t OwnLimitHighest = 1250;
inline constexpr int16_t DefaultMarginTenths = 5;
inline constexpr int16_t MaxMarginTenths = 100;

// Said of a sensor's own limits while "Термо контроль" is off: they judge nothing yet.
inline constexpr const char* OwnLimitsWaitText =
    "Свои пределы начнут действовать, когда включён «Термо контроль»";

struct OwnLimits {
  int16_t lowTenths = 0;
  int16_t highTenths = 0;
  bool operator==(const OwnLimits&) const = default;
};
// The span a sensor's own limits may take, in tenths: its family's measuring range, and never
// less than OwnLimitLowest..OwnLimitHighest, which any sensor's limits may take.
struct OwnLimitSpan {
  int32_t lowTenths = OwnLimitLowest;
  int32_t highTenths = OwnLimitHighest;
  bool operator==(const OwnLimitSpan&) const = default;
};
OwnLimitSpan OwnLimitSpanOf(uint8_t family);
// Both within the family's span and low below high.
bool ValidOwnLimits(const OwnLimits& limits, uint8_t family);

// The limits a sensor is judged by, in tenths of a degree. Thermo control's are whole
// degrees that the reading truncated toward zero is compared with.
struct EffectiveLimits {
  int32_t lowTenths = 0;
  int32_t highTenths = 0;
  bool own = false;
  double Low() const { return lowTenths / 10.0; }
  double High() const { return highTenths / 10.0; }
  // "от 2.0 до 8.0 °C"; thermo control's whole degrees without a decimal: "от 0 до 28 °C".
  std::string Text() const;
};

// The sensor's own limits when it has them, else thermo control's; none while thermo
// control is off. Reads the atomics of settings.
std::optional<EffectiveLimits> LimitsFor(const std::optional<OwnLimits>& own,
                                         const Settings& settings);
std::optional<EffectiveLimits> LimitsOf(const SensorRecord& record, const Settings& settings);
// The limit lines of a chart in °C: of the sensor `only` (the first record with that ROM
// code), or thermo control's for a chart of every sensor.
std::optional<std::pair<double, double>> ChartLimits(const std::vector<SensorRecord>& sensors,
                                                     const std::optional<RomCode>& only,
                                                     const Settings& settings);

// The reading in tenths as TemperatureText shows it (ties to even).
int32_t ShownTenths(float celsius);
// Whether the reading lies within; a sensor that was out must be inside by `margin` tenths
// (at most half the width of the limits, so that it can always come back).
bool WithinLimits(const EffectiveLimits& limits, float celsius, bool wasOut, int32_t margin);

// Tenths as the settings file writes them, a point whatever the locale: "-30.5", "2.0".
std::string TenthsText(int32_t tenths);
// "2", "2.0", "-30.5", "+8.50": a whole number of tenths; false for anything else, a comma
// included.
bool ParseTenths(std::string_view text, int32_t& tenths);

// Each sensor's own limits, as the workers judge by them.
using SensorLimitTable = RomTable<OwnLimits>;

// The table of a list: the first record of a ROM code counts, as in the merge.
SensorLimitTable::Table OwnLimitsTable(const std::vector<SensorRecord>& sensors);

// The worker's judge: the own limits copied from the table, thermo control from the
// settings, and which sensors are out of their limits now.
class LimitJudge {
 public:
  explicit LimitJudge(const Settings& settings) : settings_(settings) {}
  // Once a pass, before the readings.
  void Refresh();
  // A true reading of the sensor: within its limits (always with thermo control off).
  bool Judge(const RomCode& rom, float celsius);

 private:
  const Settings& settings_;
  SensorLimitTable::Table own_;
  uint64_t version_ = 0;
  std::set<RomCode> out_;
};
