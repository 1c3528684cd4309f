#pragma once
// Device discovery, the measurement worker and the hand-over of its snapshots.
#include <string>
#include <vector>

#include "monitor/registry.h"

class Clock;

// EventSnapshotReady: the program's own number for the worker's notice to the GUI thread.
inline constexpr int EventSnapshotReady = 65538;

// The GUI seam of the worker. The engine implements both by queueing onto the GUI
// thread, so the search messages arrive in order and before the snapshot that follows.
class MonitorEvents {
 public:
  virtual ~MonitorEvents() = default;
  virtual void PostSnapshotReady() = 0;                        // EventSnapshotReady
  virtual void ShowSearchStatus(const std::string& text) = 0;  // status bar field 0
  // On the worker's thread after each measured pass and each second of the interval's
  // wait: the worker is not stuck in an exchange (the service's watchdog).
  virtual void WorkerAlive() {}
};

struct WorkerContext {
  Settings& settings;
  SharedSnapshot& shared;
  MonitorEvents& events;
  Clock& clock;  // the 100 ms steps of every wait
};

// Discovery (worker thread; the link's current port). The searches return false when they
// did not reach the end of the ROM tree (a link error that outlasted the retries of a step):
// the devices found so far are kept, and instead of a count the search error text is shown.
bool OpenPortAndSearch(const std::string& portName, std::vector<BusDevice>& busList,
                       SensorSnapshot& snapshot, uint8_t initial, MonitorEvents& events);
bool SearchDevices(std::vector<BusDevice>& busList, const std::string& portName,
                   SensorSnapshot& snapshot, MonitorEvents& events);
void BuildRecords(std::vector<BusDevice>& busList, SensorSnapshot& snapshot);
// The search alone, without messages: the devices found, in search order.
bool SearchBus(std::vector<BusDevice>& found);
// Takes a search made while the bus is measured into busList and its records: devices
// already there keep their place and record, new ones are described and appended, and a
// complete search drops those it did not find. True when the list changed.
bool MergeFoundDevices(std::vector<BusDevice>& busList, SensorSnapshot& snapshot,
                       const std::vector<BusDevice>& found, bool complete);

// The thread procedure: runs until settings.stopRequested.
void MeasurementWorker(WorkerContext& context);

// Hand-over. Publish copies what the worker's marks say under the mutex, adds the marks to
// those pending, notifies the GUI and clears the worker's marks; Fetch takes the pending
// marks and data out and clears the marks.
void PublishSnapshot(SensorSnapshot& worker, SharedSnapshot& shared, MonitorEvents& events);
SensorSnapshot FetchSnapshot(SharedSnapshot& shared);
// Merges a fetched snapshot's records into the GUI's list by RomCode (found, missing,
// new); the records it takes are removed from fetched. Call it only when fetched.changes
// has SnapshotRecordsChanged: without that mark fetched carries no records, and a merge
// would mark every sensor "Не найден".
void MergeSnapshot(SensorList& list, SensorSnapshot& fetched);

// Temperature with one decimal (ties to even), a point whatever the locale: "-10.1".
std::string TemperatureText(float celsius);
// A scratchpad's temperature for the family: raw / 16 (DS18B20) or raw / 2 (DS18S20).
float DecodeTemperature(uint8_t family, const uint8_t* scratchpad);

// What nine bytes read from a thermometer are: a measurement, or why they are none.
enum class ScratchpadKind {
  Reading,
  CrcError,  // byte 8 is not the CRC-8 of bytes 0 to 7
  LineLow,   // nine zero bytes: the line was held low for the whole read
  PowerOn,   // a DS18B20 that has not converted since it was powered: its 85.0 °C is no reading
};
ScratchpadKind ClassifyScratchpad(uint8_t family, const uint8_t* scratchpad);
