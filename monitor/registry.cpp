#include "monitor/registry.h"

#include <cstdio>
#include <set>
#include <utility>

void SharedText::Store(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = std::move(text);
}

std::string SharedText::Load() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::string RomText(const RomCode& rom) {
  // Family, the serial number most significant byte first, CRC: as printed on the device.
  char text[19];
  std::snprintf(text, sizeof text, "%02X-%02X%02X%02X%02X%02X%02X-%02X", rom[0], rom[6], rom[5],
                rom[4], rom[3], rom[2], rom[1], rom[7]);
  return text;
}

const std::string& PluralForm(int32_t n, const std::string& one, const std::string& few,
                              const std::string& many) {
  // C++ remainders take the sign of n, as the rule wants: a negative count takes "many".
  const int32_t r100 = n % 100;
  const int32_t r10 = r100 % 10;
  if (r100 > 10 && r100 < 20) return many;
  if (r10 > 1 && r10 < 5) return few;
  if (r10 == 1) return one;
  return many;
}

void PublishSensorChoices(Settings& settings, const SensorList& sensors) {
  settings.ownLimits.Replace(OwnLimitsTable(sensors));
  RomTable<Calibration>::Table calibrations;
  RomTable<uint8_t>::Table resolutions;
  std::set<RomCode> seen;
  for (const SensorRecord& record : sensors) {
    if (!seen.insert(record.rom).second) continue;
    if (record.calibration) calibrations.emplace(record.rom, *record.calibration);
    if (record.resolution) resolutions.emplace(record.rom, *record.resolution);
  }
  settings.calibrations.Replace(std::move(calibrations));
  settings.resolutions.Replace(std::move(resolutions));
}
