// The measurement worker: one conversion for all thermometers, then one scratchpad read each,
// published to the GUI thread once per pass.
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "monitor/cells.h"
#include "monitor/monitor.h"
#include "onewire/clock.h"

namespace {

constexpr int32_t StepMs = 100;  // every wait is made of these, bounding the reaction time
constexpr int ConversionSteps = 8;
constexpr int StepsPerSecond = 1000 / StepMs;
constexpr int FailedPassesBeforeSearch = 10;
// While the bus is measured: a search at least this often, so that a sensor plugged in
// shows up; and at most this often while a sensor is missing or the last search ended early.
constexpr uint32_t RoutineSearchMs = 10 * 60 * 1000;
constexpr uint32_t MissingSearchMs = 60 * 1000;
constexpr float SensorMin = -55.0f;
constexpr float SensorMax = 127.0f;

// The flags a scratchpad's own check sets; a good link clears BusError only without them.
constexpr uint8_t ScratchpadFlags = ScratchpadCrcError | ScratchpadRejected;

struct ScratchpadOutcome {
  uint8_t flag;
  std::string status;
};

ScratchpadOutcome OutcomeOf(ScratchpadKind kind) {
  switch (kind) {
    case ScratchpadKind::Reading:
      return {0, "OK"};
    case ScratchpadKind::CrcError:
      return {ScratchpadCrcError, "Ошибка CRC"};
    case ScratchpadKind::LineLow:  // the bits were the line's, no device's: no exchange
      return {ScratchpadRejected, OwErrorText(OwErrExchange)};
    case ScratchpadKind::PowerOn:
      return {ScratchpadRejected, OwErrorText(OwErrNoData)};
  }
  return {ScratchpadRejected, OwErrorText(OwErrNoData)};
}

class Worker {
 public:
  explicit Worker(WorkerContext& context) : context_(context), settings_(context.settings) {}

  void Run() {
    Start();
    while (RunPass()) {
    }
  }

 private:
  enum class WaitEnd { Elapsed, Rescan, Stop };

  // rescanRequested is raised with release after the GUI stored portName; the acquire load
  // makes the new name visible before it is read. The other fields are single values that
  // carry no other data with them, so relaxed loads are enough.
  bool RescanRequested() const {
    return settings_.rescanRequested.load(std::memory_order_acquire) != 0;
  }
  bool StopRequested() const {
    return settings_.stopRequested.load(std::memory_order_relaxed) != 0;
  }

  void Start() {
    for (const RomCode& rom : settings_.knownRoms) busList_.push_back(BusDevice{rom});
    portName_ = settings_.portName.Load();
    OpenPortAndSearch(portName_, busList_, snapshot_, 1, context_.events);
    CountSearch();
    // The known sensors count as found: the routine search comes in ten minutes.
    lastSearchMs_ = context_.clock.NowMs();
    NoteListed();
    BuildRecords(busList_, snapshot_);
    Publish();
  }

  // One pass; false when the thread must end.
  bool RunPass() {
    context_.clock.SleepMs(StepMs);
    snapshot_.changes = 0;
    if (RescanRequested()) HandleRescan();
    if (settings_.missingDeleted.exchange(0, std::memory_order_relaxed) != 0) ForgetMissing();
    if (QuietSearchDue()) QuietSearch();
    const uint32_t passStart = context_.clock.NowMs();
    if (busList_.empty() || !StartConversion()) {
      FailurePath();
      return !StopRequested();
    }
    errorCount_ = 0;
    limitCount_ = 0;
    if (WaitConversion() == WaitEnd::Stop) return false;  // no final publication
    ReadDevices();
    CountPass(passStart);
    Summarize();
    Publish();
    context_.events.WorkerAlive();
    WaitInterval();
    return !StopRequested();
  }

