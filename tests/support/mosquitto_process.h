#pragma once
// A real mosquitto broker for the tests, on a free loopback port with a configuration of
// their own, and a subscriber of the tests' own (mosquitto_sub) that records every message
// it gets, retained flag included.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class Broker {
 public:
  // `extraConfig`: lines added to the listener's configuration (TLS files, passwords).
  explicit Broker(std::string extraConfig = "allow_anonymous true\n");
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker() { Stop(); }

  // Starts on the port of the last start (a free one the first time); true once it
  // accepts connections.
  bool Start();
  // SIGTERM, reaped. Retained messages go with it: it keeps nothing on disk.
  void Stop();
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The broker's own folder, for files the configuration names.
  const std::string& dir() const { return dir_.path(); }

 private:
  bool StartOn(uint16_t port);

  TempDir dir_;
  std::string extraConfig_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
};

struct MqttMessage {
  bool retained = false;
  std::string topic;
  std::string payload;
};

class Subscriber {
 public:
  // Subscribes to `topic` on the broker at `port`; `options` go to mosquitto_sub as they
  // are (user, password, TLS). ready() once a retained probe of its own came through, so
  // that it has subscribed; the probe is not among the messages.
  Subscriber(const Broker& broker, const std::string& topic = "#",
             const std::vector<std::string>& options = {});
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  bool ready() const { return ready_; }
  // Reads until `done` holds for the messages so far or timeoutMs (stretched) pass.
  bool WaitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done, int timeoutMs);
  const std::vector<MqttMessage>& messages() const { return messages_; }
  // The last message on `topic`, nullptr when none came.
  const MqttMessage* Last(const std::string& topic) const;
  void Clear() { messages_.clear(); }

 private:
  void ReadAvailable(TestClock::time_point deadline);

  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::vector<MqttMessage> messages_;
  bool probeSeen_ = false;
  bool ready_ = false;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreeLoopbackPort();
// Whether something accepts connections on that loopback port now.
bool AcceptsOnLoopback(uint16_t port);
// Whether process `pid` holds a socket listening on 127.0.0.1:port.
bool ListensOnLoopback(pid_t pid, uint16_t port);

}  // namespace testsupport
