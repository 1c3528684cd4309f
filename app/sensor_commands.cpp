/*
 * Reorders and prunes a sensor list in place; the records left alone keep their relative order.
 */
#include "app/sensor_commands.h"

#include <algorithm>

namespace {

bool HoldsRecord(const SensorList& sensors, int position) {
  return position >= 0 && static_cast<size_t>(position) < sensors.size();
}

}  // namespace

bool MoveSensorRecord(SensorList& sensors, int from, int to) {
  if (!HoldsRecord(sensors, to) || !HoldsRecord(sensors, from)) return false;
  const auto first = sensors.begin();
  if (from < to) {
    // From 1 to 3 turns A B C D into A C D B.
    std::rotate(first + from, first + from + 1, first + to + 1);
  } else {
    std::rotate(first + to, first + from, first + from + 1);
  }
  return true;
}

void RemoveMissingSensors(SensorList& sensors) {
  std::erase_if(sensors, [](const SensorRecord& record) { return record.present == 0; });
}
