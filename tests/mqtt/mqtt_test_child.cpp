// A publisher in a process of its own: argv host port topic clientId. Prints "connected"
// once the broker took it, then publishes one sensor until it is killed.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mqtt/mqtt.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  MqttSettings settings;
  settings.enable = true;
  settings.host = argv[1];
  settings.port = static_cast<uint16_t>(std::atoi(argv[2]));
  settings.topic = argv[3];
  settings.clientId = argv[4];
  MqttPublisher publisher(settings);
  publisher.OnStatusChange([](const MqttStatus& status) {
    if (status.state == MqttLinkState::Connected) std::printf("connected\n");
    std::fflush(stdout);
  });
  publisher.Start();
  SensorList sensors(1);
  sensors[0].rom = {0x28, 1, 2, 3, 4, 5, 6, 7};
  sensors[0].present = 1;
  sensors[0].reading = {true, 20.0f, true};
  for (;;) {
    publisher.OnSnapshotMerged(sensors, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
