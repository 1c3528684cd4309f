#pragma once
// Writing a cell of a snapshot record always marks the cell and the snapshot, so that the
// GUI thread sees what the worker changed.
#include <string>

#include "monitor/registry.h"

// Only these two families are measured.
inline bool IsThermometer(uint8_t family) {
  return family == FamilyDS18S20 || family == FamilyDS18B20;
}

inline void SetCellText(SensorSnapshot& snapshot, SensorRecord& record, int column,
                        std::string text) {
  SensorCell& cell = record.cells[column];
  cell.text = std::move(text);
  cell.changed |= CellTextChanged;
  snapshot.changes |= SnapshotRecordsChanged;
}

inline void SetCellColor(SensorSnapshot& snapshot, SensorRecord& record, int column,
                         int32_t color) {
  SensorCell& cell = record.cells[column];
  cell.color = color;
  cell.changed |= CellColorChanged;
  snapshot.changes |= SnapshotRecordsChanged;
}

inline void SetStatusText(SensorSnapshot& snapshot, std::string text) {
  snapshot.statusText = std::move(text);
  snapshot.changes |= SnapshotStatusChanged;
}
