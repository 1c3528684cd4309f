// The hand-over between the worker's snapshot and the GUI thread's SensorList.
#include <utility>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/sensor_words.h"

namespace {

// Copies what the marks of `from` say; the marks add to those of `to`, so that what a
// publication marked stays pending until the GUI fetches it, whatever is published after.
void CopyMarked(const SensorSnapshot& from, SensorSnapshot& to) {
  to.changes |= from.changes;
  if (from.changes & SnapshotRecordsChanged) to.records = from.records;
  if (from.changes & SnapshotStatusChanged) to.status = from.status;
  to.stats = from.stats;
}

// The worker's facts, in the words of the list's cells 1..5; the name stays the GUI's.
void TakeWorkerFacts(SensorRecord& record, const SensorRecord& worker) {
  record.facts = worker.facts;
  record.reading = worker.reading;
  record.errors = worker.errors;
  RenderCells(record);
}

// The type and supply stay, the temperature cell keeps its last background.
void MarkNotFound(SensorRecord& record) {
  record.present = 0;
  record.reading = {};
  record.facts.state = SensorState::NotFound;
  RenderCells(record);
}

}  // namespace

void PublishSnapshot(SensorSnapshot& worker, SharedSnapshot& shared, MonitorEvents& events) {
  if (worker.changes == 0) return;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    CopyMarked(worker, shared.snapshot);
  }
  events.PostSnapshotReady();
  worker.changes = 0;
}

SensorSnapshot FetchSnapshot(SharedSnapshot& shared) {
  SensorSnapshot fetched;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.snapshot.changes == 0) return fetched;
  CopyMarked(shared.snapshot, fetched);
  shared.snapshot.changes = 0;
  return fetched;
}

void MergeSnapshot(SensorList& list, SensorSnapshot& fetched, uint8_t bus) {
  std::vector<bool> taken(fetched.records.size(), false);
  for (SensorRecord& record : list) {
    size_t match = 0;
    while (match < fetched.records.size() &&
           (taken[match] || fetched.records[match].rom != record.rom))
      ++match;
    if (match < fetched.records.size()) {
      TakeWorkerFacts(record, fetched.records[match]);
      record.present = 1;
      record.bus = bus;
      taken[match] = true;
    } else if (record.bus == bus) {
      MarkNotFound(record);
    } else {
      continue;  // another bus's sensor
    }
    record.cells[ColName].changed = CellTextChanged;
  }
  // What is left is on the bus but not in the list: new rows at the end, in bus order.
  for (size_t i = 0; i < fetched.records.size(); ++i) {
    if (taken[i]) continue;
    SensorRecord& added = list.emplace_back();
    added.rom = fetched.records[i].rom;
    added.bus = bus;
    added.cells[ColName].text = "Новый";
    added.cells[ColName].changed = CellTextChanged;
    TakeWorkerFacts(added, fetched.records[i]);
    added.present = 1;
  }
  fetched.records.clear();  // every record was either merged or appended
}