  void HandleRescan() {
    portName_ = settings_.portName.Load();
    RunSearch(
        [this] { return OpenPortAndSearch(portName_, busList_, snapshot_, 0, context_.events); });
    // A request raised while the search ran is answered by it as well.
    settings_.rescanRequested.store(0, std::memory_order_relaxed);
    Publish();
  }

  // Reset, Skip ROM and Convert T reach every thermometer at once.
  bool StartConversion() {
    if (OwResetSkipRom(OwCurrentPort) && OwStartConversion(0, OwCurrentPort)) return true;
    errorText_ = OwErrorText(OwLastError());
    SetStatusText(snapshot_, errorText_);
    statusPending_ = true;
    return false;
  }

  WaitEnd WaitConversion() {
    for (int step = 0; step < ConversionSteps; ++step) {
      context_.clock.SleepMs(StepMs);
      if (RescanRequested()) return WaitEnd::Rescan;  // handled at the next pass
      if (StopRequested()) return WaitEnd::Stop;
    }
    return WaitEnd::Elapsed;
  }

  // interval is read at every whole second, so a change takes effect within this wait.
  void WaitInterval() {
    for (int waited = 0; waited + 1 < settings_.interval.load(std::memory_order_relaxed);
         ++waited) {
      context_.events.WorkerAlive();
      for (int step = 0; step < StepsPerSecond; ++step) {
        context_.clock.SleepMs(StepMs);
        if (RescanRequested() || StopRequested()) return;
      }
    }
  }

  void ReadDevices() {
    for (size_t i = 0; i < busList_.size() && i < snapshot_.records.size(); ++i)
      ReadDevice(busList_[i], snapshot_.records[i]);
  }

  void ReadDevice(BusDevice& device, SensorRecord& record) {
    for (int column = ColType; column <= ColStatus; ++column) record.cells[column].changed = 0;
    record.reading = {};
    if (IsThermometer(device.rom[0])) {
      if (OwMatchReadScratchpad(device.rom.data(), scratchpad_, OwCurrentPort)) {
        const ScratchpadKind kind = ClassifyScratchpad(device.rom[0], scratchpad_);
        if (kind == ScratchpadKind::Reading) ShowReading(device, record);
        CheckScratchpad(kind, device, record);
      }
      CheckLink(device, record);
    }
    if (device.flags == 0) return;
    ++errorCount_;
    // Only a damaged ROM code leaves the reading of this pass on show.
    if (device.flags & ~RomCrcError) SetCellText(snapshot_, record, ColTemperature, "");
  }

  void ShowReading(BusDevice& device, SensorRecord& record) {
    const float t = DecodeTemperature(device.rom[0], scratchpad_);
    device.temperature = t;
    const std::string reading = TemperatureText(t) + " °C";
    SetCellText(snapshot_, record, ColTemperature, reading);
    if (settings_.logEnabled.load(std::memory_order_relaxed))
      WriteLogLine(RomText(device.rom) + "  —  " + reading);
    record.reading = {true, t, true};
    if (t < SensorMin || t > SensorMax) {
      record.reading.valid = false;
      device.flags |= OutOfSensorRange;
      SetCellColor(snapshot_, record, ColTemperature, ColorWarning);
      return;
    }
    device.flags &= ~OutOfSensorRange;
    const bool withinLimits = WithinLimits(static_cast<int32_t>(t));  // truncated toward zero
    record.reading.withinLimits = withinLimits;
    if (!withinLimits) ++limitCount_;
    SetCellColor(snapshot_, record, ColTemperature, withinLimits ? ColorDefault : ColorWarning);
  }

  bool WithinLimits(int32_t whole) const {
    if (!settings_.thermoControl.load(std::memory_order_relaxed)) return true;
    return settings_.thermoMin.load(std::memory_order_relaxed) <= whole &&
           whole <= settings_.thermoMax.load(std::memory_order_relaxed);
  }

