// How soon a sensor's new state reaches a subscriber: 100 thermometers on the in-process
// virtual bus at the real line's byte times, the worker, the publisher and a real mosquitto
// on loopback, with every sensor's temperature changed after each pass. Figures from each
// sensor's select on the wire, and from the change, to the subscriber's arrival; once with
// the states taken from the merged pass alone, and once with each one sent as it is read.
// Prints figures; asserts nothing.
//
//   bench_mqtt_reads [PASSES]     default 6
//
// The merge runs on the worker's thread here, right after the pass is handed over; in the
// programs it runs on the loop thread a moment later, so the first figure is if anything
// shorter here than there.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "monitor/monitor.h"
#include "mqtt/messages.h"
#include "mqtt/mqtt.h"
#include "onewire/serial_master.h"
#include "sim/rom_text.h"
#include "sim/virtual_bus.h"
#include "tests/support/mosquitto_process.h"

namespace {

constexpr int Sensors = 100;
constexpr const char* Port = "/dev/sim-bench";

using bench::Percentile;
using bench::Seconds;

// The temperature of pass k: a new one each pass, exact in 1/16 °C.
float CelsiusOf(uint64_t pass) {
  return 10.0f + static_cast<float>(pass % 64) / 16;
}

// The GUI thread's part done at once: the pass merged and handed to the publisher, then
// every temperature changed for the next pass.
class Outlet : public MonitorEvents {
 public:
  Outlet(SharedSnapshot& shared, MqttPublisher& publisher, VirtualBus& bus, Settings& settings,
         bool early, uint64_t passes)
      : shared_(shared),
        publisher_(publisher),
        bus_(bus),
        settings_(settings),
        early_(early),
        passes_(passes) {}

  void PostSnapshotReady() override {
    SensorSnapshot fetched = FetchSnapshot(shared_);
    if (fetched.changes & SnapshotRecordsChanged) MergeSnapshot(list_, fetched);
    publisher_.OnSnapshotMerged(list_, fetched.stats);
    if (fetched.stats.passes <= pass_) return;
    pass_ = fetched.stats.passes;
    changedAt[pass_ + 1] = Seconds(CLOCK_REALTIME);
    for (const DeviceSetup& device : bus_.Devices())
      bus_.SetTemperature(device.rom, CelsiusOf(pass_ + 1));
    if (pass_ >= passes_) settings_.stopRequested.store(1);
  }
  void ShowSearchStatus(const BusNotice&) override {}
  void SensorRead(const SensorRecord& record) override {
    if (early_) publisher_.OnSensorRead(record);
  }

  std::map<uint64_t, double> changedAt;  // by the pass that reads the change

 private:
  SharedSnapshot& shared_;
  MqttPublisher& publisher_;
  VirtualBus& bus_;
  Settings& settings_;
  const bool early_;
  const uint64_t passes_;
  uint64_t pass_ = 0;
  SensorList list_;
};

struct Figures {
  std::vector<double> fromReadMs, fromChangeMs;
  double passMs = 0;
};

// "<arrival> <topic> <payload>" lines as mosquitto_sub prints them.
struct Arrival {
  double at;
  std::string rom;
  float celsius;
};

// What the subscriber prints, read as it comes: a full pipe would hold its stamps back.
class SubscriberOutput {
 public:
  explicit SubscriberOutput(int fd)
      : reader_([this, fd] {
          while (!done_.load()) {
            std::string more;
            testsupport::ReadUntil(fd, "\x01", testsupport::Deadline(100), more);
            const std::lock_guard lock(mutex_);
            text_ += more;
          }
        }) {}
  // Once the last messages have had time to come.
  std::string Finish() {
    timespec pause{0, 500'000'000};
    nanosleep(&pause, nullptr);
    done_.store(true);
    reader_.join();
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

std::vector<Arrival> ParseArrivals(const std::string& text) {
  std::vector<Arrival> arrivals;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const size_t topicAt = line.find(' ') + 1, payloadAt = line.find(' ', topicAt) + 1;
    const std::string topic = line.substr(topicAt, payloadAt - topicAt - 1);
    const size_t value = line.find("\"temperature\":", payloadAt);
    if (value == std::string::npos || topic.size() < 12) continue;
    const std::string rom =
        topic.substr(topic.find('/') + 1, topic.rfind('/') - topic.find('/') - 1);
    arrivals.push_back(
        {std::atof(line.c_str()), rom, static_cast<float>(std::atof(line.c_str() + value + 14))});
  }
  return arrivals;
}

bool Run(bool early, uint64_t passes, Figures& figures) {
  testsupport::Broker broker("allow_anonymous true\nset_tcp_nodelay true\n");
  if (!broker.Start()) return false;
  int output = -1;
  const pid_t subscriber =
      testsupport::Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                          "-t", "bench/+/state", "-F", "%U %t %p"},
                         "", output);
  MqttSettings mqtt;
  mqtt.enable = true;
  mqtt.host = "127.0.0.1";
  mqtt.port = broker.port();
  mqtt.topic = "bench";
  mqtt.clientId = early ? "bench-early" : "bench-merged";
  SubscriberOutput received(output);
  MqttPublisher publisher(mqtt);
  publisher.Start();
  while (publisher.Status().state != MqttLinkState::Connected) {
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }

