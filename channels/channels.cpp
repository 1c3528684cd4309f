/*
 * Turns alert notices into messages and delivers them over the configured channels, each with its
 * own queue and thread, so one failing channel does not hold up another. Notices wait in pending
 * until a merge, which adds the bus alerts, builds a message per notice and offers it to the
 * lanes; a lane's thread then works from the head of its queue. Notices are queued only while this
 * program holds the socket lock. A lane's mutex guards its queue and status, but pending, nextId
 * and the episodes have no lock, so the calls that touch them must come from one thread.
 */
#include "channels/channels.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "monitor/bus_alerts.h"
#include "monitor/history_feed.h"
#include "monitor/limits.h"
#include "monitor/monitor.h"
#include "onewire/clock.h"
#include "settings/secret_file.h"

namespace {

constexpr uint32_t HourMs = 3600 * 1000;

struct Job {
  ChannelMessage message;
  uint32_t queuedAtMs = 0;
};

// A channel's record of the sensor episode it last told of, for its one reminder.
struct Episode {
  AlertState state = AlertState::Normal;
  // The reminder's delay counts from this telling, not from the moment the sensor left its normal
  // state.
  uint32_t toldAtMs = 0;
  bool reminded = false;
  ChannelMessage message;
};

// Recovery and the bus kinds fall to Normal, which Offer reads as "no episode to keep".
AlertState StateOfKind(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::OutOfLimits:
      return AlertState::OutOfLimits;
    case NoticeKind::Failure:
      return AlertState::Failed;
    default:
      return AlertState::Normal;
  }
}

// FNV-1a of the channels' texts: two programs with the same channels share the lock's name.
uint64_t TextsHash(const AlertChannelsSettings& settings) {
  uint64_t hash = 1469598103934665603ull;
  const auto add = [&hash](const std::string& text) {
    for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    // Closes each text with a byte that UTF-8 never contains, so "ab", "c" and "a", "bc" do not
    // run together into one hash.
    hash = (hash ^ 0xFF) * 1099511628211ull;
  };
  // The order of the channels counts too. Names, filters and secret files stay out, so programs
  // that differ only in those still compete for one lock.
  for (const ChannelSettings& c : settings.channels) {
    add(ChannelKindName(c.kind));
    add(c.address);
    for (const std::string& to : c.to) add(to);
  }
  return hash;
}

// An abstract Unix socket bound under the channels' name: held while the process lives,
// gone with it, whatever its user or its private folders.
class SenderLock {
 public:
  explicit SenderLock(uint64_t hash) {
    char name[64];
    std::snprintf(name, sizeof name, "gradovik-alerts-%016llx",
                  static_cast<unsigned long long>(hash));
    name_ = name;
  }
  ~SenderLock() {
    if (fd_ >= 0) close(fd_);
  }
  // Returns at once when the lock is already held, so it can be asked before every send. While
  // another process holds the name, bind fails and a later call may try again.
  bool TryTake() {
    if (fd_ >= 0) return true;
    // With SOCK_CLOEXEC a program started by exec does not inherit the descriptor and so cannot
    // keep the lock alive after this process ends.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Zeroed, so the first byte of sun_path stays 0: that makes the name abstract, with no file to
    // clean up.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    // Every byte within the length belongs to an abstract name, so the length must be exact: on
    // Linux 2 for the family, 1 for the zero and 32 for the name give 35.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

std::string ShownAddress(const ChannelSettings& settings) {
  return settings.address;  // the Telegram token goes into the path only when sent
}

std::string SecondsText(std::chrono::milliseconds ms) {
  return DurationText(static_cast<uint32_t>(ms.count()));
}

std::string ClockText(int64_t unixMs) {
  return TimeText(unixMs, "%H:%M:%S", TimeZone::Local);
}

}  // namespace

// One channel: its queue, met by the merging thread and its own, and its thread.
struct Lane {
  ChannelSettings settings;
  ChannelTiming timing;
  Clock& clock;
  // Points at the callback in Impl instead of copying it, so one set after the lanes are built is
  // still seen.
  std::function<void(const ChannelStatus&)>* changed;

