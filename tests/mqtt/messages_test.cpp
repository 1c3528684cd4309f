// The payloads and topics, without a broker: what Home Assistant and scripts parse.
#include "mqtt/messages.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include "tests/mqtt/mqtt_test_support.h"

namespace {

using namespace mqtttest;

struct StateCase {
  const char* label;
  SensorRecord record;
  const char* payload;
  bool available;
};

TEST(MqttMessages, StatePayloadFollowsTheReading) {
  SensorRecord crc = Reading(Hall, "x", 0);
  crc.reading = {};
  crc.facts.state = SensorState::CrcError;
  SensorRecord outOfRange = Reading(Hall, "x", 0);
  outOfRange.reading.valid = false;  // status "OK", yet no true reading
  const StateCase cases[] = {
      {"reading", Reading(Hall, "x", 22.5f),
       R"({"temperature":22.5,"status":"OK","within_limits":true,"problem":false,"bus":1})", true},
      {"negative sixteenth", Reading(Hall, "x", -10.0625f),
       R"({"temperature":-10.0625,"status":"OK","within_limits":true,"problem":false,"bus":1})",
       true},
      {"out of limits", Reading(Hall, "x", 85.0f, false),
       R"({"temperature":85,"status":"OK","within_limits":false,"problem":true,"bus":1})", true},
      {"crc error", crc,
       R"({"temperature":null,"status":"Ошибка CRC","within_limits":true,"problem":true,"bus":1})",
       false},
      {"out of the sensor's range", outOfRange,
       R"({"temperature":null,"status":"OK","within_limits":true,"problem":true,"bus":1})", false},
      {"not found", Missing(Hall, "x"),
       R"({"temperature":null,"status":"Не найден","within_limits":true,"problem":true,"bus":1})",
       false},
  };
  for (const StateCase& c : cases) {
    const SensorMessages m = MessagesOf(c.record);
    EXPECT_EQ(m.state, c.payload) << c.label;
    EXPECT_EQ(m.available, c.available) << c.label;
  }
}

// Names are the user's: quotes, backslashes, control characters, braces, topic wildcards
// and bytes that are no UTF-8 must neither break the JSON nor reach a topic.
TEST(MqttMessages, AnyNameStaysInsideItsJsonString) {
  MqttSettings settings;
  settings.clientId = "gradovik-\"host\"";
  const std::string names[] = {
      "Котёл \"№1\"",
      "a\\b",
      "line\nbreak\ttab\x01",
      "}],\"x\":{",
      "+/#",
      "\xFF\xFE"
      "bad",
      "",
  };
  for (const std::string& name : names) {
    const SensorMessages sensor = MessagesOf(Reading(Hall, name, 1.0f));
    for (DiscoveryEntity entity : DiscoveryEntities) {
      const std::string payload = ConfigPayload(settings, entity, sensor);
      QJsonParseError error;
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(payload), &error);
      ASSERT_EQ(error.error, QJsonParseError::NoError) << payload;
      const QJsonObject config = doc.object();
      const std::string expected = QString::fromUtf8(name.data(), name.size()).toStdString();
      EXPECT_TRUE(Text(config["name"]).starts_with(expected)) << payload;
      EXPECT_EQ(Text(config["device"].toObject()["identifiers"].toArray()[0]), settings.clientId);
      const std::string topic = ConfigTopic(settings, entity, sensor.rom);
      EXPECT_EQ(topic.find_first_not_of("abcdefghijklmnopqrstuvwxyz_/-0123456789ABCDEF"),
                std::string::npos)
          << topic;
    }
  }
}

}  // namespace