  VirtualBus bus(SystemClock());
  Settings settings;
  std::map<std::string, std::string> romOfTrace;  // the trace's text to the topic's
  for (int i = 1; i <= Sensors; ++i) {
    const RomCode rom = MakeRom(FamilyDS18B20, 0x9E3779B97F4Aull * i);
    bus.AddDevice(DeviceSetup{rom, CelsiusOf(1)});
    settings.knownRoms.push_back(rom);
    romOfTrace["Match ROM " + SimRomText(rom)] = RomText(rom);
  }
  // Each select of a thermometer, by the pass it belongs to (Convert T starts one).
  std::mutex traceMutex;
  uint64_t tracePass = 0;
  std::map<std::pair<uint64_t, std::string>, double> selectedAt;
  std::vector<double> convertAt;
  bus.SetTraceSink([&](const std::string& line) {
    const std::lock_guard lock(traceMutex);
    if (line == "Convert T") {
      ++tracePass;
      convertAt.push_back(Seconds(CLOCK_REALTIME));
      return;
    }
    const auto rom = romOfTrace.find(line);
    if (rom != romOfTrace.end())
      selectedAt.try_emplace({tracePass, rom->second}, Seconds(CLOCK_REALTIME));
  });
  SimSerialService serial(bus, SimSerialService::Pacing::RealTime);
  settings.portName.Store(Port);
  settings.interval.store(1);
  SharedSnapshot shared;
  Outlet outlet(shared, publisher, bus, settings, early, passes);
  SerialLinkMaster master(serial, SystemClock());
  WorkerContext context{settings, shared, outlet, SystemClock(), master, settings};
  MeasurementWorker(context);
  master.Close();
  bus.SetTraceSink(nullptr);

  const std::vector<Arrival> arrivals = ParseArrivals(received.Finish());
  publisher.Stop();
  kill(subscriber, SIGTERM);
  testsupport::Reap(subscriber, testsupport::Deadline(5000));
  // The first pass of each sensor's new value counts; the first two passes warm up.
  std::map<std::pair<uint64_t, std::string>, bool> counted;
  for (const Arrival& a : arrivals) {
    for (uint64_t pass = 3; pass <= passes; ++pass) {
      if (a.celsius != CelsiusOf(pass) || counted[{pass, a.rom}]) continue;
      const auto selected = selectedAt.find({pass, a.rom});
      if (selected == selectedAt.end()) continue;
      counted[{pass, a.rom}] = true;
      figures.fromReadMs.push_back((a.at - selected->second) * 1000);
      figures.fromChangeMs.push_back((a.at - outlet.changedAt[pass]) * 1000);
    }
  }
  if (convertAt.size() > 2)
    figures.passMs = (convertAt.back() - convertAt[1]) * 1000 / (convertAt.size() - 2);
  return !figures.fromReadMs.empty();
}

void Print(const char* what, const std::vector<double>& before, const std::vector<double>& now) {
  std::printf("| %s | %.0f / %.0f / %.0f | %.1f / %.1f / %.1f |\n", what, Percentile(before, 0.5),
              Percentile(before, 0.99), Percentile(before, 1.0), Percentile(now, 0.5),
              Percentile(now, 0.99), Percentile(now, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t passes = argc > 1 ? std::max(4, std::atoi(argv[1])) : 6;
  Figures merged, early;
  if (!Run(false, passes, merged) || !Run(true, passes, early)) {
    std::fprintf(stderr, "bench_mqtt_reads: no state reached the subscriber\n");
    return 1;
  }
  std::printf(
      "%d thermometers, every temperature changed after each pass (a pass every %.2f s), to "
      "mosquitto on loopback; %zu and %zu states measured\n\n"
      "| ms to the subscriber: median / p99 / max | from the merged pass (before) | as each is "
      "read (now) |\n|---|---:|---:|\n",
      Sensors, merged.passMs / 1000, merged.fromReadMs.size(), early.fromReadMs.size());
  Print("from the sensor's select on the wire", merged.fromReadMs, early.fromReadMs);
  Print("from the change on the bus", merged.fromChangeMs, early.fromChangeMs);
  return 0;
}
