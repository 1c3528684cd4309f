#include "ui/view_sync.h"

#include "monitor/monitor.h"
#include "settings/settings.h"

namespace {

bool IsOkStatus(const std::string& status) {
  // ASCII case folding only: "OK" is the one status text that shows the temperature.
  return status.size() == 2 && (status[0] | 0x20) == 'o' && (status[1] | 0x20) == 'k';
}

}  // namespace

std::vector<PageRow> BuildPageRows(const SensorList& sensors) {
  std::vector<PageRow> rows;
  rows.reserve(sensors.size());
  for (const SensorRecord& record : sensors) {
    const std::string& status = record.cells[ColStatus].text;
    rows.push_back({record.cells[ColName].text,
                    IsOkStatus(status) ? record.cells[ColTemperature].text : status});
  }
  return rows;
}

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
  if ((local.changes & SnapshotRecordsChanged) || mode == ViewRedraw) {
    if (mode == ViewMerge) MergeSnapshot(sensors_, local);
    RedrawSensorView(sensors_, view_);
    if (ServerEnable) BuildStatusPage(BuildPageRows(sensors_));
  }
  if (local.changes & SnapshotStatusChanged) view_.SetStatusText(local.statusText);
  if (local.changes & SnapshotStatsChanged) {
    for (SnapshotListener* listener : listeners_) listener->OnSnapshotMerged(sensors_, local.stats);
  }
  viewUpdateBusy_ = false;
}
