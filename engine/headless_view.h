#pragma once
// A face without a window: the rows are shown nowhere, the status text goes where the
// program says, the web server's state is kept for it to read.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

class HeadlessView : public EngineView {
 public:
  explicit HeadlessView(std::function<void(const std::string&)> status = {},
                        std::function<void(const std::vector<BusLine>&)> busLines = {})
      : status_(std::move(status)), busLines_(std::move(busLines)) {}

  int RowCount() override { return rows_; }
  void ResetRows(int count) override { rows_ = count; }
  std::string CellText(int, int) override { return {}; }
  void SetCellText(int, int, const std::string&) override {}
  int32_t CellColor(int, int) override { return ColorDefault; }
  void SetCellColor(int, int, int32_t) override {}
  void SetCellToolTip(int, int, const std::string&) override {}
  void SetStatusText(const std::string& text) override {
    statusText_ = text;
    if (status_) status_(text);
  }
  // Over the bus's text while the task runs; the bus's text again once it has ended.
  void SetProgressText(const std::string& text) override {
    if (status_) status_(text.empty() ? statusText_ : text);
  }
  void SetBusLines(const std::vector<BusLine>& lines) override {
    if (busLines_) busLines_(lines);
  }
  void SetServerStatusText(const std::string& text) override { serverText_ = text; }
  void SetServerToolTip(const std::string&) override {}

  const std::string& serverText() const { return serverText_; }

 private:
  std::function<void(const std::string&)> status_;
  std::function<void(const std::vector<BusLine>&)> busLines_;
  int rows_ = 0;
  std::string statusText_;  // the bus's, as field 0 last showed it
  std::string serverText_;
};
