#include "engine/view_sync.h"

#include "engine/documents.h"
#include "monitor/monitor.h"
#include "settings/settings.h"

void RedrawSensorView(const SensorList& sensors, SensorView& view) {
  const int count = static_cast<int>(sensors.size());
  if (view.RowCount() != count) view.ResetRows(count);
  for (int row = 0; row < count; ++row) {
    for (int column = 0; column < ShownColumns; ++column) {
      const SensorCell& cell = sensors[row].cells[column];
      if (view.CellText(row, column) != cell.text) view.SetCellText(row, column, cell.text);
      if (view.CellColor(row, column) != cell.color) view.SetCellColor(row, column, cell.color);
    }
  }
}

void SensorViewSync::UpdateSensorView(int mode) {
  if (viewUpdateBusy_) return;
  viewUpdateBusy_ = true;
  SensorSnapshot local;
  if (mode == ViewMerge) local = FetchSnapshot(shared_);
  const bool statsChanged = (local.changes & SnapshotStatsChanged) != 0;
  if (statsChanged) stats_ = local.stats;
  const bool rowsChanged = (local.changes & SnapshotRecordsChanged) || mode == ViewRedraw;
  if (rowsChanged) {
    if (mode == ViewMerge) MergeSnapshot(sensors_, local);
    RedrawSensorView(sensors_, view_);
    if (ServerEnable) BuildStatusPage(BuildPageRows(sensors_));
  }
  if (local.changes & SnapshotStatusChanged) view_.SetStatusText(local.statusText);
  if (statsChanged) {
    for (SnapshotListener* listener : listeners_) listener->OnSnapshotMerged(sensors_, local.stats);
  }
  // After the listeners, so that the alert states are this pass's. The counters also move
  // on passes that change no row, such as failed ones.
  if (ServerEnable && (rowsChanged || statsChanged)) {
    BuildMonitoringDocuments(BuildSensorRows(sensors_, alerts_), BuildBusFigures(sensors_, stats_));
  }
  viewUpdateBusy_ = false;
}
