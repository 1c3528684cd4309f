// What the alert channels cost and how fast they are, against real peers on loopback:
//  - CPU per pass on the merging thread with 100 sensors and four channels configured and
//    idle, beside today's figure of the same run without channels (goal: no measurable
//    change), and the channels' own threads meanwhile;
//  - the time from the pass that confirms a limit crossing (the third in a row) to the
//    receiver having the message: a webhook over HTTPS, ntfy over HTTP, e-mail with STARTTLS
//    and login (goal: under 1 s);
//  - memory with a dead channel through an hour of failing sends on the virtual clock, one
//    new alert a minute, beside the figure before it.
//
//   bench_channels [passes, default 2000]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/figures.h"
#include "channels/channels.h"
#include "monitor/monitor.h"
#include "sim/virtual_bus.h"
#include "tests/channels/receiver.h"
#include "tests/support/mosquitto_process.h"

namespace {

using namespace channeltest;
using Texts = std::vector<std::pair<std::string, std::string>>;

constexpr int Sensors = 100;
constexpr double LatencyGoalMs = 1000;

using bench::Percentile;
using bench::Seconds;

AlertChannelsSettings FromTexts(const Texts& texts) {
  AlertChannelsGroup group;
  group.texts = texts;
  return AlertChannelsFrom(group);
}

SensorList Bus(int outOfLimits = -1) {
  SensorList sensors(Sensors);
  for (int i = 0; i < Sensors; ++i) {
    SensorRecord& r = sensors[i];
    r.rom = {FamilyDS18B20, static_cast<uint8_t>(i + 1), 0, 0, 0, 0, 0, 0x5A};
    r.present = 1;
    r.cells[ColName].text = "Датчик " + std::to_string(i + 1);
    r.cells[ColStatus].text = "OK";
    r.facts.state = SensorState::Ok;
    r.reading = {true, i == outOfLimits ? 35.0f : 21.5f, i != outOfLimits, false};
  }
  return sensors;
}

// Microseconds of this thread's CPU per pass: the episodes and, when given, the channels.
std::vector<double> PassCpu(int passes, AlertChannels* channels, Settings& settings, Clock& clock) {
  SensorAlerts alerts(settings, clock);
  AlertWatch watch(alerts);
  if (channels != nullptr) watch.AddSink(*channels);
  SensorList sensors = Bus();
  BusStats stats;
  std::vector<double> us;
  for (int pass = -50; pass < passes; ++pass) {
    ++stats.passes;
    NotePass(sensors, 0, stats);
    const double before = Seconds(CLOCK_THREAD_CPUTIME_ID);
    watch.OnSnapshotMerged(sensors, stats);
    if (channels != nullptr) channels->OnSnapshotMerged(sensors, stats);
    const double spent = Seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    if (pass >= 0) us.push_back(spent * 1e6);
  }
  return us;
}

void IdleCost(int passes) {
  Settings settings;
  settings.thermoControl = 1;
  settings.thermoMin = 0;
  settings.thermoMax = 28;
  FakeClock clock(0);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  TempDir files;
  WriteText(files.path() + "/secret", "s3cret\n");
  SensorAlerts episodes(settings, clock);
  AlertChannels channels(FromTexts({{"Count", "4"},
                                    {"Kind_1", "ntfy"},
                                    {"Address_1", "http://" + closed + "/t"},
                                    {"Kind_2", "telegram"},
                                    {"Address_2", "http://" + closed},
                                    {"SecretFile_2", files.path() + "/secret"},
                                    {"To_2", "1"},
                                    {"Kind_3", "webhook"},
                                    {"Address_3", "http://" + closed},
                                    {"Kind_4", "email"},
                                    {"Address_4", "smtp://" + closed},
                                    {"From_4", "a@b.c"},
                                    {"To_4", "d@e.f"}}),
                         episodes, settings, clock);
  channels.Start();
  const std::vector<double> today = PassCpu(passes, nullptr, settings, clock);
  const double processBefore = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double threadBefore = Seconds(CLOCK_THREAD_CPUTIME_ID);
  const double wallBefore = Seconds(CLOCK_MONOTONIC);
  const std::vector<double> with = PassCpu(passes, &channels, settings, clock);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double others = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) -
                        (Seconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore);
  const double wall = Seconds(CLOCK_MONOTONIC) - wallBefore;
  std::printf("CPU per pass of %d sensors on the merging thread, %d passes, all within limits\n",
              Sensors, passes);
  std::printf("  %-30s median %7.2f  p99 %7.2f us\n", "today, without channels",
              Percentile(today, 0.5), Percentile(today, 0.99));
  std::printf("  %-30s median %7.2f  p99 %7.2f us   (goal: no measurable change)\n",
              "with 4 idle channels", Percentile(with, 0.5), Percentile(with, 0.99));
  std::printf("  the channels' 4 threads meanwhile: %.3f ms of CPU in %.2f s\n",
              std::max(others, 0.0) * 1000, wall);
}

struct LatencyCase {
  const char* label;
  Texts channel;  // the keys of channel 1
  Receiver* receiver;
};

