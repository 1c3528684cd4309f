#pragma once
// Sensor records as the merge leaves them after one pass, for the tests of the alert
// episodes.
#include <gtest/gtest.h>

#include <string>

#include "monitor/registry.h"
#include "monitor/sensor_words.h"

// Thermo control on with these limits.
inline void CheckLimits(Settings& settings, int16_t thermoMin, int16_t thermoMax) {
  settings.thermoControl = 1;
  settings.thermoMin = thermoMin;
  settings.thermoMax = thermoMax;
}

inline RomCode Thermometer(uint8_t serial) {
  return {FamilyDS18B20, serial, 0, 0, 0, 0, 0, 0x5A};
}

// What one pass shows of a sensor, as the merge leaves its record:
// o within the limits, h above them, f an error status, n not found, r a reading outside
// the sensor's range (status "OK", no true reading), b the records of a bus failure.
inline SensorRecord Record(const RomCode& rom, const std::string& name, char seen) {
  SensorRecord record;
  record.rom = rom;
  record.present = 1;
  record.cells[ColName].text = name;
  record.facts.state = SensorState::Ok;
  switch (seen) {
    case 'o':
      record.reading = {true, 21.5f, true, false};
      break;
    case 'h':
      record.reading = {true, 29.0625f, false, false};
      break;
    case 'f':
      record.facts.state = SensorState::CrcError;
      break;
    case 'n':
      record.present = 0;
      record.facts.state = SensorState::NotFound;
      break;
    case 'r':
      record.reading = {false, 127.5f, true, false};
      break;
    case 'b':
      record.facts.state = SensorState::BusDown;
      record.facts.linkError = MasterError::NoResponse;
      break;
    default:
      ADD_FAILURE() << "unknown pass letter " << seen;
  }
  return record;
}
