#pragma once
// Keeps the sensor list view, the status page and status bar field 0 in line with the
// GUI thread's SensorList and the worker's pending snapshot.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/alerts.h"
#include "monitor/registry.h"
#include "monitor/snapshot_listener.h"

inline constexpr int ViewMerge = 0;   // take the pending snapshot and merge it
inline constexpr int ViewRedraw = 1;  // redraw from SensorList only

// The sensor list view and status bar field 0, as the synchronisation sees them.
class SensorView {
 public:
  virtual ~SensorView() = default;
  virtual int RowCount() = 0;
  // Removes all rows, then adds count rows with empty cells.
  virtual void ResetRows(int count) = 0;
  virtual std::string CellText(int row, int column) = 0;
  virtual void SetCellText(int row, int column, const std::string& text) = 0;
  // ColorDefault for a cell with the view's default background.
  virtual int32_t CellColor(int row, int column) = 0;
  // ColorDefault restores the view's default background.
  virtual void SetCellColor(int row, int column, int32_t color) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
};

// Rows are rebuilt only when their number differs; texts and colours are compared before
// they are set, so a redraw that changes nothing writes nothing. Every cell shows its own
// record's colour, whatever row the record stood at before.
void RedrawSensorView(const SensorList& sensors, SensorView& view);

class SensorViewSync {
 public:
  SensorViewSync(SharedSnapshot& shared, SensorList& sensors, SensorView& view)
      : shared_(shared), sensors_(sensors), view_(view) {}

  // Listeners are told in the order they were added; each must outlive this object.
  void AddListener(SnapshotListener& listener) { listeners_.push_back(&listener); }
  // The alert episodes the monitoring documents show, as the listeners left them.
  void UseAlerts(const SensorAlerts& alerts) { alerts_ = &alerts; }

  // The handler of EventSnapshotReady.
  void OnSnapshotReady() { UpdateSensorView(ViewMerge); }
  void UpdateSensorView(int mode);

 private:
  SharedSnapshot& shared_;
  SensorList& sensors_;
  SensorView& view_;
  std::vector<SnapshotListener*> listeners_;
  const SensorAlerts* alerts_ = nullptr;
  BusStats stats_;  // the last figures fetched, for the documents of a redraw
  // A nested call, from an event handled while the view is updated, returns at once.
  bool viewUpdateBusy_ = false;
};
