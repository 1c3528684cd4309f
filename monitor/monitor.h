#pragma once
// Device discovery, the measurement worker and the hand-over of its snapshots.
#include <set>
#include <string>
#include <vector>

#include "monitor/registry.h"
#include "monitor/sensor_words.h"

class Clock;

// EventSnapshotReady: the program's own number for the worker's notice to the GUI thread.
inline constexpr int EventSnapshotReady = 65538;

// The GUI seam of the worker. The engine implements both by queueing onto the GUI
// thread, so the search messages arrive in order and before the snapshot that follows.
class MonitorEvents {
 public:
  virtual ~MonitorEvents() = default;
  virtual void PostSnapshotReady() = 0;                        // EventSnapshotReady
  virtual void ShowSearchStatus(const BusNotice& notice) = 0;  // status bar field 0
  // The same from the bus of that number, where a relay knows it.
  virtual void ShowBusSearchStatus(uint8_t /*bus*/, const BusNotice& notice) {
    ShowSearchStatus(notice);
  }
  // On the worker's thread at every step of its waits, every device read and every step
  // of a search, whatever the bus does: the worker is not stuck (the service's watchdog).
  // Often, so it must cost next to nothing.
  virtual void WorkerAlive() {}
  // On the worker's thread as soon as a thermometer has been read in a pass, its record as
  // that pass's publication will carry it: for outlets that pass a reading on at once (the
  // broker). Must return at once, whatever its outlets do.
  virtual void SensorRead(const SensorRecord& /*record*/) {}
};

struct WorkerContext {
  Settings& settings;  // what all buses share: the interval, the limits, the log
  SharedSnapshot& shared;
  MonitorEvents& events;
  Clock& clock;       // the 100 ms steps of every wait
  BusMaster& master;  // the worker's alone while it runs
  BusRequests& requests;
};

// How a search went. Only a clean one, which reached the end of the ROM tree without a
// single step failing on the link, is sure to have found every device: a step tried again
// may have lost its way without knowing it.
struct SearchOutcome {
  bool ran = false;            // the bus was searched (a port that did not open is not)
  bool reachedEnd = false;     // the enumeration ended after the last device
  int32_t failedAttempts = 0;  // steps that failed on the link and were tried again
  bool clean() const { return ran && reachedEnd && failedAttempts == 0; }
};

// Discovery (worker thread; the bus's master). Every search run is counted in the
// snapshot's stats. A search that is not clean says so instead of giving a count, and where
// it found some devices it keeps those the list held that it did not reach; a clean one,
// and one that found nobody, replaces the list.
// At start-up the port is opened only: the caller builds the records of the known devices.
// portOpen is whether the master has a port open, kept by the caller between calls.
enum class OpenMode { OpenOnly, OpenAndSearch };
SearchOutcome OpenPortAndSearch(BusMaster& master, bool& portOpen, const std::string& portName,
                                std::vector<BusDevice>& busList, SensorSnapshot& snapshot,
                                OpenMode mode, MonitorEvents& events);
SearchOutcome SearchDevices(BusMaster& master, std::vector<BusDevice>& busList,
                            const std::string& portName, SensorSnapshot& snapshot,
                            MonitorEvents& events);
// What a whole search says at its end, with `listed` devices now in the list: their count
// after a clean one, that one which was not clean may have missed some, or that there are none.
void ReportSearchEnd(bool clean, int32_t listed, const std::string& portName,
                     SensorSnapshot& snapshot, MonitorEvents& events);
void BuildRecords(BusMaster& master, std::vector<BusDevice>& busList, SensorSnapshot& snapshot);
// The query of how a device is powered (tried once more when it fails on the link); for a
// device whose query failed before.
void QueryPowerSupply(BusMaster& master, BusDevice& device, SensorRecord& record,
                      SensorSnapshot& snapshot);

