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

namespace {

bool Lists(const std::vector<BusCodes>* buses, uint8_t bus, const RomCode& rom,
           std::set<RomCode> BusCodes::*which) {
  return buses != nullptr && bus < buses->size() && ((*buses)[bus].*which).contains(rom);
}

bool Answering(const SensorRecord& worker) {
  const SensorState state = worker.facts.state;
  return state == SensorState::Ok || state == SensorState::Measuring ||
         state == SensorState::NoReading;
}

// A record of another bus that this bus lists too stays where it is while its own bus
// still lists it, unless only this one reads it.
bool StaysOnItsBus(const std::vector<BusCodes>* buses, const SensorRecord& record,
                   const SensorRecord& worker, uint8_t bus) {
  if (record.bus == bus || !Lists(buses, record.bus, record.rom, &BusCodes::listed)) return false;
  return Lists(buses, record.bus, record.rom, &BusCodes::answering) || !Answering(worker);
}

// A record of this bus that the bus no longer has, found and read by another one.
bool AnsweringElsewhere(const std::vector<BusCodes>* buses, const SensorRecord& record,
                        uint8_t bus) {
  if (buses == nullptr) return false;
  for (size_t other = 0; other < buses->size(); ++other)
    if (other != bus && (*buses)[other].answering.contains(record.rom)) return true;
  return false;
}

}  // namespace

BusCodes CodesOf(const SensorSnapshot& fetched) {
  BusCodes codes;
  for (const SensorRecord& record : fetched.records) {
    codes.listed.insert(record.rom);
    if (Answering(record)) codes.answering.insert(record.rom);
  }
  return codes;
}

void MergeSnapshot(SensorList& list, SensorSnapshot& fetched, uint8_t bus,
                   const std::vector<BusCodes>* buses) {
  std::vector<bool> taken(fetched.records.size(), false);
  for (SensorRecord& record : list) {
    size_t match = 0;
    while (match < fetched.records.size() &&
           (taken[match] || fetched.records[match].rom != record.rom))
      ++match;
    if (match < fetched.records.size()) {
      taken[match] = true;
      if (StaysOnItsBus(buses, record, fetched.records[match], bus)) continue;
      TakeWorkerFacts(record, fetched.records[match]);
      record.present = 1;
      record.bus = bus;
    } else if (record.bus == bus && !AnsweringElsewhere(buses, record, bus)) {
      MarkNotFound(record);
    } else {
      continue;  // another bus's sensor, or one another bus reads now and takes at its merge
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

std::vector<size_t> MarkSeenElsewhere(SensorList& list, const std::vector<BusCodes>& buses) {
  std::vector<size_t> changed;
  for (size_t i = 0; i < list.size(); ++i) {
    SensorRecord& record = list[i];
    std::vector<uint8_t> alsoOn;
    for (size_t other = 0; other < buses.size(); ++other)
      if (other != record.bus && buses[other].listed.contains(record.rom))
        alsoOn.push_back(static_cast<uint8_t>(other));
    if (alsoOn == record.alsoOn) continue;
    record.alsoOn = std::move(alsoOn);
    changed.push_back(i);
  }
  return changed;
}

void NotePass(SensorList& list, uint8_t bus, const BusStats& stats) {
  for (SensorRecord& record : list)
    if (record.bus == bus) record.busPass = stats.passes + stats.failedPasses;
}
