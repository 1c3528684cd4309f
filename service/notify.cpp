#include "service/notify.h"

#include <systemd/sd-daemon.h>

namespace {

void Send(const std::string& state) {
  sd_notify(0, state.c_str());
}

}  // namespace

void ServiceNotifier::Ready() {
  Send("READY=1");
}

void ServiceNotifier::Status(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  std::string line = text;
  for (char& c : line) {
    if (c == '\n') c = ' ';  // a new line would start another assignment
  }
  Send("STATUS=" + line);
}

void ServiceNotifier::WatchdogPing() {
  Send("WATCHDOG=1");
}

void ServiceNotifier::Stopping() {
  Send("STOPPING=1");
}
