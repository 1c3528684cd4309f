// Device discovery: (re)opening the port, the ROM search, and one record per device.
#include <string>
#include <vector>

#include "monitor/cells.h"
#include "monitor/monitor.h"

namespace {

// How often a query that failed on the link is made again at once.
constexpr int32_t PowerQueryRetries = 1;

// The power-supply query right after selecting the device, a thermometer's function
// command: a device of another family is never selected for it. A slot that failed reads 1,
// so only a query without a link error tells.
PowerSupply AskPowerSupply(BusMaster& master, const RomCode& rom) {
  for (int32_t attempt = 0; attempt <= PowerQueryRetries; ++attempt) {
    PowerSupply power = PowerSupply::Unknown;
    if (master.ReadPowerSupply(rom, power) == MasterError::None) return power;
  }
  return PowerSupply::Unknown;
}

// The facts a record starts with; a thermometer waits for its first reading.
void DescribeDevice(BusMaster& master, BusDevice& device, SensorRecord& record,
                    SensorSnapshot& snapshot) {
  record.rom = device.rom;
  record.facts.described = true;
  if (OwCrc8(device.rom.data(), 7) != device.rom[7]) device.flags |= RomCrcError;
  if (IsThermometer(device.rom[0])) {
    QueryPowerSupply(master, device, record, snapshot);
    record.facts.state = SensorState::Measuring;
  }
  MarkRecords(snapshot);
}

// How often one failed search step is tried again before the search ends incomplete: under
// late echoes one step in three may fail, and a search of a hundred devices should still
// reach its end.
constexpr int32_t SearchStepRetries = 8;

bool Contains(const std::vector<BusDevice>& list, const RomCode& rom) {
  for (const BusDevice& device : list)
    if (device.rom == rom) return true;
  return false;
}

// A wire held low reads 0 in every slot, so the search would walk all 2^64 codes; the first
// of them is all zeros, which no device carries (there is no family 0x00).
bool IsCodeOfShortedBus(const RomCode& rom) {
  return rom == RomCode{};
}

// The devices of `before` that `found` does not hold, appended to it: a search that found
// some devices but is not clean proves no other device gone.
void KeepUnreached(std::vector<BusDevice>& found, const std::vector<BusDevice>& before) {
  for (const BusDevice& device : before)
    if (!Contains(found, device.rom)) found.push_back(BusDevice{device.rom});
}

}  // namespace

void QueryPowerSupply(BusMaster& master, BusDevice& device, SensorRecord& record,
                      SensorSnapshot& snapshot) {
  device.power = AskPowerSupply(master, device.rom);
  record.facts.power = device.power;
  MarkRecords(snapshot);
}

void BuildRecords(BusMaster& master, std::vector<BusDevice>& busList, SensorSnapshot& snapshot) {
  snapshot.records.clear();
  snapshot.records.reserve(busList.size());
  for (BusDevice& device : busList) {
    snapshot.records.emplace_back();
    DescribeDevice(master, device, snapshot.records.back(), snapshot);
  }
}

void StepwiseSearch::Begin(BusStats& stats) {
  ++stats.searches;
  master_.BeginSearch();
  found_.clear();
  outcome_ = SearchOutcome{true, false, 0};
  failedInARow_ = 0;
  running_ = true;
}

// One attempt at the next device. One that fails on the link leaves the search state as it
// was, so the next Step tries that device again, up to SearchStepRetries times in a row;
// what ends the enumeration is normally "no data" after the last device. Otherwise the
// devices found so far are kept. No presence pulse before the first device ends it as
// plainly: nobody is on the bus; after one, the bus failed under the search, which says
// nothing of who is on it. A shorted bus ends it too, or it would never end. After the last
// device the search ends at once, without a step more.
bool StepwiseSearch::Step() {
  if (!running_) return false;
  const int32_t failedBefore = outcome_.failedAttempts;
  RomCode rom{};
  const MasterError error = master_.NextDevice(rom, 0, &outcome_.failedAttempts);
  if (error == MasterError::None) {
    failedInARow_ = 0;
    if (!IsCodeOfShortedBus(rom)) {
      found_.push_back(BusDevice{rom});
      if (!master_.SearchDone()) return true;
      outcome_.reachedEnd = true;
    }
  } else if (outcome_.failedAttempts > failedBefore) {
    if (++failedInARow_ <= SearchStepRetries) return true;
  } else {
    outcome_.reachedEnd =
        error == MasterError::NoData || (error == MasterError::NoResponse && found_.empty());
  }
  running_ = false;
  return false;
}