// A search that can stop after each device and go on later, each device's step beginning
// with its own reset: between measurement passes a bus is searched a device at a time. It
// walks on the master's enumeration, so a whole search in between ends it (Abandon).
class StepwiseSearch {
 public:
  explicit StepwiseSearch(BusMaster& master) : master_(master) {}
  void Begin(BusStats& stats);  // counts the search
  // One attempt at the next device (one device's search); false once the search has ended
  // (then outcome() says how).
  bool Step();
  void Abandon() { running_ = false; }
  bool running() const { return running_; }
  const std::vector<BusDevice>& found() const { return found_; }
  const SearchOutcome& outcome() const { return outcome_; }

 private:
  BusMaster& master_;
  std::vector<BusDevice> found_;
  SearchOutcome outcome_;
  int32_t failedInARow_ = 0;
  bool running_ = false;
};

// The whole search without messages: the devices found, in search order. Each device's
// step tells events that the worker is alive.
SearchOutcome SearchBus(BusMaster& master, std::vector<BusDevice>& found, BusStats& stats,
                        MonitorEvents& events);
// Whether the device answers a search that follows its code alone (one device's search).
bool DeviceAnswers(BusMaster& master, const RomCode& rom);
// Takes a search made while the bus is measured into busList and its records: devices
// already there keep their place and record, new ones are described and appended, and with
// dropMissing those it did not find go. True when the list changed.
bool MergeFoundDevices(BusMaster& master, std::vector<BusDevice>& busList, SensorSnapshot& snapshot,
                       const std::vector<BusDevice>& found, bool dropMissing);

// The thread procedure: runs until requests.stopRequested.
void MeasurementWorker(WorkerContext& context);

// Hand-over. Publish copies what the worker's marks say under the mutex, adds the marks to
// those pending, notifies the GUI and clears the worker's marks; Fetch takes the pending
// marks and data out and clears the marks.
void PublishSnapshot(SensorSnapshot& worker, SharedSnapshot& shared, MonitorEvents& events);
SensorSnapshot FetchSnapshot(SharedSnapshot& shared);
// Merges a fetched snapshot's records into the GUI's list by RomCode (found, missing,
// new); the records it takes are removed from fetched. Call it only when fetched.changes
// has SnapshotRecordsChanged: without that mark fetched carries no records, and a merge
// would mark every sensor "Не найден". Only sensors last found on `bus` can go missing by it.
// With the codes of every bus (several buses), a sensor that two buses list is listed
// once: it stays on the bus that reads it, and moves to another only when that one reads
// it and its own does not (any more).
struct BusCodes {
  std::set<RomCode> listed;     // the codes of the bus's last records
  std::set<RomCode> answering;  // those read truly or about to be: not failed, down or gone
};
void MergeSnapshot(SensorList& list, SensorSnapshot& fetched, uint8_t bus = 0,
                   const std::vector<BusCodes>* buses = nullptr);
// The codes of a fetched snapshot's records, taken before the merge consumes them.
BusCodes CodesOf(const SensorSnapshot& fetched);
// Each record learns which other buses list its code too (alsoOn); the positions of the
// records whose alsoOn changed.
std::vector<size_t> MarkSeenElsewhere(SensorList& list, const std::vector<BusCodes>& buses);
// Stamps the bus's pass count (measured and failed) on the records of that bus.
void NotePass(SensorList& list, uint8_t bus, const BusStats& stats);

// What nine bytes read from a thermometer are: a measurement, or why they are none.
enum class ScratchpadKind {
  Reading,
  CrcError,     // byte 8 is not the CRC-8 of bytes 0 to 7
  NoAnswer,     // nine bytes of ones: nobody drove the line (a sensor gone while others answer)
  LineLow,      // nine zero bytes: the line was held low for the whole read
  PowerOn,      // a DS18B20 that has not converted since it was powered: its 85.0 °C is no reading
  SensorFault,  // the chip's own word that it has nothing to measure (a thermocouple's fault)
};
ScratchpadKind ClassifyScratchpad(uint8_t family, const uint8_t* scratchpad);
