#pragma once
// Alerts that reach a person anywhere: the episodes of monitor/ sent to the channels of the
// settings' group [Alerts] (ntfy, Telegram, e-mail, webhooks). Each channel sends on a thread
// of its own from a bounded queue, so that a channel that is down, slow or never answers
// costs the readings and the other channels nothing; a failed send is tried again after 1 s,
// 2 s, 4 s ... up to 5 min, for at most an hour, and then counted as lost.
//
// When two programs on one machine have the same channels, one of them sends: the first to
// take the channels' lock, an abstract Unix socket named after them; the other takes it over
// once the first has ended.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/delivery.h"
#include "monitor/alerts.h"
#include "monitor/snapshot_listener.h"
#include "settings/alert_channels.h"

class Clock;
struct Settings;

struct ChannelTiming {
  std::chrono::milliseconds retryFirst{1000};      // doubled after each failed attempt ...
  std::chrono::milliseconds retryMost{300000};     // ... up to this
  std::chrono::milliseconds giveUpAfter{3600000};  // a message not sent by then is lost
  // A wait for a retry looks at the clock at least this often (the clock may be virtual).
  std::chrono::milliseconds clockCheck{1000};
  DeliveryLimits limits;
  size_t queueBound = 32;  // per channel; the oldest waiting message makes room, lost
};

enum class ChannelState : uint8_t {
  Off,      // a setting or its secret file refused: see result
  Standby,  // another program on this machine sends through the same channels
  Ready,    // nothing sent yet
  Sent,     // the last message reached the server
  Failing,  // the last attempt failed: see result; retries go on
};

struct ChannelStatus {
  std::string name;
  ChannelKind kind = ChannelKind::Ntfy;
  std::string address;  // never a token: Telegram's is the API's base
  ChannelState state = ChannelState::Ready;
  std::string result;  // in Russian: the last result, or why the channel is off
  std::array<uint64_t, NoticeKindCount> sent{};  // messages the server took, by kind
  uint64_t lost = 0;     // given up after the retries, or pushed out of a full queue
  uint64_t dropped = 0;  // over the channel's limit an hour
  uint64_t attempts = 0;
  size_t queued = 0;
};

// "выключен", "ожидает", "готов", "отправлено", "ошибка".
const char* ChannelStateText(ChannelState state);
// "уведомления ntfy-1 (ntfy, https://ntfy.sh/…): отправлено в 16:05:03" and the like: the
// service's line.
std::string ChannelStatusText(const ChannelStatus& status);

class AlertChannels : public AlertSink, public SnapshotListener {
 public:
  // alerts: the episodes' states, for the reminders; monitorSettings: the limits and the port
  // the messages name. The clock times the retries, the limits an hour and the reminders.
  AlertChannels(AlertChannelsSettings settings, const SensorAlerts& alerts,
                const Settings& monitorSettings, Clock& clock, ChannelTiming timing = {});
  ~AlertChannels() override;
  AlertChannels(const AlertChannels&) = delete;
  AlertChannels& operator=(const AlertChannels&) = delete;

  // Told on a channel's thread after each change of its state or result, and by Start for a
  // channel that starts off or waiting. Set before Start.
  void OnStatusChange(std::function<void(const ChannelStatus&)> changed);
  // Starts a thread per channel, which reads its secret file first.
  void Start();
  // Ends the threads, cutting off a send in flight.
  void Stop();

  // On the thread that merges: the episodes' notices are collected, then sent after the
  // pass with the facts of its sensors. Never waits for the network.
  void OnAlertNotice(const AlertNotice& notice) override;
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;
  void OnBusesMerged(const SensorList& sensors, const BusStats& sum,
                     const EachBusStats& each) override;
  // Now and then on the same thread: no new reading for StaleMinutes, also when no pass comes.
  void OnTick();
  // Queues a test message on the channel of that index; false when it is off.
  bool SendTest(size_t index);

  size_t size() const;
  std::vector<ChannelStatus> Statuses() const;
  size_t QueueLength() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
