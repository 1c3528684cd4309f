// The publisher against a real mosquitto of its own, read back by mosquitto_sub.
#include "mqtt/mqtt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "mqtt/messages.h"
#include "tests/mqtt/mqtt_test_support.h"
#include "tests/support/mosquitto_process.h"
#include "tests/support/sim_process.h"

namespace {

using namespace mqtttest;
using std::chrono::milliseconds;
using testsupport::Broker;
using testsupport::MqttMessage;
using testsupport::Subscriber;
using Messages = std::vector<MqttMessage>;

constexpr int Wait = 10000;  // ms, stretched; what a loaded machine may take at most

MqttTiming Quick() {
  MqttTiming timing;
  timing.retryFirst = milliseconds(100);
  timing.retryMost = milliseconds(400);
  timing.answerWait = milliseconds(3000);
  return timing;
}

bool WaitForState(const MqttPublisher& publisher, MqttLinkState state) {
  const auto deadline = testsupport::Deadline(Wait);
  while (publisher.Status().state != state) {
    if (testsupport::TestClock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

auto Has(const std::string& topic, const std::string& payload) {
  return [=](const Messages& got) {
    for (const MqttMessage& m : got) {
      if (m.topic == topic && m.payload == payload) return true;
    }
    return false;
  };
}

auto HasAll(std::vector<std::string> topics) {
  return [=](const Messages& got) {
    for (const std::string& topic : topics) {
      bool found = false;
      for (const MqttMessage& m : got) found = found || m.topic == topic;
      if (!found) return false;
    }
    return true;
  };
}

size_t Count(const Messages& got, const std::string& topic) {
  size_t n = 0;
  for (const MqttMessage& m : got) n += m.topic == topic ? 1 : 0;
  return n;
}

std::vector<std::string> ConfigTopics(const MqttSettings& settings, const SensorList& sensors) {
  std::vector<std::string> topics;
  for (const SensorRecord& record : sensors) {
    for (DiscoveryEntity entity : DiscoveryEntities) {
      topics.push_back(ConfigTopic(settings, entity, RomText(record.rom)));
    }
  }
  return topics;
}

std::vector<std::string> StateTopics(const MqttSettings& settings, const SensorList& sensors) {
  std::vector<std::string> topics;
  for (const SensorRecord& record : sensors) {
    topics.push_back(StateTopic(settings, RomText(record.rom)));
  }
  return topics;
}

class PublisherTest : public ::testing::Test {
 protected:
  explicit PublisherTest(std::string brokerConfig = "allow_anonymous true\n")
      : broker_(std::move(brokerConfig)) {}

  void SetUp() override { ASSERT_TRUE(broker_.Start()); }

  MqttSettings Settings(const std::string& topic = "gradovik",
                        const std::string& clientId = "gradovik-test") const {
    MqttSettings settings;
    settings.enable = true;
    settings.host = "127.0.0.1";
    settings.port = broker_.port();
    settings.topic = topic;
    settings.clientId = clientId;
    return settings;
  }

  // Started, with every status it told recorded.
  std::unique_ptr<MqttPublisher> Publisher(const MqttSettings& settings,
                                           MqttTiming timing = Quick()) {
    auto publisher = std::make_unique<MqttPublisher>(settings, timing);
    publisher->OnStatusChange([this](const MqttStatus& status) {
      std::lock_guard<std::mutex> lock(toldMutex_);
      told_.push_back(MqttStatusText(status));
    });
    publisher->Start();
    return publisher;
  }

  // Started on `sensors`, whose configs `live` has seen; then its record is cleared. Null
  // when that did not happen.
  std::unique_ptr<MqttPublisher> Discovered(const MqttSettings& settings, const SensorList& sensors,
                                            Subscriber& live) {
    if (!live.ready()) return nullptr;
    auto publisher = Publisher(settings);
    publisher->OnSnapshotMerged(sensors, {});
    if (!live.WaitFor(HasAll(ConfigTopics(settings, sensors)), Wait)) return nullptr;
    live.Clear();
    return publisher;
  }

  std::vector<std::string> Told() {
    std::lock_guard<std::mutex> lock(toldMutex_);
    return told_;
  }

  Broker broker_;
  std::mutex toldMutex_;
  std::vector<std::string> told_;
};

void ExpectConfig(const MqttMessage& m, const MqttSettings& settings, const std::string& rom,
                  const std::string& name, DiscoveryEntity entity) {
  SCOPED_TRACE(m.topic);
  const QJsonObject config = Json(m.payload);
  const bool temperature = entity == DiscoveryEntity::Temperature;
  EXPECT_EQ(Text(config["name"]), temperature ? name : name + " — тревога");
  EXPECT_EQ(Text(config["unique_id"]),
            "gradovik_" + rom + (temperature ? "_temperature" : "_problem"));
  EXPECT_EQ(Text(config["state_topic"]), settings.topic + "/" + rom + "/state");
  // The problem flag stays available while the sensor fails, so that it can tell it.
  const QJsonArray availability = config["availability"].toArray();
  ASSERT_EQ(availability.size(), temperature ? 2 : 1);
  EXPECT_EQ(Text(availability[0].toObject()["topic"]), settings.topic + "/status");
  if (temperature)
    EXPECT_EQ(Text(availability[1].toObject()["topic"]),
              settings.topic + "/" + rom + "/availability");
  EXPECT_EQ(Text(config["availability_mode"]), "all");
  EXPECT_EQ(Text(config["device_class"]), temperature ? "temperature" : "problem");
  if (temperature) {
    EXPECT_EQ(Text(config["unit_of_measurement"]), "°C");
    EXPECT_EQ(Text(config["state_class"]), "measurement");
    EXPECT_EQ(Text(config["value_template"]), "{{ value_json.temperature }}");
  } else {
    EXPECT_EQ(Text(config["value_template"]), "{{ 'ON' if value_json.problem else 'OFF' }}");
  }
  const QJsonObject device = config["device"].toObject();
  EXPECT_EQ(Text(device["identifiers"].toArray()[0]), settings.clientId);
  EXPECT_EQ(Text(device["name"]), "Gradovik " + settings.clientId);
  const QJsonObject origin = config["origin"].toObject();
  EXPECT_EQ(Text(origin["name"]), "Gradovik");
  EXPECT_FALSE(Text(origin["sw_version"]).empty());
}

TEST_F(PublisherTest, ThreeSensorsAppearWithRetainedConfigsAndLiveStates) {
  const MqttSettings settings = Settings();
  SensorList sensors = ThreeSensors();
  sensors[2].reading.withinLimits = false;
  Subscriber live(broker_);
  ASSERT_TRUE(live.ready());
  auto publisher = Publisher(settings);
  ASSERT_TRUE(WaitForState(*publisher, MqttLinkState::Connected));
  publisher->OnSnapshotMerged(sensors, {});
  ASSERT_TRUE(live.WaitFor(HasAll(StateTopics(settings, sensors)), Wait));

  const std::pair<const char*, const char*> states[] = {
      {"28-000005C4B3A2-2F",
       R"({"temperature":23.5,"status":"OK","within_limits":true,"problem":false,"bus":1})"},
      {"28-0000071A2B3C-9E",
       R"({"temperature":-10.125,"status":"OK","within_limits":true,"problem":false,"bus":1})"},
      {"10-000802D4E5F6-4B",
       R"({"temperature":21.5,"status":"OK","within_limits":false,"problem":true,"bus":1})"},
  };
  for (const auto& [rom, payload] : states) {
    const MqttMessage* state = live.Last(settings.topic + "/" + rom + "/state");
    ASSERT_NE(state, nullptr) << rom;
    EXPECT_EQ(state->payload, payload);
  }

  // A client that comes later gets what is retained: status, configs and availability.
  Subscriber late(broker_);
  ASSERT_TRUE(late.ready());
  ASSERT_TRUE(late.WaitFor(HasAll(ConfigTopics(settings, sensors)), Wait));
  const MqttMessage* status = late.Last("gradovik/status");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->retained);
  EXPECT_EQ(status->payload, "online");
  for (const SensorRecord& record : sensors) {
    const std::string rom = RomText(record.rom);
    for (DiscoveryEntity entity : DiscoveryEntities) {
      const MqttMessage* config = late.Last(ConfigTopic(settings, entity, rom));
      ASSERT_NE(config, nullptr);
      EXPECT_TRUE(config->retained);
      ExpectConfig(*config, settings, rom, record.cells[ColName].text, entity);
    }
    const MqttMessage* available = late.Last(AvailabilityTopic(settings, rom));
    ASSERT_NE(available, nullptr);
    EXPECT_TRUE(available->retained);
    EXPECT_EQ(available->payload, "online");
    EXPECT_EQ(late.Last(StateTopic(settings, rom)), nullptr) << "states are not retained";
  }
}

// A read goes out before the pass's merge; a merge of an older pass never takes the state
// back, the merge of the same read sends nothing again, and a sensor the list has not
// brought yet waits for it (its config comes first).
TEST_F(PublisherTest, ReadsGoOutAtOnceAndAnOlderMergeNeverTakesTheStateBack) {
  const MqttSettings settings = Settings();
  SensorList sensors = ThreeSensors();
  for (SensorRecord& record : sensors) record.reading.sequence = 1;
  Subscriber live(broker_);
  auto publisher = Discovered(settings, sensors, live);
  ASSERT_NE(publisher, nullptr);
  const std::string hall = StateTopic(settings, RomText(Hall));
  const std::string cellar = StateTopic(settings, RomText(Cellar));
  // As the worker has it: no name, not merged.
  const auto read = [](const RomCode& rom, float celsius, uint64_t sequence) {
    SensorRecord record = Reading(rom, "", celsius);
    record.present = 0;
    record.reading.sequence = sequence;
    return record;
  };
  const auto temperature = [&](const std::string& topic) {
    const MqttMessage* last = live.Last(topic);
    return last == nullptr ? -1000.0 : Json(last->payload)["temperature"].toDouble();
  };
  // The first states are out once a read after them is.
  const std::string attic = StateTopic(settings, RomText(Attic));
  publisher->OnSensorRead(read(Attic, 21.0f, 2));
  ASSERT_TRUE(live.WaitFor([&](const Messages&) { return temperature(attic) == 21.0; }, Wait));
  live.Clear();

  publisher->OnSensorRead(read(Hall, 24.0f, 5));
  ASSERT_TRUE(live.WaitFor([&](const Messages&) { return temperature(hall) == 24.0; }, Wait));
  EXPECT_EQ(live.Last(AvailabilityTopic(settings, RomText(Hall))), nullptr) << "it was online";

  publisher->OnSnapshotMerged(sensors, {});  // the pass before, merged late
  publisher->OnSensorRead(read(Cellar, -9.5f, 6));
  ASSERT_TRUE(live.WaitFor([&](const Messages&) { return temperature(cellar) == -9.5; }, Wait));
  sensors[0].reading.celsius = 24.0f;
  sensors[0].reading.sequence = 5;
  sensors[1].reading.celsius = -9.5f;
  sensors[1].reading.sequence = 6;
  publisher->OnSnapshotMerged(sensors, {});  // this pass: what went out already
  const RomCode cave = {0x28, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x6B};
  const std::string caveState = StateTopic(settings, RomText(cave));
  publisher->OnSensorRead(read(cave, 5.0f, 7));
  publisher->OnSensorRead(read(Attic, 22.0f, 8));
  ASSERT_TRUE(live.WaitFor([&](const Messages&) { return temperature(attic) == 22.0; }, Wait));
  EXPECT_EQ(Count(live.messages(), hall), 1u) << "neither the old pass nor the same read again";
  EXPECT_EQ(Count(live.messages(), cellar), 1u);
  EXPECT_EQ(live.Last(caveState), nullptr) << "a sensor with no config yet";

  sensors.push_back(Reading(cave, "Подвал", 5.0f));
  sensors.back().reading.sequence = 7;
  sensors[2].reading = {true, 22.0f, true, false, 8};
  publisher->OnSnapshotMerged(sensors, {});
  const std::string caveConfig = ConfigTopic(settings, DiscoveryEntity::Temperature, RomText(cave));
  ASSERT_TRUE(live.WaitFor(HasAll({caveConfig, caveState}), Wait));
  EXPECT_EQ(temperature(caveState), 5.0);
}

TEST_F(PublisherTest, RenameRepublishesAndRemovalEmptiesTheConfigs) {
  const MqttSettings settings = Settings();
  SensorList sensors = ThreeSensors();
  Subscriber live(broker_);
  auto publisher = Discovered(settings, sensors, live);
  ASSERT_NE(publisher, nullptr);

  const std::string hall = RomText(Hall), cellar = RomText(Cellar), attic = RomText(Attic);
  sensors[0].cells[ColName].text = "Зал";
  sensors[1] = Missing(Cellar, "Погреб");  // "Не найден" first: offline ...
  publisher->OnSnapshotMerged(sensors, {});
  ASSERT_TRUE(live.WaitFor(Has(AvailabilityTopic(settings, cellar), "offline"), Wait));
  ASSERT_TRUE(live.WaitFor(HasAll(ConfigTopics(settings, {sensors[0]})), Wait));
  for (DiscoveryEntity entity : DiscoveryEntities) {
    const MqttMessage* config = live.Last(ConfigTopic(settings, entity, hall));
    ExpectConfig(*config, settings, hall, "Зал", entity);
    EXPECT_EQ(Count(live.messages(), ConfigTopic(settings, entity, attic)), 0u)
        << "an unchanged sensor's config is not sent again";
  }

  sensors.erase(sensors.begin() + 1);  // ... then deleted as not found
  publisher->OnSnapshotMerged(sensors, {});
  for (const std::string& topic : {ConfigTopic(settings, DiscoveryEntity::Temperature, cellar),
                                   ConfigTopic(settings, DiscoveryEntity::Problem, cellar),
                                   AvailabilityTopic(settings, cellar)}) {
    EXPECT_TRUE(live.WaitFor(Has(topic, ""), Wait)) << topic << " emptied";
  }

  // Nothing of the removed sensor is left on the broker.
  Subscriber late(broker_);
  ASSERT_TRUE(late.ready());
  ASSERT_TRUE(late.WaitFor(HasAll(ConfigTopics(settings, sensors)), Wait));
  for (const MqttMessage& m : late.messages()) {
    EXPECT_EQ(m.topic.find(cellar), std::string::npos) << m.topic;
  }
}

TEST_F(PublisherTest, BrokerAwayTenSecondsCostsTheReadingsNothing) {
  const MqttSettings settings = Settings();
  auto publisher = Publisher(settings);
  ASSERT_TRUE(WaitForState(*publisher, MqttLinkState::Connected));

  // The passes go on at their pace whatever the broker does.
  std::atomic<bool> feeding{true};
  std::atomic<int> passes{0};
  std::thread feeder([&] {
    SensorList sensors = ThreeSensors();
    while (feeding.load()) {
      sensors[0].reading.celsius = 20.0f + 0.0625f * static_cast<float>(passes.load() % 100);
      publisher->OnSnapshotMerged(sensors, {});
      passes.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(50));
    }
  });

  broker_.Stop();
  ASSERT_TRUE(WaitForState(*publisher, MqttLinkState::Disconnected));
  const int before = passes.load();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int during = passes.load() - before;
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(WaitForState(*publisher, MqttLinkState::Connected));

  // The broker kept nothing: what a client sees now was sent again after the restart.
  Subscriber late(broker_);
  ASSERT_TRUE(late.ready());
  const SensorList sensors = ThreeSensors();
  EXPECT_TRUE(late.WaitFor(HasAll(ConfigTopics(settings, sensors)), Wait));
  EXPECT_TRUE(late.WaitFor(Has("gradovik/status", "online"), Wait));
  EXPECT_TRUE(late.WaitFor(HasAll(StateTopics(settings, {sensors[0]})), Wait))
      << "the changing sensor's states go on";
  feeding.store(false);
  feeder.join();
  EXPECT_GT(during, 20) << "passes while the broker was away";

  // One report per change of the state, not one per attempt (there were dozens).
  const std::vector<std::string> told = Told();
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(told.front(), "MQTT: подключение к " + publisher->Status().endpoint + "…");
  EXPECT_EQ(told.back(), "MQTT: подключено к 127.0.0.1:" + std::to_string(broker_.port()));
  EXPECT_LE(told.size(), 5u) << ::testing::PrintToString(told);
  EXPECT_TRUE(
      told[2].starts_with("MQTT: нет связи с 127.0.0.1:" + std::to_string(broker_.port()) + " — "))
      << told[2];
}

TEST_F(PublisherTest, HomeAssistantOnlineGetsEveryConfigAgain) {
  const MqttSettings settings = Settings();
  const SensorList sensors = ThreeSensors();
  Subscriber live(broker_);
  auto publisher = Discovered(settings, sensors, live);
  ASSERT_NE(publisher, nullptr);

  const std::string port = std::to_string(broker_.port());
  const auto announce = [&](const char* payload) {
    return testsupport::RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t",
                                    "homeassistant/status", "-m", payload})
        .status;
  };
  ASSERT_EQ(announce("offline"), 0);  // Home Assistant going down asks for nothing
  ASSERT_EQ(announce("online"), 0);
  ASSERT_TRUE(live.WaitFor(HasAll(ConfigTopics(settings, sensors)), Wait));
  ASSERT_TRUE(live.WaitFor(HasAll(StateTopics(settings, sensors)), Wait));
  for (const std::string& topic : ConfigTopics(settings, sensors)) {
    EXPECT_EQ(Count(live.messages(), topic), 1u) << topic;
  }
}