  mutable std::mutex mutex;
  std::condition_variable wake;
  // The head stays here while it is being delivered and leaves on success or expiry.
  std::deque<Job> queue;
  ChannelStatus status;
  // Atomic because the delivery is given its address too and does not hold the mutex.
  std::atomic<bool> stopping{false};
  std::thread thread;

  // The channel's thread only.
  std::string secret;
  int failuresInRow = 0;
  // Means something only while failuresInRow is above zero.
  uint32_t nextAttemptMs = 0;

  // The merging thread only.
  std::deque<uint32_t> acceptedAtMs;        // the last hour's messages, for the limit
  std::map<std::string, Episode> episodes;  // by ROM text

  Lane(ChannelSettings s, ChannelTiming t, Clock& c,
       std::function<void(const ChannelStatus&)>* onChange)
      : settings(std::move(s)), timing(t), clock(c), changed(onChange) {
    status.name = settings.name;
    status.kind = settings.kind;
    status.address = ShownAddress(settings);
    // Off is final here: Enqueue refuses messages and Start gives the lane no thread.
    if (!settings.problem.empty()) {
      status.state = ChannelState::Off;
      status.result = settings.problem;
    }
  }

  // An empty set of events or sensors filters nothing. A message without sensors passes the sensor
  // filter, and for one with several a single listed sensor is enough.
  bool Takes(const ChannelMessage& message, const std::vector<std::string>& roms) const {
    if (message.kind == NoticeKind::Test) return true;
    if (!settings.events.empty() && settings.events.count(message.kind) == 0) return false;
    if (settings.sensors.empty() || roms.empty()) return true;
    return std::any_of(roms.begin(), roms.end(),
                       [&](const std::string& rom) { return settings.sensors.count(rom) != 0; });
  }

  // The limit an hour; a test message is always let through.
  bool WithinLimit(const ChannelMessage& message, uint32_t now) {
    while (!acceptedAtMs.empty() && now - acceptedAtMs.front() >= HourMs) acceptedAtMs.pop_front();
    // Test messages are not refused but are recorded below, so they use up room for others. With
    // perHour 10, an eleventh notice is refused until the oldest of the ten is 3,600,000 ms old.
    if (message.kind != NoticeKind::Test && acceptedAtMs.size() >= settings.perHour) return false;
    acceptedAtMs.push_back(now);
    return true;
  }

  // A message over the hourly limit counts as dropped, one pushed out of a full queue as lost. The
  // callback is not called here; the counters show in Statuses or at the next SetState.
  void Enqueue(ChannelMessage message, uint32_t now) {
    std::unique_lock<std::mutex> lock(mutex);
    if (status.state == ChannelState::Off) return;
    if (!WithinLimit(message, now)) {
      ++status.dropped;
      return;
    }
    // The head may be in flight: the oldest behind it makes room.
    if (queue.size() >= timing.queueBound) {
      // With a bound of 3 and A, B, C queued, a new D leaves A, C, D.
      queue.erase(queue.begin() + 1);
      ++status.lost;
    }
    queue.push_back({std::move(message), now});
    status.queued = queue.size();
    lock.unlock();
    wake.notify_one();
  }

  // attempted: at the end of an attempt, which the status counts.
  void SetState(ChannelState state, std::string result, bool attempted = false) {
    ChannelStatus told;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (attempted) ++status.attempts;
      status.state = state;
      status.result = std::move(result);
      status.queued = queue.size();
      told = status;
    }
    // Called on a copy after the mutex is released, so a callback that asks for Statuses does not
    // deadlock.
    if (*changed) (*changed)(told);
  }

  // Messages older than the give-up time are counted lost.
  void DropExpired(uint32_t now) {
    // The caller must hold the mutex. Messages are queued in order of time, so the loop can end at
    // the first one young enough.
    const auto giveUp = static_cast<uint32_t>(timing.giveUpAfter.count());
    // Unsigned subtraction stays right when the 32-bit clock wraps: queued at 4294967000 and now
    // 704 gives an age of 1000 ms.
    while (!queue.empty() && now - queue.front().queuedAtMs >= giveUp) {
      queue.pop_front();
      ++status.lost;
    }
    status.queued = queue.size();
  }

