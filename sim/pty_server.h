#pragma once
// gradovik-sim's serving side: a pseudo-terminal that plays the virtual bus for whatever
// master opens its slave, and a Unix socket taking control commands.
#include <sys/un.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/ds2480b.h"
#include "sim/sim_control.h"
#include "sim/virtual_bus.h"

struct PtyServerOptions {
  std::string linkPath;                           // symlink to the slave, e.g. /tmp/gradovik-bus
  std::string controlPath;                        // Unix socket for the control channel
  std::function<void(const std::string&)> trace;  // notes beside the bus trace, may be empty
  SimAdapter adapter = SimAdapter::Passive;       // what the program on the slave talks to
  std::function<void(uint32_t nowMs)> tick;       // more work at every tick, may be empty
};

class PtyServer {
 public:
  PtyServer(VirtualBus& bus, SimController& controller, PtyServerOptions options);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Creates the pseudo-terminal, its symlink and the control socket.
  bool Start(std::string& error);
  const std::string& slavePath() const { return slavePath_; }
  // Serves until stop becomes non-zero (set by a signal handler; the signals are
  // expected to be blocked outside the wait).
  void Run(const volatile std::sig_atomic_t& stop, const sigset_t& waitMask);

 private:
  struct Client {
    int fd;
    std::string pending;
  };
  struct LateEcho {
    int64_t dueUs;
    std::vector<uint8_t> bytes;
  };

  bool OpenPty(std::string& error);
  bool MakeLink(std::string& error);
  void MarkSlaveClosed();
  void RenewPtyIfLeftExclusive();
  bool ListenControl(std::string& error);
  void ServeBusBytes();
  void QueueEcho(const std::vector<uint8_t>& echo, int64_t lineDelayUs);
  std::string Execute(const std::string& command);
  std::string Unplug();
  std::string Plug();
  void RemoveOwnLink();
  void WriteEcho(const std::vector<uint8_t>& echo);
  void FlushLateEchoes(int64_t nowUs);
  void AcceptClient();
  bool ServeClient(Client& client);  // false when the client is gone
  int WaitTimeoutMs(int64_t nowUs) const;
  void Cleanup();

  VirtualBus& bus_;
  SimController& controller_;
  PtyServerOptions options_;
  int master_ = -1;
  int listener_ = -1;
  std::string slavePath_;
  bool linkMade_ = false;
  bool controlMade_ = false;
  bool slaveClosed_ = false;    // no master program has the slave open
  bool droppingBytes_ = false;  // the slave is not raw yet
  int64_t nextHangupCheckUs_ = 0;
  std::vector<Client> clients_;
  std::vector<LateEcho> lateEchoes_;
  SimDs2480b chip_;  // with SimAdapter::Ds2480b; powered up whenever a program opens the slave
};

// Monotonic microseconds.
int64_t MonotonicUs();

// The control socket's address; false when the path is empty or too long for it.
bool FillSocketAddress(const std::string& path, sockaddr_un& address);
// Sends the whole text on a stream socket (no SIGPIPE); false when the peer is gone.
bool SendAll(int fd, const std::string& text);
