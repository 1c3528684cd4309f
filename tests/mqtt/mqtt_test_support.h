#pragma once
// Sensor lists and settings for the publisher's tests.
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "mqtt/mqtt.h"

namespace mqtttest {

// Three sensors as a pass lists them: two DS18B20 and a DS18S20.
inline const RomCode Hall = {0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};
inline const RomCode Cellar = {0x28, 0x3C, 0x2B, 0x1A, 0x07, 0x00, 0x00, 0x9E};
inline const RomCode Attic = {0x10, 0xF6, 0xE5, 0xD4, 0x02, 0x08, 0x00, 0x4B};

inline SensorRecord Reading(const RomCode& rom, const std::string& name, float celsius,
                            bool withinLimits = true) {
  SensorRecord record;
  record.rom = rom;
  record.present = 1;
  record.cells[ColName].text = name;
  record.facts.state = SensorState::Ok;
  record.reading = {true, celsius, withinLimits, false};  // read without a fault
  return record;
}

inline SensorRecord Missing(const RomCode& rom, const std::string& name) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColName].text = name;
  record.facts.state = SensorState::NotFound;
  return record;
}

inline SensorList ThreeSensors() {
  return {Reading(Hall, "Гостиная", 23.5f), Reading(Cellar, "Погреб", -10.125f),
          Reading(Attic, "Чердак", 21.5f)};
}

inline QJsonObject Json(const std::string& payload) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
}

inline std::string Text(const QJsonValue& value) {
  return value.toString().toStdString();
}

}  // namespace mqtttest