SearchOutcome SearchBus(BusMaster& master, std::vector<BusDevice>& found, BusStats& stats,
                        MonitorEvents& events) {
  StepwiseSearch search(master);
  search.Begin(stats);
  while (search.Step()) events.WorkerAlive();
  found = search.found();
  return search.outcome();
}

bool DeviceAnswers(BusMaster& master, const RomCode& rom) {
  return master.Verify(rom) == MasterError::None;
}

SearchOutcome SearchDevices(BusMaster& master, std::vector<BusDevice>& busList,
                            const std::string& portName, SensorSnapshot& snapshot,
                            MonitorEvents& events) {
  events.ShowSearchStatus({BusNoticeKind::Searching});
  const std::vector<BusDevice> before = std::move(busList);
  const SearchOutcome outcome = SearchBus(master, busList, snapshot.stats, events);
  snapshot.changes |= SnapshotStatsChanged;
  const bool complete = outcome.clean();
  // Where it found nobody at all the line is dead or the bus empty: nothing is kept.
  if (!complete && !busList.empty()) KeepUnreached(busList, before);
  if (!busList.empty()) {
    BuildRecords(master, busList, snapshot);
  } else {
    snapshot.records.clear();
  }
  ReportSearchEnd(complete, static_cast<int32_t>(busList.size()), portName, snapshot, events);
  return outcome;
}

void ReportSearchEnd(bool clean, int32_t listed, const std::string& portName,
                     SensorSnapshot& snapshot, MonitorEvents& events) {
  if (listed > 0) {
    // The count stays on show after the publication that follows, until a pass's summary
    // replaces it; a count would read as if all were found after a search that was not clean.
    const BusNotice notice{clean ? BusNoticeKind::SearchFound : BusNoticeKind::SearchFailed,
                           clean ? listed : 0};
    events.ShowSearchStatus(notice);
    SetStatus(snapshot, notice);
    return;
  }
  events.ShowSearchStatus({.kind = BusNoticeKind::NothingFound, .port = portName});
  snapshot.changes |= SnapshotRecordsChanged | SnapshotStatusChanged;
}

bool MergeFoundDevices(BusMaster& master, std::vector<BusDevice>& busList, SensorSnapshot& snapshot,
                       const std::vector<BusDevice>& found, bool dropMissing) {
  std::vector<BusDevice> devices;
  std::vector<SensorRecord> records;
  bool changed = false;
  // The devices measured keep their place and their record untouched, so the view shows
  // nothing new for them; only a search sure of its result may tell that one has gone.
  for (size_t i = 0; i < busList.size() && i < snapshot.records.size(); ++i) {
    if (dropMissing && !Contains(found, busList[i].rom)) {
      changed = true;
      continue;
    }
    devices.push_back(busList[i]);
    records.push_back(std::move(snapshot.records[i]));
  }
  for (const BusDevice& device : found) {
    if (Contains(busList, device.rom)) continue;
    devices.push_back(BusDevice{device.rom});
    DescribeDevice(master, devices.back(), records.emplace_back(), snapshot);
    changed = true;
  }
  busList = std::move(devices);
  snapshot.records = std::move(records);
  if (changed) snapshot.changes |= SnapshotRecordsChanged;
  return changed;
}

SearchOutcome OpenPortAndSearch(BusMaster& master, bool& portOpen, const std::string& portName,
                                std::vector<BusDevice>& busList, SensorSnapshot& snapshot,
                                OpenMode mode, MonitorEvents& events) {
  const bool closedOne = portOpen;
  master.Close();  // closing a port that is not open is harmless
  portOpen = false;
  if (!portName.empty()) {
    portOpen = master.Open(portName) == MasterError::None;
    if (portOpen) {
      SetStatus(snapshot, {BusNoticeKind::PortOpened});
    } else {
      SetStatus(snapshot, {.kind = BusNoticeKind::PortNotOpened,
                           .port = portName,
                           .openProblem = master.OpenProblem()});
    }
  }
  snapshot.changes |= SnapshotRecordsChanged | SnapshotStatusChanged;
  if (mode == OpenMode::OpenOnly) return {};
  busList.clear();
  snapshot.records.clear();
  // With an empty name the close decides: after closing an open port the search runs on no
  // port and reports that nothing was found.
  if (portName.empty() ? !closedOne : !portOpen) return {};
  return SearchDevices(master, busList, portName, snapshot, events);
}
