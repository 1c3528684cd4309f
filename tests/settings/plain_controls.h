#pragma once
// The persisted controls as the window's behave in what the settings rely on, without a
// display: its port box and starting values.
#include <algorithm>
#include <string>
#include <vector>

#include "settings/controls.h"

struct PlainControls : SettingsControls {
  PlainControls() {
    min = -55;  // the spin boxes start at the bottom of their ranges
    max = -55;
    port.Bind([this] { return chosenPort_; },
              [this](const std::string& text) {
                const bool listed =
                    portEntries.empty() ||
                    std::find(portEntries.begin(), portEntries.end(), text) != portEntries.end();
                chosenPort_ = listed ? text : "";
              });
  }

  // The port box's entries; selecting a text that is none of them selects no entry, as a
  // box without free text does. Empty: every text is an entry.
  std::vector<std::string> portEntries;

 private:
  std::string chosenPort_;
};