  // Only a measurement is shown, logged and compared with the limits (ShowReading); any
  // other scratchpad leaves the cell empty on the default colour and says why in the status.
  void CheckScratchpad(ScratchpadKind kind, BusDevice& device, SensorRecord& record) {
    const ScratchpadOutcome outcome = OutcomeOf(kind);
    device.flags = static_cast<uint8_t>((device.flags & ~ScratchpadFlags) | outcome.flag);
    if (kind != ScratchpadKind::Reading)
      SetCellColor(snapshot_, record, ColTemperature, ColorDefault);
    record.reading.failed = outcome.flag != 0;
    SetCellText(snapshot_, record, ColStatus, outcome.status);
    SetCellColor(snapshot_, record, ColStatus, outcome.flag ? ColorError : ColorDefault);
  }

  // OwCrc8 clears the error on valid input, so a nonzero error here is the select or read.
  void CheckLink(BusDevice& device, SensorRecord& record) {
    const OwError error = OwLastError();
    if (error != OwErrNone) {
      device.flags |= BusError;
      record.reading.failed = true;
      SetCellText(snapshot_, record, ColStatus, OwErrorText(error));
      SetCellColor(snapshot_, record, ColStatus, ColorError);
    } else if (!(device.flags & ScratchpadFlags)) {
      device.flags &= ~BusError;
      SetCellColor(snapshot_, record, ColStatus, ColorDefault);
    }
  }

  void Summarize() {
    if (!statusPending_ && errorCount_ == lastErrorCount_ && limitCount_ == lastLimitCount_) return;
    std::string tail = ".";
    if (errorCount_ != 0) {
      tail = ".    " + PluralForm(errorCount_, "Обнаружен ", "Обнаружено ", "Обнаружены ") +
             std::to_string(errorCount_) +
             PluralForm(errorCount_, " датчик", " датчика", " датчиков") + " с ошибками в работе";
    }
    if (limitCount_ > 0) {
      tail += "  В " + std::to_string(limitCount_) +
              PluralForm(limitCount_, " датчике", " датчиках", " датчиках") +
              " зафиксирован выход за пределы допустимой температуры";
    }
    const auto count = static_cast<int32_t>(busList_.size());
    SetStatusText(snapshot_, "Найдено " + std::to_string(count) + " '1-Wire' " +
                                 PluralForm(count, "устройство", "устройства", "устройств") + tail);
    statusPending_ = false;
    lastErrorCount_ = errorCount_;
    lastLimitCount_ = limitCount_;
  }

  // While the bus fails, errorCount_ counts the failed passes, on from the devices with
  // errors of the last completed pass; every tenth one searches the bus on the same port,
  // or, when the port's device has gone, closes the port and opens it again by its path.
  void FailurePath() {
    if (limitCount_ != -1) MarkBusFailure();
    if (!portName_.empty() && OwPortGone(OwCurrentPort)) reopenPending_ = true;
    ++snapshot_.stats.failedPasses;
    snapshot_.changes |= SnapshotStatsChanged;
    if (++errorCount_ >= FailedPassesBeforeSearch) {
      ForcedSearch();
      snapshot_.changes |= SnapshotRecordsChanged | SnapshotStatusChanged;
      errorCount_ = 0;
    }
    Publish();
  }

  void ForcedSearch() {
    if (!reopenPending_) {
      RunSearch([this] { return SearchDevices(busList_, portName_, snapshot_, context_.events); });
      return;
    }
    RunSearch(
        [this] { return OpenPortAndSearch(portName_, busList_, snapshot_, 0, context_.events); });
    reopenPending_ = OwPortGone(OwCurrentPort) != 0;  // tried again until it opens
  }

  // Searches between measured passes: the routine one, and the one for sensors missing.
  bool QuietSearchDue() {
    if (busList_.empty() || limitCount_ == -1) return false;  // failing passes search anyway
    const uint32_t since = context_.clock.NowMs() - lastSearchMs_;
    if (since >= RoutineSearchMs) return true;
    return since >= MissingSearchMs && (searchIncomplete_ || AnySensorMissing());
  }