TEST_F(PublisherTest, KilledProgramLeavesItsLastWill) {
  Subscriber live(broker_, "gradovik-will/status");
  ASSERT_TRUE(live.ready());
  int output = -1;
  const pid_t child = testsupport::Spawn(
      {GRADOVIK_MQTT_CHILD, "127.0.0.1", std::to_string(broker_.port()), "gradovik-will", "will"},
      "", output);
  ASSERT_GT(child, 0);
  std::string said;
  ASSERT_TRUE(testsupport::ReadUntil(output, "connected\n", testsupport::Deadline(Wait), said));
  ASSERT_TRUE(live.WaitFor(Has("gradovik-will/status", "online"), Wait));
  kill(child, SIGKILL);
  testsupport::Reap(child, testsupport::Deadline(Wait));
  close(output);
  EXPECT_TRUE(live.WaitFor(Has("gradovik-will/status", "offline"), Wait));
}

TEST_F(PublisherTest, StatesAreRepeatedAtTheRefreshIntervalAndOnlyTheLatestWaits) {
  MqttSettings settings = Settings();
  settings.discovery = false;
  MqttTiming timing = Quick();
  timing.refresh = milliseconds(200);
  Subscriber live(broker_, "gradovik/#");
  ASSERT_TRUE(live.ready());
  auto publisher = Publisher(settings, timing);
  ASSERT_TRUE(WaitForState(*publisher, MqttLinkState::Connected));
  SensorList sensors = {Reading(Hall, "Гостиная", 1.0f)};
  const std::string state = StateTopic(settings, RomText(Hall));
  publisher->OnSnapshotMerged(sensors, {});
  EXPECT_TRUE(live.WaitFor([&](const Messages& got) { return Count(got, state) >= 3; }, Wait))
      << "one snapshot, yet a state every refresh";
  EXPECT_EQ(
      Count(live.messages(), ConfigTopic(settings, DiscoveryEntity::Temperature, RomText(Hall))),
      0u)
      << "discovery off";

  // A broker that reads nothing: a thousand passes leave one state each to send.
  SensorList many;
  for (uint8_t i = 0; i < 100; ++i) many.push_back(Reading({0x28, i, 0, 0, 0, 0, 0, 1}, "", 0));
  kill(broker_.pid(), SIGSTOP);
  const uint64_t sentBefore = publisher->Status().messages;
  for (int pass = 1; pass <= 1000; ++pass) {
    for (SensorRecord& record : many) record.reading.celsius = static_cast<float>(pass) / 16;
    publisher->OnSnapshotMerged(many, {});
  }
  const uint64_t sentWhileStopped = publisher->Status().messages - sentBefore;
  kill(broker_.pid(), SIGCONT);
  const std::string last = StateTopic(settings, RomText(many.back().rom));
  EXPECT_TRUE(live.WaitFor(
      Has(last,
          R"({"temperature":62.5,"status":"OK","within_limits":true,"problem":false,"bus":1})"),
      Wait));
  EXPECT_LT(sentWhileStopped, 100u * 1000u / 2) << "states were queued, not replaced";
}

