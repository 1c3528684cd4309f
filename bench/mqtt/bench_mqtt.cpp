// What publishing a pass of 100 sensors costs: CPU on the merging thread (the listener
// call) and on the client's thread, and the time from the pass' end until a subscriber
// has the last of its states, all against a real mosquitto on loopback.
//
//   bench_mqtt [passes, default 300]
//
// Every pass changes every sensor, so each one sends 100 states. The subscriber is
// mosquitto_sub in a child process, which stamps each message on arrival.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "mqtt/mqtt.h"
#include "tests/support/mosquitto_process.h"

namespace {

constexpr int Sensors = 100;
constexpr double CpuGoalMs = 2.0;
constexpr double LatencyGoalMs = 50.0;

using bench::Percentile;
using bench::Seconds;

// "<arrival> <topic> <payload>" lines until all Sensors states of the pass are in; the
// latest arrival, -1 when they did not come.
double LastArrival(int fd, const std::string& payload, std::string& pending) {
  int seen = 0;
  double last = -1;
  const auto deadline = testsupport::Deadline(5000);
  while (seen < Sensors) {
    size_t end = pending.find('\n');
    if (end == std::string::npos) {
      std::string more;
      if (!testsupport::ReadUntil(fd, "\n", deadline, more)) return -1;
      pending += more;
      continue;
    }
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (line.ends_with(payload)) {
      ++seen;
      last = std::max(last, std::atof(line.c_str()));
    }
  }
  return last;
}

void PrintFigure(const char* what, const std::vector<double>& ms, double goal) {
  std::printf("  %-34s median %7.3f  p99 %7.3f  max %7.3f ms   (goal <= %.0f ms)\n", what,
              Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0), goal);
}

// One run of `passes` against a broker with `brokerConfig`; false when it failed.
bool Run(int passes, const std::string& brokerConfig, const char* label) {
  testsupport::Broker broker("allow_anonymous true\n" + brokerConfig);
  if (!broker.Start()) {
    std::fprintf(stderr, "bench_mqtt: mosquitto did not start\n");
    return false;
  }
  int output = -1;
  const pid_t subscriber =
      testsupport::Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                          "-t", "bench/+/state", "-F", "%U %t %p"},
                         "", output);

  MqttSettings settings;
  settings.enable = true;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  settings.topic = "bench";
  settings.clientId = "bench";
  MqttPublisher publisher(settings);
  publisher.Start();
  while (publisher.Status().state != MqttLinkState::Connected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  SensorList sensors(Sensors);
  for (int i = 0; i < Sensors; ++i) {
    SensorRecord& r = sensors[i];
    r.rom = {0x28, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0x5A};
    r.present = 1;
    r.cells[ColName].text = "Датчик " + std::to_string(i + 1);
    r.facts.state = SensorState::Ok;
    r.reading = {true, 0, true};
  }
  std::string pending;
  std::vector<double> listenerMs, clientMs, latencyMs;
  for (int pass = -10; pass < passes; ++pass) {  // the first ten warm up: configs, caches
    const float celsius = static_cast<float>(pass + 20) / 16;
    for (SensorRecord& r : sensors) r.reading.celsius = celsius;
    char payload[80];
    std::snprintf(payload, sizeof payload, "{\"temperature\":%g,\"status\":\"OK\"", celsius);
    const std::string expected = payload + std::string(",\"within_limits\":true}");

    const double processBefore = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double threadBefore = Seconds(CLOCK_THREAD_CPUTIME_ID);
    const double passEnd = Seconds(CLOCK_REALTIME);
    publisher.OnSnapshotMerged(sensors, {});
    const double listener = Seconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore;
    const double arrival = LastArrival(output, expected, pending);
    if (arrival < 0) {
      std::fprintf(stderr, "bench_mqtt: the states of pass %d did not arrive\n", pass);
      return false;
    }
    // The reading of the subscriber's pipe is this thread's own, outside the figures.
    const double mainThread = Seconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore;
    const double client = Seconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore - mainThread;
    if (pass < 0) continue;
    listenerMs.push_back(listener * 1000);
    clientMs.push_back(std::max(client, 0.0) * 1000);
    latencyMs.push_back((arrival - passEnd) * 1000);
  }
  std::vector<double> totalMs(listenerMs.size());
  for (size_t i = 0; i < totalMs.size(); ++i) totalMs[i] = listenerMs[i] + clientMs[i];

  std::printf("MQTT: %d passes of %d sensors, every state changed, to mosquitto on loopback, %s\n",
              passes, Sensors, label);
  std::printf(" CPU per pass\n");
  PrintFigure("listener call (merging thread)", listenerMs, CpuGoalMs);
  PrintFigure("client thread", clientMs, CpuGoalMs);
  PrintFigure("both", totalMs, CpuGoalMs);
  std::printf(" From the pass' end to the subscriber\n");
  PrintFigure("last of the 100 states", latencyMs, LatencyGoalMs);
  std::printf(" messages handed to the broker: %llu\n",
              static_cast<unsigned long long>(publisher.Status().messages));
  publisher.Stop();
  kill(subscriber, SIGTERM);
  testsupport::Reap(subscriber, testsupport::Deadline(5000));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  // The broker's own forwarding to the subscriber is part of the second figure: with its
  // default it waits for the subscriber's delayed acknowledgement (about 40 ms) now and then.
  const bool ran = Run(passes, "set_tcp_nodelay true\n", "broker with set_tcp_nodelay") &&
                   Run(passes, "", "broker as installed");
  return ran ? 0 : 1;
}
