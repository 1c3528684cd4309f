#pragma once
// The sensor data model: records as the list view shows them, the worker's snapshot and
// its hand-over to the GUI thread, and the settings that the worker reads.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/calibration.h"
#include "monitor/families.h"
#include "monitor/limits.h"
#include "monitor/resolution.h"
#include "monitor/sensor_facts.h"
#include "onewire/bus_master.h"
#include "onewire/onewire.h"

// Cell and column indices.
inline constexpr int ColName = 0;
inline constexpr int ColType = 1;
inline constexpr int ColSerial = 2;
inline constexpr int ColConnection = 3;
inline constexpr int ColTemperature = 4;
inline constexpr int ColStatus = 5;
inline constexpr int CellCount = 7;  // cell 6 is carried along, never shown
inline constexpr int ShownColumns = 6;

inline constexpr uint8_t CellTextChanged = 1;
inline constexpr uint8_t CellColorChanged = 2;
inline constexpr uint8_t SnapshotRecordsChanged = 1;
inline constexpr uint8_t SnapshotStatusChanged = 2;
inline constexpr uint8_t SnapshotStatsChanged = 4;

// Colours: red + 256 * green + 65536 * blue; -1 is the view's default.
inline constexpr int32_t ColorDefault = -1;
inline constexpr int32_t ColorWarning = 255 + 256 * 249 + 65536 * 171;
inline constexpr int32_t ColorError = 253 + 256 * 136 + 65536 * 136;
// A list with no row warned or in error, where a face shows the list as one sign.
inline constexpr int32_t ColorFine = 120 + 256 * 200 + 65536 * 120;

// BusDevice flags.
inline constexpr uint8_t RomCrcError = 1;
inline constexpr uint8_t ScratchpadCrcError = 2;
inline constexpr uint8_t OutOfSensorRange = 4;
inline constexpr uint8_t BusError = 8;
inline constexpr uint8_t ScratchpadRejected = 16;  // CRC right, yet no measurement

struct SensorCell {
  std::string text;  // UTF-8
  // The list view always shows this colour, so a cell never coloured shows the default.
  int32_t color = ColorDefault;
  uint8_t changed = 0;
};

// What the last pass measured, apart from the texts: valid only when the scratchpad held a
// true measurement, so history, alerts and monitoring never see a made-up number.
struct SensorReading {
  bool valid = false;
  float celsius = 0.0f;
  bool withinLimits = true;  // thermo control off counts as within
  // The record's state: false only when the last pass read the sensor without a fault (its
  // status reads "OK"), even if what it gave was no true reading. The page, the documents
  // and the alerts go by this, never by the status text.
  bool failed = true;
  // Which read of the process this is: later reads have greater numbers, on every bus; 0
  // for a state no read gave (not found, the bus down). An outlet that has a record both as
  // it was read and after the merge tells which is newer by it.
  uint64_t sequence = 0;
};

// What went wrong reading one sensor since the program started, by kind. Every failed read
// counts once by what failed; a read made a second time in the same pass counts as a retry,
// and as recovered when it gave a reading.
struct SensorErrors {
  uint64_t crc = 0;        // the scratchpad's CRC byte is wrong
  uint64_t noAnswer = 0;   // no presence pulse at its select, or a read of all ones
  uint64_t exchange = 0;   // a lost, late or short echo, or nine zero bytes of a line held low
  uint64_t powerOn = 0;    // the power-on 85.0 °C of a chip that has not converted since
  uint64_t retries = 0;    // scratchpads read once more in the same pass
  uint64_t recovered = 0;  // retries that gave a reading
  uint64_t overruns = 0;   // conversions that had not ended when they should have
  bool operator==(const SensorErrors&) const = default;
};

struct SensorRecord {
  // The list view's cells: the GUI thread's words for the facts (RenderCells) and the name.
  // The worker's records leave them empty.
  std::array<SensorCell, CellCount> cells{};
  RomCode rom{};
  uint8_t present = 0;
  uint8_t bus = 0;  // the engine's bus it was last found on (the first until then)
  // Its bus's passes (measured and failed) as of the last merge of that bus's figures: the
  // alert episodes count a sensor's passes by it, each bus at its own pace.
  uint64_t busPass = 0;
  // The other buses whose worker lists the same code (the kernel and owserver looking at one
  // wire): the sensor is listed once, read from `bus`.
  std::vector<uint8_t> alsoOn;
  SensorFacts facts;
  SensorReading reading;
  SensorErrors errors;
  // The user's choices for the sensor, kept by the GUI's list and the settings file; the
  // worker's records leave them as they are and the merge does not touch them.
  std::optional<OwnLimits> ownLimits;
  std::optional<Calibration> calibration;
  std::optional<uint8_t> resolution;  // the bits chosen for it, kept on the chip by the worker
  bool notify = true;                 // its desktop notices
  // The sensor it was put in place of, as the settings file says until the history has moved.
  std::optional<RomCode> replaces;
};

