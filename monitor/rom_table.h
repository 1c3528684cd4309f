#pragma once
// A table of each sensor's choices (its own limits, its calibration), handed from the GUI
// thread to the workers: the GUI replaces the whole table after a change, a worker copies it
// once a pass when it changed. The lock is held only for the copy.
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "onewire/onewire.h"

template <class Value>
class RomTable {
 public:
  using Table = std::map<RomCode, Value>;
  void Replace(Table table) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = std::move(table);
    ++version_;
  }
  // Copies the table into `into` when it was replaced since `version`.
  bool CopyIfNewer(uint64_t& version, Table& into) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version == version_) return false;
    into = table_;
    version = version_;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  Table table_;
  uint64_t version_ = 0;
};
