// The [MQTT] group's texts checked into settings: what a bad value leaves off and why.
#include "settings/mqtt_settings.h"

#include <gtest/gtest.h>

#include "settings/ini.h"

namespace {

MqttSettings From(const std::string& groupText) {
  MqttGroup group;
  LoadMqttGroup(IniFile::Parse("[MQTT]\n" + groupText), group);
  return MqttSettingsFrom(group, "workshop");
}

TEST(MqttSettings, MissingGroupGivesTheDefaults) {
  const MqttSettings s = MqttSettingsFrom(MqttGroup{}, "workshop");
  EXPECT_FALSE(s.enable);
  EXPECT_EQ(s.host, "localhost");
  EXPECT_EQ(s.port, 1883);
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.passwordFile, "");
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(s.caFile, "");
  EXPECT_EQ(s.topic, "gradovik/workshop");
  EXPECT_TRUE(s.discovery);
  EXPECT_EQ(s.discoveryPrefix, "homeassistant");
  EXPECT_EQ(s.clientId, "gradovik-workshop");
  EXPECT_EQ(s.problem, "");
}

TEST(MqttSettings, ValuesAreTakenOrRefusedWithTheReason) {
  struct Case {
    const char* group;
    const char* problem;  // "" when the settings hold
  };
  const Case cases[] = {
      {"Enable = 1\nHost = broker.lan\nPort = 8883\nTLS = 1\nClientId = boiler", ""},
      {"Port = 1", ""},
      {"Port = 65535", ""},
      {"Port = 0", "Port = «0»: нужен номер от 1 до 65535"},
      {"Port = 65536", "Port = «65536»: нужен номер от 1 до 65535"},
      {"Port = -1883", "Port = «-1883»: нужен номер от 1 до 65535"},
      {"Port = 18 83", "Port = «18 83»: нужен номер от 1 до 65535"},
      {"Enable = yes", "Enable = «yes»: нужно 0 или 1"},
      {"Host = ", "Host: не задан"},
      {"PasswordFile = /etc/gradovik/password", "PasswordFile задан без User"},
      {"User = gradovik\nPasswordFile = /etc/gradovik/password", ""},
      {"Topic = дом/#",
       "Topic = «дом/#»: тема не может быть пустой, начинаться или кончаться на «/» и "
       "содержать «+» или «#»"},
      {"Topic = +",
       "Topic = «+»: тема не может быть пустой, начинаться или кончаться на «/» и "
       "содержать «+» или «#»"},
      {"Topic = gradovik/",
       "Topic = «gradovik/»: тема не может быть пустой, начинаться или "
       "кончаться на «/» и содержать «+» или «#»"},
      {"Topic = ", ""},  // the instance's own, as without the key
      {"Topic = дом/котельная", ""},
      {"DiscoveryPrefix = ha/+",
       "DiscoveryPrefix = «ha/+»: тема не может быть пустой, начинаться "
       "или кончаться на «/» и содержать «+» или «#»"},
      {"Discovery = 0\nDiscoveryPrefix = ha/+", ""},
      {"Port = 0\nTopic = #", "Port = «0»: нужен номер от 1 до 65535"},  // the first one
  };
  for (const Case& c : cases) EXPECT_EQ(From(c.group).problem, c.problem) << c.group;
  const MqttSettings taken = From(cases[0].group);
  EXPECT_TRUE(taken.enable && taken.tls);
  EXPECT_EQ(taken.host, "broker.lan");
  EXPECT_EQ(taken.port, 8883);
  EXPECT_EQ(taken.clientId, "boiler");
  EXPECT_EQ(taken.topic, "gradovik/workshop");
  EXPECT_EQ(From("Topic = дом/котельная").topic, "дом/котельная");
}

// Two programs on one machine, each with its settings file, never share a topic or a client
// id by default; one file is the same instance at every start, however it is named.
TEST(MqttSettings, InstanceNameIsTheHostAndItsSettingsFile) {
  const std::string one = MqttInstanceName("thermo-pc", "/etc/gradovik/Gradovik.ini");
  EXPECT_EQ(one.rfind("thermo-pc-", 0), 0u) << one;
  EXPECT_EQ(one.size(), std::string("thermo-pc-").size() + 6);
  EXPECT_EQ(MqttInstanceName("thermo-pc", "/etc/gradovik/./Gradovik.ini"), one);
  EXPECT_NE(MqttInstanceName("thermo-pc", "/etc/gradovik/boiler.ini"), one);
  EXPECT_NE(MqttInstanceName("other-pc", "/etc/gradovik/Gradovik.ini").substr(0, 9), "thermo-pc");
  const std::string odd = MqttInstanceName("a+b#c/d", "x.ini");
  EXPECT_EQ(odd.substr(0, 8), "a_b_c_d-") << "no wildcard or level of its own in a topic";
  EXPECT_EQ(MqttInstanceName("", "x.ini").rfind("localhost-", 0), 0u);
  MqttGroup group;
  LoadMqttGroup(IniFile::Parse("[MQTT]\nEnable = 1\n"), group);
  const MqttSettings s = MqttSettingsFrom(group, one);
  EXPECT_EQ(s.topic, "gradovik/" + one);
  EXPECT_EQ(s.clientId, "gradovik-" + one);
}

}  // namespace