  // Doubles the first wait for each further failure, up to the cap: with 5 s and 60 s, five
  // failures in a row give 5, 10, 20, 40 and 60 s. Ending the loop at the cap also keeps a long
  // outage from overflowing the value.
  std::chrono::milliseconds Backoff() const {
    auto wait = timing.retryFirst;
    for (int i = 1; i < failuresInRow && wait < timing.retryMost; ++i) wait *= 2;
    return std::min(wait, timing.retryMost);
  }

  // Waits for a message whose time has come; false at a stop.
  bool NextDue(ChannelMessage& message) {
    // Hands out a copy and leaves the message queued, so a failed attempt needs nothing put back.
    // Each wake goes round the loop and checks everything again, which covers spurious wakes.
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping.load()) {
      if (queue.empty()) {
        wake.wait(lock);
        continue;
      }
      const uint32_t now = clock.NowMs();
      DropExpired(now);
      if (queue.empty()) continue;
      // Signed, so a time already past comes out negative, also across the clock's wrap.
      const auto left = static_cast<int32_t>(nextAttemptMs - now);
      if (failuresInRow > 0 && left > 0) {
        // wait_for runs on real time while the deadline is on the given clock, so the clock is
        // looked at again at least every clockCheck. A new message wakes this early but does not
        // shorten the backoff.
        wake.wait_for(lock, std::min(std::chrono::milliseconds(left), timing.clockCheck));
        continue;
      }
      message = queue.front().message;
      return true;
    }
    return false;
  }

  void Sent(const ChannelMessage& message) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Removes the head only if it is still the message that was delivered.
      if (!queue.empty() && queue.front().message.id == message.id) queue.pop_front();
      ++status.sent[static_cast<size_t>(message.kind)];
    }
    failuresInRow = 0;
    SetState(ChannelState::Sent, "отправлено в " + ClockText(WallClockMs()), true);
  }

  // The message stays at the head, so later ones wait behind it and order is kept until it is sent
  // or expires. The count goes up first because Backoff includes this failure.
  void Failed(const std::string& reason) {
    ++failuresInRow;
    const auto wait = Backoff();
    nextAttemptMs = clock.NowMs() + static_cast<uint32_t>(wait.count());
    SetState(ChannelState::Failing, reason + "; повтор через " + SecondsText(wait), true);
  }

  void Run() {
    if (!settings.secretFile.empty()) {
      SecretRead read = ReadSecretFile(settings.secretFile);
      if (!read.ok) {
        // Off is set before the queue is emptied: Enqueue then refuses new messages, and none can
        // slip in after the clearing to lie there with no thread to send it.
        SetState(ChannelState::Off, read.error);
        std::lock_guard<std::mutex> lock(mutex);
        status.lost += queue.size();
        queue.clear();
        return;
      }
      secret = std::move(read.secret);
    }
    DeliveryLimits limits = timing.limits;
    // Deliver gets the flag's address, which stays valid because Stop joins this thread before the
    // lane goes.
    limits.cancel = &stopping;
    ChannelMessage message;
    while (NextDue(message)) {
      const DeliveryResult result = Deliver(settings, secret, message, limits, WallClockMs());
      // An attempt that ends during a stop is not recorded, neither as sent nor as failed.
      if (stopping.load()) break;
      if (result.ok) {
        Sent(message);
      } else {
        Failed(result.reason);
      }
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex, so the thread cannot check the flag, miss the notify and then sleep
      // for good. A second Stop finds nothing to join.
      stopping.store(true);
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }
};