TEST_F(PublisherTest, TwoInstancesOnOneBrokerKeepToTheirOwnTopics) {
  const MqttSettings a = Settings("bus-a", "gradovik-a");
  const MqttSettings b = Settings("bus-b", "gradovik-b");
  const SensorList sensorsA = {Reading(Hall, "Гостиная", 23.5f), Reading(Cellar, "Погреб", 5.0f)};
  const SensorList sensorsB = {Reading(Attic, "Чердак", 21.5f)};
  Subscriber live(broker_);
  ASSERT_TRUE(live.ready());
  auto publisherA = Publisher(a);
  auto publisherB = Publisher(b);
  publisherA->OnSnapshotMerged(sensorsA, {});
  publisherB->OnSnapshotMerged(sensorsB, {});
  std::vector<std::string> all = ConfigTopics(a, sensorsA);
  for (const std::string& t : ConfigTopics(b, sensorsB)) all.push_back(t);
  ASSERT_TRUE(live.WaitFor(HasAll(all), Wait));
  ASSERT_TRUE(live.WaitFor(HasAll(StateTopics(b, sensorsB)), Wait));
  publisherA->Stop();
  ASSERT_TRUE(live.WaitFor(Has("bus-a/status", "offline"), Wait));

  const std::string attic = RomText(Attic);
  for (const MqttMessage& m : live.messages()) {
    const bool ofB = m.topic.find(attic) != std::string::npos;
    if (m.topic.starts_with("homeassistant/")) {
      EXPECT_EQ(Count(live.messages(), m.topic), 1u) << "discovered once: " << m.topic;
      EXPECT_EQ(Text(Json(m.payload)["device"].toObject()["identifiers"].toArray()[0]),
                ofB ? "gradovik-b" : "gradovik-a");
      EXPECT_EQ(Text(Json(m.payload)["state_topic"]).starts_with(ofB ? "bus-b/" : "bus-a/"), true);
    } else if (m.topic.starts_with("bus-a/")) {
      EXPECT_FALSE(ofB) << m.topic;
    } else {
      EXPECT_TRUE(m.topic.starts_with("bus-b/")) << m.topic;
    }
  }
  EXPECT_EQ(live.Last("bus-b/status")->payload, "online");
}

