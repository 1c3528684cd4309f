#pragma once
// What the publisher sends, as topics and payloads: built from the sensor list alone, so
// that the rules can be checked without a broker. Topics hold ROM codes only; names, which
// may hold anything, only ever appear escaped inside JSON payloads.
#include <string>

#include "monitor/registry.h"
#include "settings/mqtt_settings.h"

// One sensor as the broker sees it.
struct SensorMessages {
  std::string rom;  // RomText
  std::string name;
  std::string state;       // the state payload
  bool available = false;  // found and read truly by the last pass
  uint64_t sequence = 0;   // the read the state is of (SensorReading::sequence)
};

SensorMessages MessagesOf(const SensorRecord& record);
// A thermometer as a worker has just read it: its record holds no name, and it is on the bus.
SensorMessages MessagesOfRead(const SensorRecord& record);

// {"temperature":22.5,"status":"OK","within_limits":true,"problem":false,"bus":1};
// temperature null without a true reading; bus the one it was last read from, from 1.
std::string StatePayload(const SensorRecord& record);

std::string StatusTopic(const MqttSettings& settings);
std::string StateTopic(const MqttSettings& settings, const std::string& rom);
std::string AvailabilityTopic(const MqttSettings& settings, const std::string& rom);
// Where Home Assistant announces itself: "online" after each of its starts.
std::string DiscoveryStatusTopic(const MqttSettings& settings);

// The two discovery configs of a sensor: its temperature and its problem flag.
enum class DiscoveryEntity { Temperature, Problem };
inline constexpr DiscoveryEntity DiscoveryEntities[] = {DiscoveryEntity::Temperature,
                                                        DiscoveryEntity::Problem};
std::string ConfigTopic(const MqttSettings& settings, DiscoveryEntity entity,
                        const std::string& rom);
std::string ConfigPayload(const MqttSettings& settings, DiscoveryEntity entity,
                          const SensorMessages& sensor);
