#pragma once
// The worker's marks on its snapshot.
#include <string>

#include "monitor/registry.h"

// Every change of a worker's record marks the snapshot, so that the GUI thread takes it.
inline void MarkRecords(SensorSnapshot& snapshot) {
  snapshot.changes |= SnapshotRecordsChanged;
}

inline void SetStatus(SensorSnapshot& snapshot, BusNotice notice) {
  snapshot.status = std::move(notice);
  snapshot.changes |= SnapshotStatusChanged;
}
