#include "mqtt/messages.h"

#include <charconv>

#include "monitor/sensor_words.h"
#include "web/json.h"

namespace {

constexpr const char* ProgramVersion = GRADOVIK_VERSION;

void AppendField(std::string& out, const char* key, std::string_view text) {
  out += '"';
  out += key;
  out += "\":";
  AppendJsonString(out, text);
}

// The shortest text that reads back as the same float: readings are multiples of 1/16.
void AppendCelsius(std::string& out, float celsius) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, celsius);
  out.append(text, result.ptr);
}

struct EntityRow {
  const char* component;  // Home Assistant's platform
  const char* objectSuffix;
  const char* nameSuffix;
  const char* fields;  // the entity's own fixed fields, JSON without the braces
  // Unavailable also while the sensor is not read truly; the problem flag is not, so that
  // it can say the sensor has failed.
  bool followsSensor;
};

// Indexed by DiscoveryEntity. The problem flag is on while the reading is out of limits or
// the sensor has failed.
constexpr EntityRow EntityRows[] = {
    {"sensor", "temperature", "",
     "\"device_class\":\"temperature\",\"unit_of_measurement\":\"°C\","
     "\"state_class\":\"measurement\",\"suggested_display_precision\":1,"
     "\"value_template\":\"{{ value_json.temperature }}\"",
     true},
    {"binary_sensor", "problem", " — тревога",
     "\"device_class\":\"problem\","
     "\"value_template\":\"{{ 'ON' if value_json.problem else 'OFF' }}\"",
     false},
};

const EntityRow& RowOf(DiscoveryEntity entity) {
  return EntityRows[static_cast<size_t>(entity)];
}

// One device per program instance: its client id names it.
void AppendDevice(std::string& out, const MqttSettings& settings) {
  out += "\"device\":{\"identifiers\":[";
  AppendJsonString(out, settings.clientId);
  out += "],";
  AppendField(out, "name", "Gradovik " + settings.clientId);
  out += ",\"manufacturer\":\"Gradovik\",\"model\":\"1-Wire\",\"sw_version\":\"";
  out += ProgramVersion;
  out += "\"}";
}

// What sent the config, as Home Assistant lists it.
void AppendOrigin(std::string& out) {
  out += "\"origin\":{\"name\":\"Gradovik\",\"sw_version\":\"";
  out += ProgramVersion;
  out += "\"}";
}

}  // namespace

std::string StatePayload(const SensorRecord& record) {
  std::string out = "{\"temperature\":";
  if (record.reading.valid) {
    AppendCelsius(out, record.reading.celsius);
  } else {
    out += "null";
  }
  out += ',';
  AppendField(out, "status", StatusText(record.facts));
  out += ",\"within_limits\":";
  out += record.reading.withinLimits ? "true" : "false";
  // Out of the limits, or no true reading: "Не найден", a failed read, out of range.
  const bool problem =
      !record.reading.withinLimits || record.reading.failed || !record.reading.valid;
  out += ",\"problem\":";
  out += problem ? "true" : "false";
  out += ",\"bus\":";  // counted from 1, as in /sensors.json
  AppendInteger(out, record.bus + 1);
  out += '}';
  return out;
}

SensorMessages MessagesOf(const SensorRecord& record) {
  return {RomText(record.rom), record.cells[ColName].text, StatePayload(record),
          record.present != 0 && record.reading.valid, record.reading.sequence};
}

SensorMessages MessagesOfRead(const SensorRecord& record) {
  return {RomText(record.rom), "", StatePayload(record), record.reading.valid,
          record.reading.sequence};
}

std::string StatusTopic(const MqttSettings& settings) {
  return settings.topic + "/status";
}
std::string StateTopic(const MqttSettings& settings, const std::string& rom) {
  return settings.topic + "/" + rom + "/state";
}
std::string AvailabilityTopic(const MqttSettings& settings, const std::string& rom) {
  return settings.topic + "/" + rom + "/availability";
}
std::string DiscoveryStatusTopic(const MqttSettings& settings) {
  return settings.discoveryPrefix + "/status";
}

std::string ConfigTopic(const MqttSettings& settings, DiscoveryEntity entity,
                        const std::string& rom) {
  const EntityRow& row = RowOf(entity);
  return settings.discoveryPrefix + "/" + row.component + "/gradovik_" + rom + "/" +
         row.objectSuffix + "/config";
}

std::string ConfigPayload(const MqttSettings& settings, DiscoveryEntity entity,
                          const SensorMessages& sensor) {
  const EntityRow& row = RowOf(entity);
  std::string out = "{";
  AppendField(out, "name", sensor.name + row.nameSuffix);
  out += ',';
  AppendField(out, "unique_id", "gradovik_" + sensor.rom + "_" + row.objectSuffix);
  out += ',';
  AppendField(out, "state_topic", StateTopic(settings, sensor.rom));
  out += ",\"availability\":[{";
  AppendField(out, "topic", StatusTopic(settings));
  if (row.followsSensor) {
    out += "},{";
    AppendField(out, "topic", AvailabilityTopic(settings, sensor.rom));
  }
  out += "}],\"availability_mode\":\"all\",";
  out += row.fields;
  out += ',';
  AppendDevice(out, settings);
  out += ',';
  AppendOrigin(out);
  out += '}';
  return out;
}