// Two programs given one ClientId: the broker lets each throw the other off. The links that
// end at once make the back-off grow instead of a fight every retry, and the reason names
// the ClientId.
TEST_F(PublisherTest, SameClientIdTwiceBacksOffAndSaysSo) {
  MqttTiming timing = Quick();
  timing.retryFirst = milliseconds(50);
  timing.retryMost = milliseconds(1600);
  timing.stableLink = milliseconds(5000);
  const MqttSettings a = Settings("bus-a", "gradovik-twice");
  const MqttSettings b = Settings("bus-b", "gradovik-twice");
  Subscriber live(broker_, "#");
  ASSERT_TRUE(live.ready());
  auto publisherA = Publisher(a, timing);
  auto publisherB = Publisher(b, timing);
  std::this_thread::sleep_for(milliseconds(4000));
  const std::vector<std::string> told = Told();
  const auto connects = std::count_if(told.begin(), told.end(), [](const std::string& t) {
    return t.starts_with("MQTT: подключено");
  });
  // Without the back-off each would connect every 50 ms or so: some 80 times each.
  EXPECT_GE(connects, 3) << "both took turns";
  EXPECT_LE(connects, 20) << "the retries grew";
  EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& t) {
    return t.find("вероятно, ClientId «gradovik-twice» занят другим клиентом") != std::string::npos;
  })) << testing::PrintToString(told);
  publisherA.reset();
  publisherB.reset();
}

