#pragma once
// The service manager's notify socket (sd_notify): readiness, the status text, the watchdog
// and the stop. Without NOTIFY_SOCKET in the environment every call does nothing.
#include <string>

class ServiceNotifier {
 public:
  void Ready();
  // On the loop thread; sent only when it differs from the last one sent.
  void Status(const std::string& text);
  // From any thread.
  void WatchdogPing();
  void Stopping();

 private:
  std::string status_;
};
