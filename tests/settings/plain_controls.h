#pragma once
// The window's persisted controls as plain values, for driving the settings file without a
// display: the stored values, with the window's port box and starting values.
#include <algorithm>
#include <string>
#include <vector>

#include "settings/stored_controls.h"

struct PlainControls : StoredControls {
  PlainControls() { min = max = -55; }  // the spin boxes start at the bottom of their ranges

  // The port box's entries; selecting a text that is none of them selects no entry, as the
  // real box does. Empty: every text is an entry.
  std::vector<std::string> portEntries;

  void SelectPort(const std::string& text) override {
    const bool listed = portEntries.empty() || std::find(portEntries.begin(), portEntries.end(),
                                                         text) != portEntries.end();
    port = listed ? text : "";
  }

  // As the window keeps it.
  WindowSize windowSize;
  WindowSize StoredWindowSize() override { return windowSize; }
  void SetStoredWindowSize(const WindowSize& stored) override { windowSize = stored; }
};