// A discovery prefix that leaves the config topics longer than MQTT can carry: those
// messages are dropped, counted and told once; the states go out all the same.
TEST_F(PublisherTest, MessagesTheProtocolCannotCarryAreCountedAndTheOthersGoOn) {
  MqttSettings settings = Settings("bus-long");
  settings.discoveryPrefix = std::string(65500, 'p');
  const SensorList sensors = {Reading(Hall, "Гостиная", 23.5f), Reading(Cellar, "Погреб", 5.0f)};
  Subscriber live(broker_, "bus-long/#");
  ASSERT_TRUE(live.ready());
  auto publisher = Publisher(settings);
  publisher->OnSnapshotMerged(sensors, {});
  ASSERT_TRUE(live.WaitFor(HasAll(StateTopics(settings, sensors)), Wait));
  const MqttStatus status = publisher->Status();
  EXPECT_EQ(status.state, MqttLinkState::Connected);
  EXPECT_EQ(status.droppedTopic, 4u) << "two configs of each sensor";
  EXPECT_EQ(status.droppedSize, 0u);
  const std::string text = MqttStatusText(status);
  EXPECT_NE(text.find("; отброшено сообщений: 4 (тема длиннее 65535 байт или не в UTF-8)"),
            std::string::npos)
      << text;
  const std::vector<std::string> told = Told();
  EXPECT_EQ(
      std::count_if(told.begin(), told.end(),
                    [](const std::string& t) { return t.find("отброшено") != std::string::npos; }),
      1)
      << "told once, counted always";
}

