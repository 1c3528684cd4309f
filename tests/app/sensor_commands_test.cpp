// The list changes of the commands, without a window.
#include <gtest/gtest.h>

#include <string>

#include "app/sensor_commands.h"

namespace {

SensorList Named(const std::string& names) {
  SensorList sensors;
  for (char name : names) {
    SensorRecord record;
    record.cells[ColName].text = std::string(1, name);
    record.rom[1] = static_cast<uint8_t>(name);
    sensors.push_back(record);
  }
  return sensors;
}

std::string Names(const SensorList& sensors) {
  std::string names;
  for (const SensorRecord& record : sensors) names += record.cells[ColName].text;
  return names;
}

TEST(MoveSensorRecord, TheMovedRecordEndsAtTheTargetPosition) {
  const struct {
    int from;
    int to;
    bool moved;
    const char* order;
  } cases[] = {
      {0, 3, true, "BCDAE"},  // downwards: after the target
      {4, 1, true, "AEBCD"},  // upwards: before the target
      {1, 2, true, "ACBDE"},   {2, 1, true, "ACBDE"},  {0, 4, true, "BCDEA"},
      {4, 0, true, "EABCD"},   {2, 2, true, "ABCDE"},  // onto itself: unchanged
      {0, 5, false, "ABCDE"},  {5, 0, false, "ABCDE"}, {-1, 2, false, "ABCDE"},
      {2, -1, false, "ABCDE"},
  };
  for (const auto& c : cases) {
    SensorList sensors = Named("ABCDE");
    EXPECT_EQ(MoveSensorRecord(sensors, c.from, c.to), c.moved) << c.from << "->" << c.to;
    EXPECT_EQ(Names(sensors), c.order) << c.from << "->" << c.to;
  }
}

TEST(RemoveMissingSensors, RemovesEveryRecordNotPresentAndKeepsTheOrder) {
  SensorList sensors = Named("ABCDE");
  for (int i : {1, 2, 4}) sensors[i].present = 1;
  RemoveMissingSensors(sensors);
  EXPECT_EQ(Names(sensors), "BCE");
  RemoveMissingSensors(sensors);
  EXPECT_EQ(Names(sensors), "BCE") << "all present: nothing removed";
}

}  // namespace
