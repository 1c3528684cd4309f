#pragma once
// The concerns that follow the merged sensor list pass by pass: the history, the alert
// episodes, and whatever a face or a store adds.
#include <cstdint>
#include <utility>
#include <vector>

#include "monitor/registry.h"

// Each bus's own figures beside their sum, by the bus's number.
using EachBusStats = std::vector<std::pair<uint8_t, BusStats>>;

// Told after each fetched snapshot that carries new bus figures (a pass, a failed pass or a
// search), once SensorList holds its records. Called on the thread that merges.
class SnapshotListener {
 public:
  virtual ~SnapshotListener() = default;
  virtual void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) = 0;
  // The same, with each bus's own figures for those that follow a bus on its own; the sum
  // is enough for the others.
  virtual void OnBusesMerged(const SensorList& sensors, const BusStats& sum, const EachBusStats&) {
    OnSnapshotMerged(sensors, sum);
  }
};

// Told of each thermometer as soon as a worker has read it, before its pass ends, on that
// worker's thread: the record as the worker has it (no name; its bus set). Must return at
// once, never waiting for anything but a lock held as briefly.
class ReadingListener {
 public:
  virtual ~ReadingListener() = default;
  virtual void OnSensorRead(const SensorRecord& record) = 0;
};