// Episodes of sensor after sensor, so that no notice waits for its sensor's minute.
void Latency(const LatencyCase& c, int episodes) {
  Settings settings;
  settings.thermoControl = 1;
  settings.thermoMin = 0;
  settings.thermoMax = 28;
  FakeClock clock(0);
  SensorAlerts alerts(settings, clock);
  AlertWatch watch(alerts);
  Texts texts = {{"Count", "1"}, {"PerHour_1", "3600"}};
  texts.insert(texts.end(), c.channel.begin(), c.channel.end());
  AlertChannels channels(FromTexts(texts), alerts, settings, clock);
  watch.AddSink(channels);
  channels.Start();
  BusStats stats;
  std::vector<double> ms;
  for (int episode = 0; episode < episodes; ++episode) {
    SensorList out = Bus(episode % Sensors), back = Bus();
    for (int pass = 0; pass < AlertPasses; ++pass) {
      ++stats.passes;
      NotePass(out, 0, stats);
      const double start = Seconds(CLOCK_REALTIME);
      watch.OnSnapshotMerged(out, stats);
      channels.OnSnapshotMerged(out, stats);
      clock.SleepMs(1000);
      if (pass < AlertPasses - 1) continue;
      const auto& got = c.receiver->WaitFor(static_cast<size_t>(2 * episode + 1), 10000);
      if (got.size() != static_cast<size_t>(2 * episode + 1)) {
        std::fprintf(stderr, "bench_channels: %s: message %d did not arrive\n", c.label, episode);
        return;
      }
      ms.push_back((got.back()["at"].toDouble() - start) * 1000);
    }
    clock.SleepMs(60000);                             // past the sensor's minute of notices
    for (int pass = 0; pass < AlertPasses; ++pass) {  // back, with its recovery message
      ++stats.passes;
      NotePass(back, 0, stats);
      watch.OnSnapshotMerged(back, stats);
      channels.OnSnapshotMerged(back, stats);
      clock.SleepMs(1000);
    }
    c.receiver->WaitFor(static_cast<size_t>(2 * episode + 2), 10000);
  }
  std::printf("  %-30s median %7.1f  p99 %7.1f  max %7.1f ms   (goal < %.0f ms)\n", c.label,
              Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0), LatencyGoalMs);
}

struct Memory {
  long rssKiB;
  size_t heapBytes;
};

Memory MemoryNow() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return {resident * sysconf(_SC_PAGESIZE) / 1024, mallinfo2().uordblks};
}

void DeadChannelHour() {
  Settings settings;
  FakeClock clock(0);
  SensorAlerts alerts(settings, clock);
  ChannelTiming timing;
  timing.clockCheck = std::chrono::milliseconds(1);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  AlertChannels channels(
      FromTexts({{"Count", "1"}, {"Kind_1", "webhook"}, {"Address_1", "http://" + closed}}), alerts,
      settings, clock, timing);
  channels.Start();
  const Memory before = MemoryNow();
  size_t mostQueued = 0;
  for (int second = 0; second < 3600; ++second) {
    if (second % 60 == 0) channels.SendTest(0);
    clock.SleepMs(1000);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    mostQueued = std::max(mostQueued, channels.QueueLength());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Memory after = MemoryNow();
  const ChannelStatus status = channels.Statuses()[0];
  std::printf("A dead channel (connection refused) through a virtual hour, an alert a minute\n");
  std::printf("  %-30s RSS %6ld KiB  heap in use %8zu bytes\n", "before", before.rssKiB,
              before.heapBytes);
  std::printf("  %-30s RSS %6ld KiB  heap in use %8zu bytes\n", "after the hour", after.rssKiB,
              after.heapBytes);
  std::printf("  attempts %llu, lost %llu, most queued %zu (bound %zu)\n",
              static_cast<unsigned long long>(status.attempts),
              static_cast<unsigned long long>(status.lost), mostQueued, timing.queueBound);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  IdleCost(passes);

  TestCa ca;
  TempDir files;
  WriteText(files.path() + "/mail-password", "bench\n");
  Receiver https({"http", "--cert", ca.cert(), "--key", ca.key()});
  Receiver http({"http"});
  Receiver smtp({"smtp", "--cert", ca.cert(), "--key", ca.key(), "--user", "bench",
                 "--password-file", files.path() + "/mail-password"});
  if (https.port() == 0 || http.port() == 0 || smtp.port() == 0) {
    std::fprintf(stderr, "bench_channels: a receiver did not start\n");
    return 1;
  }
  std::printf("From the third pass out of the limits to the receiver having the message\n");
  const int episodes = 30;
  Latency({"webhook over HTTPS",
           {{"Kind_1", "webhook"},
            {"Address_1", "https://localhost:" + std::to_string(https.port())},
            {"CAFile_1", ca.ca()}},
           &https},
          episodes);
  Latency({"ntfy over HTTP",
           {{"Kind_1", "ntfy"},
            {"Address_1", "http://127.0.0.1:" + std::to_string(http.port()) + "/t"}},
           &http},
          episodes);
  Latency({"e-mail, STARTTLS and login",
           {{"Kind_1", "email"},
            {"Address_1", "smtp://localhost:" + std::to_string(smtp.port())},
            {"CAFile_1", ca.ca()},
            {"User_1", "bench"},
            {"SecretFile_1", files.path() + "/mail-password"},
            {"From_1", "bench@example.org"},
            {"To_1", "anna@example.org"}},
           &smtp},
          episodes);
  DeadChannelHour();
  return 0;
}
