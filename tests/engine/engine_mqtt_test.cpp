// The engine's MQTT publisher against a real mosquitto: its state on the face's tool tip
// and to the service's hook, and a rename passed on without waiting for a pass.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include "engine/engine.h"
#include "mqtt/messages.h"
#include "settings/ini.h"
#include "settings/mqtt_settings.h"
#include "tests/support/mosquitto_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::Broker;
using testsupport::MqttMessage;
using testsupport::Subscriber;

// Starts a real broker, subscribes to it, and runs a whole engine whose settings file points at
// that broker. The engine reports its connection state to Face, which keeps the last tool tip, and
// to a hook that collects each text. The test pumps the Qt event loop itself while it waits for a
// state. It then goes through three phases in order: connected, renamed, and broker gone.
class Face : public EngineView {
 public:
  int RowCount() override { return rows; }
  void ResetRows(int count) override { rows = count; }
  std::string CellText(int, int) override { return ""; }
  void SetCellText(int, int, const std::string&) override {}
  int32_t CellColor(int, int) override { return ColorDefault; }
  void SetCellColor(int, int, int32_t) override {}
  void SetCellToolTip(int, int, const std::string&) override {}
  void SetStatusText(const std::string&) override {}
  void SetServerStatusText(const std::string&) override {}
  void SetServerToolTip(const std::string& text) override { toolTip = text; }

  int rows = 0;
  std::string toolTip;
};

// Runs the loop until `done` holds or the (stretched) deadline passes.
bool ProcessUntil(const std::function<bool()>& done) {
  const auto deadline = testsupport::Deadline(15000);
  while (!done()) {
    if (testsupport::TestClock::now() >= deadline) return false;
    // No exec() runs in this test, so queued events are delivered here and nowhere else while it
    // waits.
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(EngineMqtt, StateReachesTheFaceAndARenameGoesOutAtOnce) {
  // QCoreApplication keeps a reference to argc and the argv pointer, so both are locals that
  // outlive it.
  int argc = 1;
  char name[] = "engine_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Broker broker;
  ASSERT_TRUE(broker.Start());
  const std::string port = std::to_string(broker.port());
  LoadMqttGroup(IniFile::Parse("[MQTT]\nEnable = 1\nHost = 127.0.0.1\nPort = " + port +
                               "\nClientId = engine-test\n"),
                MqttFileGroup);
  // Subscribed before the engine exists, so a message it publishes on start cannot be missed.
  Subscriber live(broker, "homeassistant/sensor/#");
  ASSERT_TRUE(live.ready());

  testsupport::TempDir folder;
  Face face;
  Engine engine(face, PathsInFolder(folder.path()));
  std::vector<std::string> told;
  // Hooked up before StartWorker; set later, it could miss the "connecting" state expected as
  // told[0].
  engine.OnMqttStatusChange([&](const MqttStatus& status) {
    told.push_back(MqttStatusText(status));
    EXPECT_EQ(face.toolTip, told.back()) << "the face shows it first";
  });
  SensorRecord hall;
  hall.rom = {0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};
  hall.cells[ColName].text = "Гостиная";
  engine.sensors().push_back(hall);
  // No adapter, and an hour between attempts: no pass can carry the rename below.
  engine.settings().interval.store(3600);
  engine.StartWorker("");
  const std::string connected = "MQTT: подключено к 127.0.0.1:" + port;
  ASSERT_TRUE(ProcessUntil([&] { return face.toolTip == connected; })) << face.toolTip;

  // A rename in the window: the redraw alone carries it to the broker.
  engine.sensors()[0].cells[ColName].text = "Зал";
  engine.view().UpdateSensorView(ViewRedraw);
  // The file above sets no topic keys, so default settings give the same topic as the engine's.
  MqttSettings settings;
  const std::string topic = ConfigTopic(settings, DiscoveryEntity::Temperature, RomText(hall.rom));
  EXPECT_TRUE(live.WaitFor(
      [&](const std::vector<MqttMessage>& got) {
        for (const MqttMessage& m : got) {
          // A payload that is no JSON object yields an empty object, its name reads as "", and the
          // search goes on.
          const QJsonObject config =
              QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object();
          if (m.topic == topic && config["name"].toString() == QString("Зал")) return true;
        }
        return false;
      },
      5000));

  broker.Stop();
  // Only the start is compared, since the reason after the dash is not fixed here.
  const std::string lost = "MQTT: нет связи с 127.0.0.1:" + port + " — ";
  EXPECT_TRUE(ProcessUntil([&] { return face.toolTip.starts_with(lost); })) << face.toolTip;
  engine.Stop();
  // Connecting, connected and lost make three; further attempts after the loss may add more.
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told[0], "MQTT: подключение к 127.0.0.1:" + port + "…");
  EXPECT_EQ(told[1], connected);
}

}  // namespace