TEST_F(PublisherTest, SettingsThatDoNotHoldLeaveItOff) {
  MqttSettings badPort = Settings();
  badPort.problem = "Port = «0»: нужен номер от 1 до 65535";
  MqttSettings noFile = Settings();
  noFile.user = "gradovik";
  noFile.passwordFile = "/nonexistent/password";
  MqttSettings noCa = Settings();
  noCa.tls = true;
  noCa.caFile = "/nonexistent/ca.pem";
  MqttSettings badTopic = Settings();
  badTopic.topic = "\xFF\xFE";  // no UTF-8
  MqttSettings badPrefix = Settings();
  badPrefix.discoveryPrefix = "ha\xC0";
  const std::pair<MqttSettings, const char*> cases[] = {
      {badPrefix, "MQTT выключен: DiscoveryPrefix = «ha\xC0»: не годится как тема MQTT"},
      {badTopic, "MQTT выключен: Topic = «\xFF\xFE»: не годится как тема MQTT"},
      {badPort, "MQTT выключен: Port = «0»: нужен номер от 1 до 65535"},
      {noFile,
       "MQTT выключен: PasswordFile: файл «/nonexistent/password» не читается: No such file or "
       "directory"},
      {noCa, "MQTT выключен: CAFile «/nonexistent/ca.pem» не читается"},
  };
  for (const auto& [settings, text] : cases) {
    auto publisher = Publisher(settings);
    publisher->OnSnapshotMerged(ThreeSensors(), {});
    // The password file is read on the client's own thread.
    EXPECT_TRUE(WaitForState(*publisher, MqttLinkState::Off));
    EXPECT_EQ(MqttStatusText(publisher->Status()), text);
  }
  MqttSettings disabled = Settings();
  disabled.enable = false;
  auto publisher = Publisher(disabled);
  EXPECT_EQ(MqttStatusText(publisher->Status()), "");
}

