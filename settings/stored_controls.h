#pragma once
// The persisted controls as plain values, for a program without a window: what the file
// says is what the controls hold.
#include <cstdint>
#include <string>

#include "settings/settings.h"

struct StoredControls : SettingsControls {
  std::string port;
  int32_t interval = 1;
  bool thermo = false;
  int32_t min = 0;
  int32_t max = 10;
  bool log = false;
  bool lowCpu = false;
  bool invert = false;
  bool notify = false;
  BusSettings buses;

  std::string PortText() override { return port; }
  void SelectPort(const std::string& text) override { port = text; }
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
  BusSettings StoredBuses() override { return buses; }
  void SetStoredBuses(const BusSettings& stored) override { buses = stored; }
};