struct AlertChannels::Impl {
  const SensorAlerts& alerts;
  const Settings& monitorSettings;
  Clock& clock;
  // Declared before the lanes, which hold its address, so it is destroyed after them.
  std::function<void(const ChannelStatus&)> changed;
  std::vector<std::unique_ptr<Lane>> lanes;
  BusAlerts busAlerts;
  SenderLock lock;
  bool sender = false;
  // Held until a merge because a message needs the sensor list for names, readings and limits.
  std::vector<AlertNotice> pending;
  // Starts at the Unix second times 100000: second 1,700,000,000 gives 170,000,000,000,000, well
  // below 2^53.
  uint64_t nextId;
  bool started = false;

  // The lock's name is hashed in the initializer list, before the body moves the channels out of
  // the settings.
  Impl(AlertChannelsSettings settings, const SensorAlerts& a, const Settings& m, Clock& c,
       ChannelTiming timing)
      : alerts(a),
        monitorSettings(m),
        clock(c),
        busAlerts(c, settings.staleMinutes * 60000),
        lock(TextsHash(settings)),
        // Unique across runs, and exact as a JSON number.
        nextId(static_cast<uint64_t>(WallClockMs() / 1000) * 100000) {
    for (ChannelSettings& channel : settings.channels)
      lanes.push_back(std::make_unique<Lane>(std::move(channel), timing, c, &changed));
  }

  // The sender's role is taken when there is something to send, so that a program that
  // waited takes over once the other has ended.
  bool Sender() {
    if (sender || lanes.empty()) return sender;
    sender = lock.TryTake();
    // Shows the outcome in the lanes: without the role they go to Standby with an explanation,
    // with it they return to Ready and lose it. Lanes that are Off keep their problem text.
    for (auto& lane : lanes) {
      std::lock_guard<std::mutex> guard(lane->mutex);
      if (lane->status.state == ChannelState::Standby)
        lane->status.state = sender ? ChannelState::Ready : ChannelState::Standby;
      else if (!sender && lane->status.state != ChannelState::Off) {
        lane->status.state = ChannelState::Standby;
        lane->status.result = "уведомления отправляет другая программа на этой машине";
      }
      if (sender && lane->status.state == ChannelState::Ready) lane->status.result.clear();
    }
    return sender;
  }

  AlertFacts FactsOf(const SensorRecord& record) const {
    AlertFacts facts;
    facts.rom = RomText(record.rom);
    facts.name = record.cells[ColName].text;
    // Without a valid reading the temperature is left unset, as the limits are below when the
    // sensor has none.
    if (record.reading.valid && !record.reading.failed) facts.temperature = record.reading.celsius;
    if (const std::optional<EffectiveLimits> limits = LimitsOf(record, monitorSettings)) {
      facts.min = limits->Low();
      facts.max = limits->High();
    }
    return facts;
  }

  ChannelMessage MessageOf(const AlertNotice& notice, const SensorList& sensors) {
    ChannelMessage message;
    message.id = nextId++;
    message.kind = notice.kind;
    message.urgent = notice.urgent;
    message.critical = notice.critical;
    message.title = notice.summary;
    message.text = notice.body;
    message.bus = monitorSettings.portName.Load();
    // The start of the condition in wall time: a notice held for 90,000 ms dates from 90 s ago.
    message.sinceUnixMs = WallClockMs() - notice.heldMs;
    for (const RomCode& rom : notice.sensors) {
      const auto found = std::find_if(sensors.begin(), sensors.end(),
                                      [&](const SensorRecord& r) { return r.rom == rom; });
      // A sensor no longer in the list is skipped, so the message may name fewer sensors than the
      // notice.
      if (found != sensors.end()) message.sensors.push_back(FactsOf(*found));
    }
    return message;
  }

