#pragma once
// The window's persisted controls as plain values, for driving the settings file without a
// display.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings.h"

struct PlainControls : SettingsControls {
  // The port box's entries; selecting a text that is none of them selects no entry, as the
  // real box does. Empty: every text is an entry.
  std::vector<std::string> portEntries;
  std::string port;
  int32_t interval = 1;  // the spin boxes start at the bottom of their ranges
  bool thermo = false;
  int32_t min = -55;
  int32_t max = -55;
  bool log = false;
  bool lowCpu = false;
  bool invert = false;
  bool notify = false;

  std::string PortText() override { return port; }
  void SelectPort(const std::string& text) override {
    const bool listed = portEntries.empty() || std::find(portEntries.begin(), portEntries.end(),
                                                         text) != portEntries.end();
    port = listed ? text : "";
  }
  int32_t IntervalValue() override { return interval; }
  void SetIntervalValue(int32_t value) override { interval = value; }
  bool ThermoChecked() override { return thermo; }
  void SetThermoChecked(bool checked) override { thermo = checked; }
  int32_t MinValue() override { return min; }
  void SetMinValue(int32_t value) override { min = value; }
  int32_t MaxValue() override { return max; }
  void SetMaxValue(int32_t value) override { max = value; }
  bool LogChecked() override { return log; }
  void SetLogChecked(bool checked) override { log = checked; }
  bool LowCpuChecked() override { return lowCpu; }
  void SetLowCpuChecked(bool checked) override { lowCpu = checked; }
  bool InvertChecked() override { return invert; }
  void SetInvertChecked(bool checked) override { invert = checked; }
  bool NotifyChecked() override { return notify; }
  void SetNotifyChecked(bool checked) override { notify = checked; }
};
