#pragma once
// gradovikd: the monitor without a window, for a service manager.
#include <string>

#include "monitor/alerts.h"

// Each notice as one line on standard error, with the priority prefix that the journal
// reads: <4> (warning) for an alert, <5> (notice) for a recovery.
class AlertLines : public AlertSink {
 public:
  void OnAlertNotice(const AlertNotice& notice) override;
};

// The notice's summary and body on one line.
std::string AlertLine(const AlertNotice& notice);

// The program: exit status 0 after SIGTERM or SIGINT, 1 when the settings file cannot be
// read whole at the start, 2 for a bad command line.
int RunService(int argc, char** argv);