  // A sensor's notice whose episode the channel told already (the desktop's reminder) is the
  // channel's own reminder's business.
  void Offer(Lane& lane, const ChannelMessage& message, uint32_t now) {
    std::vector<std::string> roms;
    for (const AlertFacts& facts : message.sensors) roms.push_back(facts.rom);
    if (!lane.Takes(message, roms)) return;
    const bool ofOneSensor = message.kind == NoticeKind::OutOfLimits ||
                             message.kind == NoticeKind::Failure ||
                             message.kind == NoticeKind::Recovery;
    if (ofOneSensor && roms.size() == 1) {
      const AlertState state = StateOfKind(message.kind);
      const auto told = lane.episodes.find(roms.front());
      if (told != lane.episodes.end() && told->second.state == state && state != AlertState::Normal)
        return;
      if (state == AlertState::Normal) {
        lane.episodes.erase(roms.front());
      } else {
        // A change from out of limits to failure replaces the entry, so it is told anew and the
        // reminder's delay starts again.
        lane.episodes[roms.front()] = {state, now, false, message};
      }
    } else {
      // A notice about several sensors or the bus ends their episodes: no reminder follows, and a
      // sensor's next own notice is told again.
      for (const std::string& rom : roms) lane.episodes.erase(rom);
    }
    lane.Enqueue(message, now);
  }

  // Once per episode, after the channel's delay, while the state holds.
  void Remind(Lane& lane, const std::map<std::string, AlertState>& states, uint32_t now) {
    // Zero minutes turns reminders off; 30 gives 1,800,000 ms.
    const uint32_t delay = lane.settings.repeatMinutes * 60000;
    for (auto it = lane.episodes.begin(); it != lane.episodes.end();) {
      Episode& episode = it->second;
      const auto state = states.find(it->first);
      // A sensor that is gone or in another state ends its episode silently.
      if (state == states.end() || state->second != episode.state) {
        it = lane.episodes.erase(it);
        continue;
      }
      if (delay != 0 && !episode.reminded && now - episode.toldAtMs >= delay) {
        // Marked before queuing, so a reminder refused by the hourly limit is not tried again.
        episode.reminded = true;
        ChannelMessage reminder = episode.message;
        // A new id lets Sent tell the reminder from the first message.
        reminder.id = nextId++;
        reminder.reminder = true;
        reminder.critical = true;
        reminder.text += "\nНе в норме уже " + DurationText(now - episode.toldAtMs);
        lane.Enqueue(std::move(reminder), now);
      }
      ++it;
    }
  }

  // Without the sender's role the notices are let go, not kept for a later takeover.
  void Send(const std::vector<AlertNotice>& notices, const SensorList& sensors) {
    if (notices.empty() || !Sender()) return;
    const uint32_t now = clock.NowMs();
    for (const AlertNotice& notice : notices) {
      const ChannelMessage message = MessageOf(notice, sensors);
      for (auto& lane : lanes) Offer(*lane, message, now);
    }
  }
};

const char* ChannelStateText(ChannelState state) {
  // Indexed by the enum's value, so the texts must keep the order of ChannelState.
  constexpr const char* Texts[] = {"выключен", "ожидает", "готов", "отправлено", "ошибка"};
  return Texts[static_cast<size_t>(state)];
}

// The result says "отправлено в …" itself.
std::string ChannelStatusText(const ChannelStatus& status) {
  std::string text = "уведомления " + status.name + " (" + ChannelKindName(status.kind) + ", " +
                     status.address + "): ";
  if (status.state == ChannelState::Sent) return text + status.result;
  text += ChannelStateText(status.state);
  return status.result.empty() ? text : text + " — " + status.result;
}

// The alerts, monitor settings and clock are kept by reference and must outlive this object.
AlertChannels::AlertChannels(AlertChannelsSettings settings, const SensorAlerts& alerts,
                             const Settings& monitorSettings, Clock& clock, ChannelTiming timing)
    : impl_(std::make_unique<Impl>(std::move(settings), alerts, monitorSettings, clock, timing)) {}

// Threads must be joined before the lanes are destroyed: destroying a joinable std::thread ends
// the program.
AlertChannels::~AlertChannels() {
  Stop();
}

// Must be called before Start, since the lanes' threads read the callback without a lock.
void AlertChannels::OnStatusChange(std::function<void(const ChannelStatus&)> changed) {
  impl_->changed = std::move(changed);
}