using SensorList = std::vector<SensorRecord>;

// Running figures of the bus, counted by the worker and carried with every publication.
struct BusStats {
  uint64_t passes = 0;                        // passes that read the thermometers
  uint64_t failedPasses = 0;                  // passes that failed before the reads
  uint64_t searches = 0;                      // ROM searches run
  uint32_t lastPassMs = 0;                    // from the conversion's start to the last read
  MasterError passError = MasterError::None;  // why the last failed pass failed
};

// Tells a snapshot whose figures carry a pass (measured or failed) not seen before from one
// that only follows a search.
class PassWatch {
 public:
  bool NewPass(const BusStats& stats) {
    const uint64_t passes = stats.passes + stats.failedPasses;
    if (passes == seen_) return false;
    seen_ = passes;
    return true;
  }

 private:
  uint64_t seen_ = 0;
};

struct SensorSnapshot {
  std::vector<SensorRecord> records;
  BusNotice status;
  BusStats stats;
  uint8_t changes = 0;
};

// The one hand-over area between worker and GUI; the mutex guards only the copy in or out.
struct SharedSnapshot {
  std::mutex mutex;
  SensorSnapshot snapshot;
};

struct BusDevice {
  RomCode rom{};
  float temperature = 0.0f;
  uint8_t flags = 0;
  PowerSupply power = PowerSupply::Unknown;
};

// The port name text handed from the GUI thread to the worker. The GUI stores it before it
// raises rescanRequested; a short lock keeps a copy from meeting a replacement.
class SharedText {
 public:
  void Store(std::string text);
  std::string Load() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// What the GUI thread asks of one bus's worker. rescanRequested is published with release
// after portName is stored and read with acquire by the worker.
struct BusRequests {
  std::atomic<uint8_t> stopRequested{0};
  std::atomic<uint8_t> rescanRequested{0};
  // Raised when the user deleted the sensors shown "Не найден": the worker stops looking
  // for the ones it does not measure. The worker sets it back to 0.
  std::atomic<uint8_t> missingDeleted{0};
  SharedText portName;
  std::vector<RomCode> knownRoms;  // filled before the worker starts, never written after
};

// Written by the GUI thread, read by the workers without a lock, apart from the tables with
// a short lock of their own. The requests it carries are the first bus's: the port and the
// sensors of the settings file.
struct Settings : BusRequests {
  std::atomic<uint8_t> thermoControl{0};
  std::atomic<uint16_t> interval{0};
  std::atomic<int16_t> thermoMin{0};
  std::atomic<int16_t> thermoMax{0};
  // How far inside its limits a sensor that was out must come to count as back.
  std::atomic<int16_t> marginTenths{DefaultMarginTenths};
  // 1: a DS18S20 is read to 1/16 °C from COUNT_REMAIN and COUNT_PER_C, not in half degrees.
  std::atomic<uint8_t> extendedDs18s20{0};
  std::atomic<uint8_t> logEnabled{0};
  SensorLimitTable ownLimits;          // replaced by the GUI whenever a sensor's own limits change
  RomTable<Calibration> calibrations;  // the same for the sensors' calibrations
  RomTable<uint8_t> resolutions;       // and for the resolutions chosen for them
  EepromRequests eepromCopies;         // chips whose scratchpad is to go into their EEPROM
};

// Hands the choices of the list's sensors (own limits, calibrations, resolutions) to the workers,
// which judge and calibrate by them from their next pass on. The first record of a ROM code counts,
// as in the merge.
void PublishSensorChoices(Settings& settings, const SensorList& sensors);

// 28 A2 B3 C4 05 00 00 2F -> "28-000005C4B3A2-2F".
std::string RomText(const RomCode& rom);
// Russian one/few/many form for a signed count.
const std::string& PluralForm(int32_t n, const std::string& one, const std::string& few,
                              const std::string& many);
