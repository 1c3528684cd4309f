#pragma once
// The concerns that follow the merged sensor list pass by pass: the history, the alert
// episodes, and whatever a face or a store adds.
#include "monitor/registry.h"

// Told after each fetched snapshot that carries new bus figures (a pass, a failed pass or a
// search), once SensorList holds its records. Called on the thread that merges.
class SnapshotListener {
 public:
  virtual ~SnapshotListener() = default;
  virtual void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) = 0;
};

// Told of each thermometer as soon as a worker has read it, before its pass ends, on that
// worker's thread: the record as the worker has it (no name; its bus set). Must return at
// once, never waiting for anything but a lock held as briefly.
class ReadingListener {
 public:
  virtual ~ReadingListener() = default;
  virtual void OnSensorRead(const SensorRecord& record) = 0;
};