void AlertChannels::Start() {
  Impl& d = *impl_;
  if (d.started || d.lanes.empty()) return;
  d.started = true;
  InitDelivery();
  // Asked for before there is anything to send, so that the states told below already show who
  // waits. A waiting lane still gets its thread, which sleeps on the empty queue.
  d.Sender();
  for (auto& lane : d.lanes) {
    // A channel that starts off or waiting is told once, as a later change would be.
    if (lane->status.state == ChannelState::Off || lane->status.state == ChannelState::Standby) {
      if (d.changed) d.changed(lane->status);
    }
    if (lane->status.state == ChannelState::Off) continue;
    lane->thread = std::thread([&l = *lane] { l.Run(); });
  }
}

void AlertChannels::Stop() {
  for (auto& lane : impl_->lanes) lane->Stop();
}

// Notices that come before Start stay here and go out at the first merge after it.
void AlertChannels::OnAlertNotice(const AlertNotice& notice) {
  impl_->pending.push_back(notice);
}

// A single bus is both the sum and the one entry, under key 0.
void AlertChannels::OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) {
  OnBusesMerged(sensors, stats, {{0, stats}});
}

void AlertChannels::OnBusesMerged(const SensorList& sensors, const BusStats& sum,
                                  const EachBusStats& each) {
  Impl& d = *impl_;
  if (!d.started) return;
  std::vector<AlertNotice> notices = std::move(d.pending);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  d.pending.clear();
  for (AlertNotice& notice : d.busAlerts.OnSnapshot(sensors, sum, each))
    notices.push_back(std::move(notice));
  // Goes before the reminders, so a recovery in this batch has already closed its episode.
  d.Send(notices, sensors);
  if (!d.sender) return;
  const bool episodes = std::any_of(d.lanes.begin(), d.lanes.end(),
                                    [](const auto& lane) { return !lane->episodes.empty(); });
  if (!episodes) return;
  std::map<std::string, AlertState> states;
  for (const SensorAlert& alert : d.alerts.States()) states[RomText(alert.rom)] = alert.state;
  const uint32_t now = d.clock.NowMs();
  for (auto& lane : d.lanes) d.Remind(*lane, states, now);
}

// Sends only what the bus alerts raise between merges. Pending notices keep waiting, as a tick has
// no sensor list to describe them with.
void AlertChannels::OnTick() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.Send(d.busAlerts.OnTick(), {});
}

// True means queued, not delivered. The sender's role is not asked for, so a channel can be tested
// while another program sends the alerts.
bool AlertChannels::SendTest(size_t index) {
  Impl& d = *impl_;
  if (index >= d.lanes.size() || !d.started) return false;
  Lane& lane = *d.lanes[index];
  {
    // Released before Enqueue, which takes the same mutex.
    std::lock_guard<std::mutex> lock(lane.mutex);
    if (lane.status.state == ChannelState::Off) return false;
  }
  ChannelMessage message;
  message.id = d.nextId++;
  message.kind = NoticeKind::Test;
  message.title = "Проверка уведомлений";
  message.text = "Это проверочное сообщение Gradovik для канала " + lane.settings.name + ".";
  message.bus = d.monitorSettings.portName.Load();
  message.sinceUnixMs = WallClockMs();
  lane.Enqueue(std::move(message), d.clock.NowMs());
  return true;
}

size_t AlertChannels::size() const {
  return impl_->lanes.size();
}

// Lanes are locked one at a time, so the copies may not all be of the same instant.
std::vector<ChannelStatus> AlertChannels::Statuses() const {
  std::vector<ChannelStatus> statuses;
  for (const auto& lane : impl_->lanes) {
    std::lock_guard<std::mutex> lock(lane->mutex);
    statuses.push_back(lane->status);
  }
  return statuses;
}

// Includes a message being delivered, since it stays queued until it is sent.
size_t AlertChannels::QueueLength() const {
  size_t length = 0;
  for (const auto& lane : impl_->lanes) {
    std::lock_guard<std::mutex> lock(lane->mutex);
    length += lane->queue.size();
  }
  return length;
}