  // Without status-bar messages: when it finds the devices already measured, nothing that
  // the user sees changes. A device that came back or is new is appended.
  void QuietSearch() {
    RunSearch([this] {
      std::vector<BusDevice> found;
      const bool complete = SearchBus(found);
      if (MergeFoundDevices(busList_, snapshot_, found, complete))
        statusPending_ = true;  // the summary's count
      return complete;
    });
  }

  // A sensor the GUI lists (known at start, or found since) that is not being measured:
  // the GUI shows it "Не найден".
  bool AnySensorMissing() const {
    for (const RomCode& rom : listed_) {
      bool measured = false;
      for (const BusDevice& device : busList_) measured = measured || device.rom == rom;
      if (!measured) return true;
    }
    return false;
  }

  // Runs a search (true when it reached the end), counts it and notes when it began: the
  // next one is timed from there.
  template <class Search>
  void RunSearch(Search&& search) {
    const uint32_t startMs = context_.clock.NowMs();
    searchIncomplete_ = !search();
    lastSearchMs_ = startMs;
    NoteListed();
    CountSearch();
  }

  // The GUI deleted its rows of the sensors not measured: only those measured stay listed.
  void ForgetMissing() {
    listed_.clear();
    NoteListed();
  }

  // What is in the list now is in the GUI's list from the next merge on.
  void NoteListed() {
    for (const BusDevice& device : busList_) listed_.insert(device.rom);
  }

  // Once per run of failed passes: limitCount_ -1 remembers that the records show it.
  void MarkBusFailure() {
    for (SensorRecord& record : snapshot_.records) {
      record.reading = {};
      SetCellText(snapshot_, record, ColTemperature, " ");
      SetCellColor(snapshot_, record, ColTemperature, ColorDefault);
      SetCellText(snapshot_, record, ColStatus, errorText_);
      SetCellColor(snapshot_, record, ColStatus, ColorError);
    }
    limitCount_ = -1;
  }

  void CountSearch() {
    ++snapshot_.stats.searches;
    snapshot_.changes |= SnapshotStatsChanged;
  }

  void CountPass(uint32_t passStart) {
    ++snapshot_.stats.passes;
    snapshot_.stats.lastPassMs = context_.clock.NowMs() - passStart;
    snapshot_.changes |= SnapshotStatsChanged;
  }

  void Publish() { PublishSnapshot(snapshot_, context_.shared, context_.events); }

  WorkerContext& context_;
  Settings& settings_;
  std::vector<BusDevice> busList_;
  SensorSnapshot snapshot_;  // records paired by position with busList_
  std::string portName_;
  uint8_t scratchpad_[9] = {};
  int32_t errorCount_ = 0;
  int32_t limitCount_ = 0;
  int32_t lastErrorCount_ = 0;
  int32_t lastLimitCount_ = 0;
  bool statusPending_ = false;
  std::string errorText_;
  std::set<RomCode> listed_;  // every sensor the GUI's list holds by now
  uint32_t lastSearchMs_ = 0;
  bool searchIncomplete_ = false;
  bool reopenPending_ = false;  // the port's device went: reopen at the next forced search
};

}  // namespace

void MeasurementWorker(WorkerContext& context) {
  Worker(context).Run();
}

std::string TemperatureText(float celsius) {
  // The float widens to double exactly; fixed notation with one digit rounds to the nearest
  // tenth with ties to even and never consults the locale.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, static_cast<double>(celsius),
                                    std::chars_format::fixed, 1);
  return std::string(text, result.ptr);
}

float DecodeTemperature(uint8_t family, const uint8_t* scratchpad) {
  const auto raw = static_cast<int16_t>(scratchpad[0] | (scratchpad[1] << 8));
  return family == FamilyDS18S20 ? raw / 2.0f : raw / 16.0f;
}
