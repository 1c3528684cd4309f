#pragma once
// The sensors on an MQTT broker (3.1.1), with Home Assistant's discovery: a client on a
// thread of its own, so that a broker that is down, slow or unreachable costs the readings
// nothing. While the broker is away only the latest state of each sensor is kept, and
// everything is sent again once it is back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitor/registry.h"
#include "monitor/snapshot_listener.h"
#include "settings/mqtt_settings.h"

enum class MqttLinkState : uint8_t {
  Off,         // not enabled, or a setting refused: see reason
  Connecting,  // the first attempt has not ended yet
  Connected,
  Disconnected,  // see reason; attempts go on
};

struct MqttStatus {
  MqttLinkState state = MqttLinkState::Off;
  std::string endpoint;   // "host:port"
  std::string reason;     // in Russian; never holds the password
  uint64_t messages = 0;  // messages handed to the broker since the start
  // Messages the client could not hand over at all, by reason, and the last one's why.
  uint64_t droppedTopic = 0;  // a topic the protocol cannot carry (too long, not UTF-8)
  uint64_t droppedSize = 0;   // a message over the protocol's size limit
  std::string dropReason;
};

// "MQTT: подключено к host:port", "MQTT: нет связи с host:port — <reason>", ...; then what
// was dropped, if anything; empty when MQTT is simply not enabled.
std::string MqttStatusText(const MqttStatus& status);

// The waits of the client; tests shorten them.
struct MqttTiming {
  std::chrono::milliseconds retryFirst{1000};   // doubled after each failed attempt ...
  std::chrono::milliseconds retryMost{60000};   // ... up to this
  std::chrono::milliseconds refresh{60000};     // every sensor's state at least this often
  std::chrono::milliseconds answerWait{10000};  // from an attempt to the broker's answer
  // A link the broker ends sooner than this does not reset the back-off: the sign of
  // another client with the same ClientId, which a broker lets throw this one off.
  std::chrono::milliseconds stableLink{30000};
  int keepAliveSeconds = 30;
};

class MqttPublisher : public SnapshotListener, public ReadingListener {
 public:
  explicit MqttPublisher(MqttSettings settings, MqttTiming timing = {});
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Told on the client's thread after each change of the status (not after each retry
  // that ends as the one before). Set before Start.
  void OnStatusChange(std::function<void(const MqttStatus&)> callback);
  // Reads the password file and starts the client when publishing is enabled and every
  // setting holds; otherwise the status says why it stays off.
  void Start();
  // Says "offline" on a link that is up, then ends the client. Waits at most about a
  // second for the broker, longer only while a host name is being looked up.
  void Stop();

  // After each merged snapshot, on the thread that merges: takes the sensors' states and
  // wakes the client; never waits for the network.
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;
  // As soon as a worker has read a sensor, on its thread: the state goes out without waiting
  // for the rest of the pass. The read waits for the client's thread in a bounded queue; one
  // the queue has no room for is left to the merged pass,
  // which brings the same state a moment later. A sensor the merged list has not brought yet
  // waits for it (its name and config go first).
  void OnSensorRead(const SensorRecord& record) override;

  MqttStatus Status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
