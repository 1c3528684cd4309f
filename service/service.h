#pragma once
// gradovikd: the monitor without a window, for a service manager.
#include <string>

#include "engine/engine.h"
#include "monitor/alerts.h"
#include "service/notify.h"

// What the engine shows, as a service shows it: the rows nowhere, status field 0 as the
// service manager's status, the web server's state kept for the start-up message.
class HeadlessView : public EngineView {
 public:
  explicit HeadlessView(ServiceNotifier& notifier) : notifier_(notifier) {}

  int RowCount() override { return rows_; }
  void ResetRows(int count) override { rows_ = count; }
  std::string CellText(int, int) override { return {}; }
  void SetCellText(int, int, const std::string&) override {}
  int32_t CellColor(int, int) override { return ColorDefault; }
  void SetCellColor(int, int, int32_t) override {}
  void SetStatusText(const std::string& text) override { notifier_.Status(text); }
  void SetServerStatusText(const std::string& text) override { serverText_ = text; }
  void SetServerToolTip(const std::string&) override {}

  const std::string& serverText() const { return serverText_; }

 private:
  ServiceNotifier& notifier_;
  int rows_ = 0;
  std::string serverText_;
};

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