// A broker that wants a user and a password, as `mosquitto_passwd` keeps them.
class PasswordTest : public PublisherTest {
 protected:
  PasswordTest() : PublisherTest("allow_anonymous false\npassword_file passwords\n") {}
  void SetUp() override {
    ASSERT_EQ(testsupport::RunCommand({"mosquitto_passwd", "-b", "-c", broker_.dir() + "/passwords",
                                       "gradovik", "Верный-пароль 1"})
                  .status,
              0);
    PublisherTest::SetUp();
  }
};

TEST_F(PasswordTest, PasswordFileIsUsedAndAWrongOneIsReportedWithoutIt) {
  struct Case {
    const char* fileText;
    MqttLinkState expected;
  };
  const Case cases[] = {
      {"Верный-пароль 1\n", MqttLinkState::Connected},
      {"Верный-пароль 1\r\n", MqttLinkState::Connected},
      {"Неверный-пароль 2\n", MqttLinkState::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileText);
    MqttSettings settings = Settings();
    settings.user = "gradovik";
    settings.passwordFile = broker_.dir() + "/client-password";
    std::ofstream(settings.passwordFile) << c.fileText;
    told_.clear();
    ::testing::internal::CaptureStderr();
    auto publisher = Publisher(settings);
    const bool reached = WaitForState(*publisher, c.expected);
    const std::string reason = publisher->Status().reason;
    publisher->Stop();
    std::vector<std::string> said = Told();
    said.push_back(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(reached);
    if (c.expected == MqttLinkState::Disconnected) {
      EXPECT_EQ(reason, "брокер не разрешил вход (имя пользователя, пароль или права)");
    }
    for (const std::string& text : said) {
      EXPECT_EQ(text.find("пароль 2"), std::string::npos) << text;
      EXPECT_EQ(text.find("пароль 1"), std::string::npos) << text;
    }
  }
}

// A broker on TLS with a certificate of a CA made for the test.
class TlsTest : public PublisherTest {
 protected:
  TlsTest() : PublisherTest("allow_anonymous true\ncertfile server.pem\nkeyfile server.key\n") {}
  void SetUp() override {
    const std::string dir = broker_.dir();
    const auto run = [&](std::vector<std::string> args) {
      return testsupport::RunCommand(args, dir).status == 0;
    };
    // Not its address: a client that names the broker by it meets the wrong name.
    std::ofstream(dir + "/names") << "subjectAltName=DNS:localhost\n";
    ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out",
                     "ca.pem", "-days", "2", "-subj", "/CN=Gradovik test CA"}));
    ASSERT_TRUE(
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}));
    ASSERT_TRUE(
        run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "names"}));
    PublisherTest::SetUp();
  }
};

TEST_F(TlsTest, TheBrokerIsTrustedThroughItsCaOnlyAndEachFailureNamesItsCause) {
  struct Case {
    const char* label;
    std::string host;
    std::string caFile;
    MqttLinkState expected;
    std::string reason;
  };
  const std::string ca = broker_.dir() + "/ca.pem";
  const Case cases[] = {
      {"the test's CA", "localhost", ca, MqttLinkState::Connected, ""},
      {"the system's CA store", "localhost", "", MqttLinkState::Disconnected,
       "ошибка TLS: сертификат брокера подписан центром, которому нет доверия (CAFile)"},
      {"a name the certificate does not hold", "127.0.0.1", ca, MqttLinkState::Disconnected,
       "ошибка TLS: сертификат брокера выдан не на имя 127.0.0.1 (Host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MqttSettings settings = Settings();
    settings.host = c.host;
    settings.tls = true;
    settings.caFile = c.caFile;
    Subscriber live(broker_, "gradovik/#", {"--cafile", broker_.dir() + "/ca.pem"});
    ASSERT_TRUE(live.ready());
    auto publisher = Publisher(settings);
    ASSERT_TRUE(WaitForState(*publisher, c.expected));
    if (c.expected == MqttLinkState::Connected) {
      publisher->OnSnapshotMerged(ThreeSensors(), {});
      EXPECT_TRUE(live.WaitFor(HasAll(StateTopics(settings, ThreeSensors())), Wait));
    } else {
      EXPECT_EQ(publisher->Status().reason, c.reason);
    }
  }
}

}  // namespace
