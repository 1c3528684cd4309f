// The measurement worker: one conversion for all thermometers, its end polled where every
// thermometer can signal it, then one scratchpad read each (a second one for a damaged
// read), published to the GUI thread after every pass and every search that changed what
// it shows. Between passes it searches the bus a device at a time: the routine searches as
// often as a share of the bus's time allows, a whole search (a port change, after failed
// passes) a device in every gap, with the known sensors read in between.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "monitor/cells.h"
#include "monitor/monitor.h"
#include "monitor/reading_rule.h"
#include "monitor/search_schedule.h"
#include "onewire/clock.h"

namespace {

constexpr int32_t StepMs = 100;  // no wait sleeps longer, bounding the reaction time
// Above every documented clone's conversion: the bound of the poll where every thermometer
// signals its end, and of the further wait for one whose first read still held its
// power-on value, counted from the 800 ms a 12-bit conversion is waited for.
constexpr int32_t ConversionBoundMs = 1500;
constexpr int32_t SecondLookWaitMs = ConversionBoundMs - 800;
// A DS18S20's power-on value, which it cannot tell from a measurement; one that agrees with
// it on a second look counts only this near the sensor's last reading.
constexpr float PowerOnCelsius = 85.0f;
constexpr float PowerOnNearCelsius = 5.0f;
// Between two read slots of the poll: the pass ends this much after the slowest
// conversion at most, and the worker does not keep a core busy meanwhile.
constexpr int32_t ConversionPollMs = 4;
constexpr int32_t ConversionPollLowCpuMs = 10;
// The poll begins this long before the end the last pass saw: the chips take about as long
// each time, and every look costs a round trip.
constexpr uint32_t ConversionPollLeadMs = 10;
constexpr int FailedPassesBeforeSearch = 10;
// A Convert T or reset that failed on the link, and a damaged scratchpad, are tried once more.
constexpr int LinkRetries = 1;
// Above its datasheet's range a reading still counts as one up to this much more: the
// thermometers' 125 °C and the register's 127 °C.
constexpr float RangeAllowanceCelsius = 2.0f;

// The flags a scratchpad's own check sets; a good link clears BusError only without them.
constexpr uint8_t ScratchpadFlags = ScratchpadCrcError | ScratchpadRejected;

// The reads of every worker of the process, numbered in their order.
std::atomic<uint64_t> readSequence{0};

struct ScratchpadOutcome {
  uint8_t flag;
  SensorState state;
};

ScratchpadOutcome OutcomeOf(ScratchpadKind kind) {
  switch (kind) {
    case ScratchpadKind::Reading:
      return {0, SensorState::Ok};
    case ScratchpadKind::CrcError:
      return {ScratchpadCrcError, SensorState::CrcError};
    case ScratchpadKind::NoAnswer:
      return {ScratchpadRejected, SensorState::NoAnswer};
    case ScratchpadKind::LineLow:
      return {ScratchpadRejected, SensorState::LineLow};
    case ScratchpadKind::PowerOn:
      return {ScratchpadRejected, SensorState::PowerOn};
    case ScratchpadKind::SensorFault:
      return {ScratchpadRejected, SensorState::ThermocoupleOpen};  // the cause: FaultState
  }
  return {ScratchpadRejected, SensorState::PowerOn};
}

SensorState FaultState(ThermocoupleFault fault) {
  switch (fault) {
    case ThermocoupleFault::ShortToGround:
      return SensorState::ThermocoupleShortToGround;
    case ThermocoupleFault::ShortToSupply:
      return SensorState::ThermocoupleShortToSupply;
    case ThermocoupleFault::None:
    case ThermocoupleFault::Open:
      break;
  }
  return SensorState::ThermocoupleOpen;
}

// One select and read of a scratchpad: the link's error, or what the nine bytes are.
struct ScratchpadRead {
  OwError error = OwErrNone;
  ScratchpadKind kind = ScratchpadKind::Reading;
  bool reading() const { return error == OwErrNone && kind == ScratchpadKind::Reading; }
  // Damaged on the way, where a second read may get through: the link failed, or the bytes
  // are no chip's (a CRC that fails, all ones, all zeros). A power-on value is the chip's own.
  bool worthRetry() const {
    if (error != OwErrNone) return error != OwErrNoPort && error != OwErrArgument;
    return kind == ScratchpadKind::CrcError || kind == ScratchpadKind::LineLow ||
           kind == ScratchpadKind::NoAnswer;
  }
};

void CountFailure(const ScratchpadRead& read, SensorErrors& errors) {
  if (read.error == OwErrNoResponse) {
    ++errors.noAnswer;
  } else if (read.error != OwErrNone) {
    ++errors.exchange;
  } else if (read.kind == ScratchpadKind::CrcError) {
    ++errors.crc;
  } else if (read.kind == ScratchpadKind::NoAnswer) {
    ++errors.noAnswer;
  } else if (read.kind == ScratchpadKind::LineLow) {
    ++errors.exchange;
  } else if (read.kind == ScratchpadKind::PowerOn) {
    ++errors.powerOn;
  }
}

bool RetriableLinkError(OwError error) {
  return error == OwErrExchange;
}

class Worker {
 public:
  explicit Worker(WorkerContext& context)
      : context_(context),
        settings_(context.settings),
        master_(context.master),
        requests_(context.requests),
        schedule_(context.clock.NowMs()) {
    master_.SetScratchpadOfMillidegrees(&ScratchpadOfMillidegrees);
  }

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
    return requests_.rescanRequested.load(std::memory_order_acquire) != 0;
  }
  bool StopRequested() const {
    return requests_.stopRequested.load(std::memory_order_relaxed) != 0;
  }
  uint32_t NowMs() { return context_.clock.NowMs(); }

  // The known sensors are measured at once; the quiet search that finds the others begins
  // in the first gap.
  // The first completed pass writes the summary over "Порт открыт".
  void Start() {
    for (const RomCode& rom : requests_.knownRoms) busList_.push_back(BusDevice{rom});
    portName_ = requests_.portName.Load();
    OpenPortAndSearch(master_, portOpen_, portName_, busList_, snapshot_, OpenMode::OpenOnly,
                      context_.events);
    NoteListed();
    BuildRecords(master_, busList_, snapshot_);
    statusPending_ = true;
    Publish();
  }

  // One pass; false when the thread must end. The interval counts from its start.
  bool RunPass() {
    const uint32_t passStart = NowMs();
    snapshot_.changes = 0;
    if (RescanRequested()) HandleRescan();
    if (requests_.missingDeleted.exchange(0, std::memory_order_relaxed) != 0) ForgetMissing();
    if (walk_.running() && walkKind_ == WalkKind::Whole) {
      WalkOneDevice();  // also while passes fail: nothing else is read then
    } else if (Searching()) {
      SearchBetweenPasses();
    }
    QueryPowerWhereUnknown();
    if (Quiet()) return QuietWait(passStart);
    const uint32_t conversionStart = NowMs();
    if (busList_.empty() || !StartConversion()) return FailurePath();
    errorCount_ = 0;
    limitCount_ = 0;
    failureShown_ = false;
    // Timed from Convert T on: the whole wait is the chips' own, whatever the commands took.
    if (WaitConversion(NowMs()) == WaitEnd::Stop) return false;  // no final publication
    if (!ReadDevices()) return false;
    CountPass(conversionStart);
    Summarize();
    CopyIntoEeprom();
    Publish();
    WaitInterval(passStart);
    return !StopRequested();
  }

  // The port is opened again and searched as a whole, a device a gap; on the same port the
  // sensors measured so far are read on meanwhile, on another one the list starts empty. The
  // pass goes on with the search's first step, and its publication tells both.
  void HandleRescan() {
    const std::string before = portName_;
    portName_ = requests_.portName.Load();
    // A request raised before this one is answered is answered by it as well.
    requests_.rescanRequested.store(0, std::memory_order_relaxed);
    Reopen(portName_ == before);
  }

  // Closes the port, opens it again and begins a whole search, keeping the list when asked.
  // With an empty name closing the open port is what counts: the search then runs on no port
  // and finds nothing. A port that does not open is not searched, and nothing is listed.
  void Reopen(bool keepList) {
    const bool closedOne = portOpen_;
    OpenPortAndSearch(master_, portOpen_, portName_, busList_, snapshot_, OpenMode::OpenOnly,
                      context_.events);
    const bool searchable = portName_.empty() ? closedOne : portOpen_;
    if (!searchable || !keepList) {
      busList_.clear();
      snapshot_.records.clear();
    }
    walk_.Abandon();
    if (searchable) BeginWholeSearch();
  }

  // A search of the whole bus that lists what it finds as soon as it finds it and settles the
  // list at its end, as one made in a single go would; its steps are not paid for from the
  // routine searches' share.
  void BeginWholeSearch() {
    context_.events.ShowSearchStatus({BusNoticeKind::Searching});
    walkKind_ = WalkKind::Whole;
    walk_.Begin(snapshot_.stats);
    snapshot_.changes |= SnapshotStatsChanged;
  }

  // Reset, Skip ROM and Convert T reach every thermometer at once; a late echo costs one
  // more try, not the pass.
  bool StartConversion() {
    MasterError error = MasterError::None;
    for (int attempt = 0;; ++attempt) {
      error = master_.ConvertAll();
      if (error == MasterError::None) return true;
      if (attempt >= LinkRetries || !RetriableLinkError(ToOwError(error))) break;
    }
    passError_ = error;
    // An unplugged adapter fails the first speed switch: its cause is told, not the switch.
    const bool gone = passError_ != MasterError::NoPort && master_.Gone();
    adapterGone_ = gone;
    SetStatus(snapshot_, {.kind = gone ? BusNoticeKind::AdapterGone : BusNoticeKind::PassFailed,
                          .error = passError_,
                          .port = portName_});
    statusPending_ = true;
    return false;
  }

  // A thermometer on its own supply holds the read slots low while it converts, so where
  // every one is, the bus reading 1 ends the wait, at the latest at the bound; a
  // parasite-powered one cannot, and then the wait is the whole conversion time. The looks
  // start shortly before the end the last pass saw.
  WaitEnd WaitConversion(uint32_t startMs) {
    const bool polled =
        master_.Features().Has(MasterFeature::ConversionPoll) && EveryThermometerSignals();
    const int32_t pollMs = master_.Options().lowCpu ? ConversionPollLowCpuMs : ConversionPollMs;
    const uint32_t quietMs =
        lastConversionMs_ > ConversionPollLeadMs ? lastConversionMs_ - ConversionPollLeadMs : 0;
    const int32_t boundMs =
        polled ? ConversionBoundMs : resolutions_.ConversionWaitMs(busList_, snapshot_.records);
    conversionUnfinished_ = false;
    polledEndMs_.reset();
    for (;;) {
      const uint32_t waited = NowMs() - startMs;
      if (polled && waited >= quietMs && master_.ConversionDone()) {
        lastConversionMs_ = waited;
        polledEndMs_ = waited;
        return WaitEnd::Elapsed;
      }
      if (waited >= static_cast<uint32_t>(boundMs)) {
        conversionUnfinished_ = polled;  // still converting: no register holds this pass
        return WaitEnd::Elapsed;
      }
      int32_t sleepMs = boundMs - static_cast<int32_t>(waited);
      if (polled) sleepMs = waited < quietMs ? static_cast<int32_t>(quietMs - waited) : pollMs;
      Sleep(std::min(sleepMs, StepMs));
      if (RescanRequested()) return WaitEnd::Rescan;  // handled at the next pass
      if (StopRequested()) return WaitEnd::Stop;
    }
  }

  bool EveryThermometerSignals() const {
    for (const BusDevice& device : busList_)
      if (IsThermometer(device.rom[0]) && device.power != PowerSupply::External) return false;
    return true;
  }

  // The next pass starts `interval` seconds after this one did (at once when it took
  // longer); interval is read at every step, so a change takes effect within this wait.
  void WaitInterval(uint32_t passStart) {
    for (;;) {
      const uint32_t periodMs =
          1000u * std::max<uint32_t>(1, settings_.interval.load(std::memory_order_relaxed));
      const uint32_t elapsed = NowMs() - passStart;
      if (elapsed >= periodMs) return;
      Sleep(static_cast<int32_t>(std::min<uint32_t>(StepMs, periodMs - elapsed)));
      if (RescanRequested() || StopRequested()) return;
    }
  }

  // Every wait is made of these steps, and each one tells the watchdog that the worker is
  // not stuck: so does each device read and each step of a search, whatever the bus does.
  void Sleep(int32_t ms) {
    context_.clock.SleepMs(ms);
    Alive();
  }
  void Alive() { context_.events.WorkerAlive(); }

  // A thermometer whose power-supply query failed is asked again before the next conversion.
  void QueryPowerWhereUnknown() {
    for (size_t i = 0; i < busList_.size() && i < snapshot_.records.size(); ++i) {
      if (busList_[i].power == PowerSupply::Unknown && IsThermometer(busList_[i].rom[0]))
        QueryPowerSupply(master_, busList_[i], snapshot_.records[i], snapshot_);
    }
  }

  // Every thermometer once; one whose conversion may not have ended (it cannot signal it)
  // and that still showed its power-on value is read again after a further wait.
  // False when the thread must end.
  bool ReadDevices() {
    limits_.Refresh();
    settings_.calibrations.CopyIfNewer(calibrationsVersion_, calibrations_);
    // The copies first: the GUI hands over the resolution before it asks for a copy of it,
    // so the table refreshed after them holds what is to be copied.
    eepromCopies_ = settings_.eepromCopies.TakeFor(busList_);
    resolutions_.Refresh();
    std::vector<size_t> again;
    for (size_t i = 0; i < busList_.size() && i < snapshot_.records.size(); ++i) {
      if (ReadDevice(busList_[i], snapshot_.records[i], false)) {
        TellRead(busList_[i], snapshot_.records[i]);
      } else {
        again.push_back(i);
      }
      Alive();
    }
    if (again.empty()) return true;
    if (!Pause(SecondLookWaitMs)) return false;
    for (size_t i : again) {
      ReadDevice(busList_[i], snapshot_.records[i], true);
      TellRead(busList_[i], snapshot_.records[i]);
      Alive();
    }
    return true;
  }

  // A thermometer's read goes out at once to the outlets that take it so, numbered.
  void TellRead(const BusDevice& device, SensorRecord& record) {
    if (!IsThermometer(device.rom[0])) return;
    record.reading.sequence = readSequence.fetch_add(1, std::memory_order_relaxed) + 1;
    context_.events.SensorRead(record);
  }

  // Waits ms in steps; false when the thread must end.
  bool Pause(int32_t ms) {
    for (const uint32_t start = NowMs(); NowMs() - start < static_cast<uint32_t>(ms);) {
      Sleep(std::min<int32_t>(StepMs, ms - static_cast<int32_t>(NowMs() - start)));
      if (StopRequested()) return false;
    }
    return true;
  }

  // False when the scratchpad is to be read again after a further wait (nothing is taken
  // then); secondLook: this is that read.
  bool ReadDevice(BusDevice& device, SensorRecord& record, bool secondLook) {
    record.reading = {};
    if (IsThermometer(device.rom[0])) {
      const SensorErrors before = errors_[device.rom];
      ScratchpadRead read = ReadScratchpad(device, record);
      const bool chipAnswered =
          read.error == OwErrNone &&
          (read.kind == ScratchpadKind::Reading || read.kind == ScratchpadKind::PowerOn ||
           read.kind == ScratchpadKind::SensorFault);
      if (conversionUnfinished_ && chipAnswered) {
        errors_[device.rom] = before;
        GiveUpConversion(device, record);  // what it holds is older than this pass
      } else if (read.error == OwErrNone) {
        if (chipAnswered) TellModel(device, record);
        const float t = CelsiusOfScratchpad(device, record);
        const bool powerOnLike = LooksLikePowerOn(device, record, read.kind, t);
        if (powerOnLike && !secondLook) {
          errors_[device.rom] = before;  // judged, and counted, by the second look
          return false;
        }
        if (secondLook) NoteSecondLook(device, record, read, powerOnLike, t);
        if (read.kind == ScratchpadKind::Reading) TakeReading(device, record);
        CheckScratchpad(read.kind, device, record);
        CheckLink(read.error, device, record);
      } else {
        CheckLink(read.error, device, record);
      }
      MarkRecords(snapshot_);
    }
    if (device.flags != 0) ++errorCount_;
    return true;
  }

  // The chip of the family, as its scratchpad tells it where the family has two.
  void TellModel(const BusDevice& device, SensorRecord& record) {
    const SensorModel model = ModelOf(device.rom[0], scratchpad_.data());
    if (record.facts.model == model) return;
    record.facts.model = model;
    snapshot_.changes |= SnapshotRecordsChanged;
  }

  const FamilyFacts& ChipOf(const BusDevice& device, const SensorRecord& record) const {
    return FamilyOf(device.rom[0], record.facts.model);
  }

  DecodedScratchpad Decode(const BusDevice& device, const SensorRecord& record) const {
    const bool extended = settings_.extendedDs18s20.load(std::memory_order_relaxed) != 0;
    return DecodeScratchpad(ChipOf(device, record), scratchpad_.data(),
                            {.extendedDs18s20 = extended});
  }

  float CelsiusOfScratchpad(const BusDevice& device, const SensorRecord& record) const {
    return static_cast<float>(Decode(device, record).sixteenths) / 16.0f;
  }

  // Where the end of the conversion was not seen (parasite or unknown power), a power-on
  // value may be a conversion still running: a DS18B20's by its byte 6, the 85.0 °C of the
  // others, which they cannot tell from a measurement.
  bool LooksLikePowerOn(const BusDevice& device, const SensorRecord& record, ScratchpadKind kind,
                        float t) const {
    if (device.power == PowerSupply::External) return false;
    if (kind == ScratchpadKind::PowerOn) return true;
    return kind == ScratchpadKind::Reading &&
           ChipOf(device, record).powerOnTell == PowerOnTell::ValueOnly && t == PowerOnCelsius;
  }

  // The second read: a value other than the first says the conversion overran the wait; a
  // DS18S20's 85.0 °C again counts only near its last reading (or as its first ever).
  void NoteSecondLook(const BusDevice& device, SensorRecord& record, ScratchpadRead& read,
                      bool powerOnLike, float t) {
    SensorErrors& errors = errors_[device.rom];
    if (!powerOnLike) {
      ++errors.overruns;
    } else if (read.kind == ScratchpadKind::Reading) {
      const auto last = lastReading_.find(device.rom);
      const bool plausible =
          last == lastReading_.end() || std::fabs(last->second - t) <= PowerOnNearCelsius;
      if (!plausible) {
        read.kind = ScratchpadKind::PowerOn;
        ++errors.powerOn;
      }
    }
    record.errors = errors;
    snapshot_.changes |= SnapshotRecordsChanged;
  }

  // Still converting at the bound: the register holds no reading of this pass.
  void GiveUpConversion(BusDevice& device, SensorRecord& record) {
    SensorErrors& errors = errors_[device.rom];
    ++errors.overruns;
    record.errors = errors;
    device.flags = static_cast<uint8_t>((device.flags & ~ScratchpadFlags) | ScratchpadRejected);
    record.reading.failed = true;
    record.facts.state = SensorState::Unfinished;
    record.facts.verdict = LimitVerdict::None;
    snapshot_.changes |= SnapshotRecordsChanged;
  }

  // Selects and reads the scratchpad, and once more when it came back damaged: the
  // conversion's result is still in the chip. Every failure and the retry are counted.
  ScratchpadRead ReadScratchpad(const BusDevice& device, SensorRecord& record) {
    SensorErrors& errors = errors_[device.rom];
    const SensorErrors before = errors;
    ScratchpadRead read = ReadScratchpadOnce(device);
    for (int attempt = 0; !read.reading() && read.worthRetry() && attempt < LinkRetries;
         ++attempt) {
      CountFailure(read, errors);
      ++errors.retries;
      read = ReadScratchpadOnce(device);
      if (read.reading()) ++errors.recovered;
    }
    if (!read.reading()) CountFailure(read, errors);
    record.errors = errors;
    if (!(errors == before)) snapshot_.changes |= SnapshotRecordsChanged;
    return read;
  }

  ScratchpadRead ReadScratchpadOnce(const BusDevice& device) {
    ScratchpadRead read;
    const MasterError error = master_.ReadScratchpad(device.rom, scratchpad_);
    if (error != MasterError::None) {
      read.error = ToOwError(error);
      return read;
    }
    read.kind = ClassifyScratchpad(device.rom[0], scratchpad_.data());
    return read;
  }

  // The sensor's own reading decides whether it is one at all and within the sensor's range;
  // the calibrated one is what is logged, judged and handed on.
  void TakeReading(BusDevice& device, SensorRecord& record) {
    const FamilyFacts& chip = ChipOf(device, record);
    const DecodedScratchpad decoded = Decode(device, record);
    const float t = static_cast<float>(decoded.sixteenths) / 16.0f;
    const auto calibration = calibrations_.find(device.rom);
    const std::optional<float> calibrated = calibration == calibrations_.end()
                                                ? std::nullopt
                                                : std::optional(calibration->second.Apply(t));
    const float shown = calibrated.value_or(t);
    device.temperature = t;
    record.reading = {true, shown, true};
    SensorFacts& facts = record.facts;
    facts.resolutionBits = resolutions_.Keep(device.rom, chip, scratchpad_);
    facts.raw = decoded.raw;
    facts.sixteenths = decoded.sixteenths;
    facts.calibrated = calibrated;
    JudgeGenuine(device, record, decoded.bits);
    if (t < chip.minCelsius || t > chip.maxCelsius + RangeAllowanceCelsius) {
      record.reading.valid = false;
      device.flags |= OutOfSensorRange;
      facts.verdict = LimitVerdict::OutOfRange;
      return;
    }
    device.flags &= ~OutOfSensorRange;
    // The log holds what the history keeps, so that a restart seeds the history it had.
    if (settings_.logEnabled.load(std::memory_order_relaxed) &&
        IsRecordedReading(device.rom[0], shown))
      WriteLogLine(ReadingLogLine(device.rom, shown));
    facts.lastGoodMs = NowMs();
    lastReading_[device.rom] = t;
    const bool withinLimits = limits_.Judge(device.rom, shown);
    record.reading.withinLimits = withinLimits;
    if (!withinLimits) ++limitCount_;
    facts.verdict = withinLimits ? LimitVerdict::Within : LimitVerdict::Outside;
  }

  // Every measurement is evidence of what the chip is; so is the end of a 12-bit conversion
  // that the poll saw, on a sensor that signals its end.
  void JudgeGenuine(const BusDevice& device, SensorRecord& record, uint8_t bits) {
    CloneWatch& watch = clones_[device.rom];
    watch.NoteReading(device.rom, scratchpad_.data(), bits);
    if (polledEndMs_ && bits == 12 && device.power == PowerSupply::External)
      watch.NoteConversion(*polledEndMs_);
    record.facts.genuine = watch.Verdict(device.power);
  }

  // Only a measurement is taken, logged and compared with the limits (TakeReading); any
  // other scratchpad leaves no verdict and has a state that says why.
  void CheckScratchpad(ScratchpadKind kind, BusDevice& device, SensorRecord& record) {
    const ScratchpadOutcome outcome = OutcomeOf(kind);
    device.flags = static_cast<uint8_t>((device.flags & ~ScratchpadFlags) | outcome.flag);
    if (kind != ScratchpadKind::Reading) record.facts.verdict = LimitVerdict::None;
    record.reading.failed = outcome.flag != 0;
    record.facts.state = outcome.state;
    if (kind == ScratchpadKind::Reading || kind == ScratchpadKind::SensorFault) {
      const DecodedScratchpad decoded = Decode(device, record);
      record.facts.coldJunctionSixteenths = decoded.coldJunctionSixteenths;
      if (kind == ScratchpadKind::SensorFault) record.facts.state = FaultState(decoded.fault);
    }
  }

  // A read that failed on the link judges nothing: the verdict stays the last reading's.
  void CheckLink(OwError error, BusDevice& device, SensorRecord& record) {
    if (error != OwErrNone) {
      device.flags |= BusError;
      record.reading.failed = true;
      record.facts.state = SensorState::LinkError;
      record.facts.linkError = ToMasterError(error);
    } else if (!(device.flags & ScratchpadFlags)) {
      device.flags &= ~BusError;
    }
  }

  // Only when the user asked for it: the EEPROM of a chip takes a limited number of writes.
  void CopyIntoEeprom() {
    for (const RomCode& rom : eepromCopies_) {
      const auto device = std::find_if(busList_.begin(), busList_.end(),
                                       [&](const BusDevice& d) { return d.rom == rom; });
      if (device == busList_.end()) continue;
      SetStatus(
          snapshot_,
          {.kind = BusNoticeKind::EepromCopied, .error = resolutions_.Copy(*device), .rom = rom});
      Alive();
    }
    eepromCopies_.clear();
  }

  void Summarize() {
    if (!statusPending_ && errorCount_ == lastErrorCount_ && limitCount_ == lastLimitCount_) return;
    SetStatus(snapshot_, {BusNoticeKind::PassSummary, static_cast<int32_t>(busList_.size()),
                          errorCount_, limitCount_});
    statusPending_ = false;
    lastErrorCount_ = errorCount_;
    lastLimitCount_ = limitCount_;
  }

  // While the bus fails, errorCount_ counts the failed passes, on from the devices with
  // errors of the last completed pass; every tenth one searches the bus on the same port,
  // or, when the port's device has gone, closes the port and opens it again by its path.
  // Failed passes follow one another a step apart. False when the thread must end.
  bool FailurePath() {
    if (!failureShown_) MarkBusFailure();
    if (!portName_.empty() && master_.Gone()) reopenPending_ = true;
    ++snapshot_.stats.failedPasses;
    // Without devices no command was sent: the port failed, or the bus as it did before.
    const bool noPort = busList_.empty() && master_.Gone();
    snapshot_.stats.passError = noPort ? MasterError::NoPort : passError_;
    snapshot_.changes |= SnapshotStatsChanged;
    if (++errorCount_ >= FailedPassesBeforeSearch) {
      if (!(walk_.running() && walkKind_ == WalkKind::Whole)) ForcedSearch();
      snapshot_.changes |= SnapshotRecordsChanged | SnapshotStatusChanged;
      errorCount_ = 0;
    }
    Publish();
    if (StopRequested()) return false;
    Sleep(StepMs);
    return !StopRequested();
  }

  // On the same port, or, when the port's device has gone, on the port opened again by its
  // path (tried again until it opens).
  void ForcedSearch() {
    if (!reopenPending_) {
      walk_.Abandon();
      BeginWholeSearch();
      return;
    }
    Reopen(true);
    reopenPending_ = master_.Gone();
  }

  // The searches between measured passes run only while passes complete: failing passes
  // search anyway.
  bool Measuring() const { return !busList_.empty() && !failureShown_; }

  // An open port with nothing found on it yet, or nothing left: no pass fails, the bus is
  // only searched, a device a gap as between passes.
  bool Quiet() const { return busList_.empty() && !failureShown_ && !master_.Gone(); }

  bool Searching() const { return Measuring() || Quiet(); }

  // A walk goes on a step later; between walks the gap is the interval. False when the
  // thread must end.
  bool QuietWait(uint32_t passStart) {
    Publish();
    if (walk_.running()) {
      Sleep(StepMs);
    } else {
      WaitInterval(passStart);
    }
    return !StopRequested();
  }

  // At most one device's search per gap between passes, so that no pass waits for more, and
  // only while the bus can afford it: a routine search of the whole bus goes on where it
  // stopped, a look for the missing sensors takes one of them; else the schedule says
  // whether one begins. A walk begun with nothing to read goes on regardless.
  void SearchBetweenPasses() {
    const uint32_t now = NowMs();
    if (walk_.running() && walkKind_ == WalkKind::Untimed) {
      WalkOneDevice();
      return;
    }
    if (!schedule_.Affordable(now)) return;
    if (walk_.running()) {
      Paid(now, [this] { WalkOneDevice(); });
      return;
    }
    if (!lookFor_.empty()) {
      Paid(now, [this] { LookForOneMissing(); });
      return;
    }
    // A master that lists its devices and says its list changed is walked at once.
    const SearchSchedule::Due due =
        master_.ListChanged() ? SearchSchedule::Due::Walk : schedule_.Next(now, AnySensorMissing());
    switch (due) {
      case SearchSchedule::Due::Walk:
        walkKind_ = busList_.empty() ? WalkKind::Untimed : WalkKind::Routine;
        walk_.Begin(snapshot_.stats);
        snapshot_.changes |= SnapshotStatsChanged;
        Paid(now, [this] { WalkOneDevice(); });
        break;
      case SearchSchedule::Due::VerifyMissing:
        schedule_.LookedForMissing(now);
        for (const RomCode& rom : listed_)
          if (!Measured(rom)) lookFor_.push_back(rom);
        Paid(now, [this] { LookForOneMissing(); });
        break;
      case SearchSchedule::Due::Nothing:
        break;
    }
  }

  // A routine step costs the readings its bus time, where there are readings to lose.
  template <class Step>
  void Paid(uint32_t startMs, Step&& step) {
    const bool reading = !busList_.empty();
    step();
    if (reading) schedule_.Spent(startMs, NowMs());
  }

  // A device that came back or is new is appended as soon as it is found, so that it is read
  // from the next pass on; only a walk that settles the list may drop one, at its end. While
  // the passes fail, a whole search lists what it found at its end only: the bus that comes
  // back comes back with all of it at once.
  void WalkOneDevice() {
    const size_t known = walk_.found().size();
    if (walk_.Step()) {
      const bool takeNow = walkKind_ != WalkKind::Whole || !failureShown_;
      if (takeNow && walk_.found().size() > known && Plausible(walk_.found().back()))
        TakeFound({walk_.found().back()}, false);
      return;
    }
    if (walkKind_ == WalkKind::Whole) {
      EndWholeSearch();
    } else {
      EndQuietWalk();
    }
  }

  // A whole search's list is what it found: all of it after a clean one (codes that fail
  // their CRC too), the devices it did not reach kept after one that was not clean; and it
  // says so, as one made in a single go does.
  void EndWholeSearch() {
    const SearchOutcome outcome = walk_.outcome();
    if (walk_.found().empty()) {
      busList_.clear();
      snapshot_.records.clear();
    } else {
      TakeFound(walk_.found(), outcome.clean());
    }
    ReportSearchEnd(outcome.clean(), static_cast<int32_t>(busList_.size()), portName_, snapshot_,
                    context_.events);
    schedule_.SearchEnded(NowMs(), outcome, busList_);
    walkKind_ = WalkKind::Routine;
    NoteListed();
  }

  // Without status-bar messages: when the walk finds the devices already measured, nothing
  // that the user sees changes.
  void EndQuietWalk() {
    std::vector<BusDevice> found;
    for (const BusDevice& device : walk_.found())
      if (Plausible(device)) found.push_back(device);
    const bool doubtful = found.size() != walk_.found().size();
    const bool settles = schedule_.SearchEnded(NowMs(), walk_.outcome(), found) && !doubtful;
    TakeFound(found, settles);
    NoteListed();
  }

  // A new code that fails its CRC, met by a walk between passes, is taken for the line
  // failing under the walk (a short turns the rest of a code into zeros), not for a device:
  // only a whole search lists such a code, and the walk settles nothing.
  bool Plausible(const BusDevice& device) const {
    return Measured(device.rom) || OwCrc8(device.rom.data(), 7) == device.rom[7];
  }

  void TakeFound(const std::vector<BusDevice>& found, bool dropMissing) {
    if (MergeFoundDevices(master_, busList_, snapshot_, found, dropMissing))
      statusPending_ = true;  // the summary's count
  }

  void LookForOneMissing() {
    const RomCode rom = lookFor_.front();
    lookFor_.pop_front();
    if (!Measured(rom) && DeviceAnswers(master_, rom)) TakeFound({BusDevice{rom}}, false);
  }

  bool Measured(const RomCode& rom) const {
    for (const BusDevice& device : busList_)
      if (device.rom == rom) return true;
    return false;
  }

  // A sensor the GUI lists (known at start, or found since) that is not being measured:
  // the GUI shows it "Не найден".
  bool AnySensorMissing() const {
    for (const RomCode& rom : listed_)
      if (!Measured(rom)) return true;
    return false;
  }

  // The GUI deleted its rows of the sensors not measured: only those measured stay listed.
  void ForgetMissing() {
    listed_.clear();
    lookFor_.clear();
    NoteListed();
  }

  // What is in the list now is in the GUI's list from the next merge on.
  void NoteListed() {
    for (const BusDevice& device : busList_) listed_.insert(device.rom);
  }

  // Once per run of failed passes.
  void MarkBusFailure() {
    for (SensorRecord& record : snapshot_.records) {
      record.reading = {};
      record.facts.state = SensorState::BusDown;
      record.facts.linkError = passError_;
      record.facts.adapterGone = adapterGone_;
      record.facts.verdict = LimitVerdict::None;
    }
    MarkRecords(snapshot_);
    failureShown_ = true;
  }

  void CountPass(uint32_t passStart) {
    ++snapshot_.stats.passes;
    snapshot_.stats.lastPassMs = context_.clock.NowMs() - passStart;
    snapshot_.changes |= SnapshotStatsChanged;
  }

  void Publish() { PublishSnapshot(snapshot_, context_.shared, context_.events); }

  WorkerContext& context_;
  Settings& settings_;
  BusMaster& master_;
  BusRequests& requests_;
  bool portOpen_ = false;  // the master has a port open
  std::vector<BusDevice> busList_;
  SensorSnapshot snapshot_;  // records paired by position with busList_
  std::string portName_;
  Scratchpad scratchpad_{};
  uint32_t lastConversionMs_ = 0;        // when the last polled conversion was seen done
  std::optional<uint32_t> polledEndMs_;  // ... in this pass, when its end was seen
  bool conversionUnfinished_ = false;    // the polled conversion had not ended at the bound
  LimitJudge limits_{settings_};
  RomTable<Calibration>::Table calibrations_;  // copied from the settings when they change
  uint64_t calibrationsVersion_ = 0;
  ResolutionKeeper resolutions_{settings_.resolutions, master_};
  std::vector<RomCode> eepromCopies_;  // asked for before this pass's reads
  int32_t errorCount_ = 0;
  int32_t limitCount_ = 0;
  int32_t lastErrorCount_ = 0;
  int32_t lastLimitCount_ = 0;
  bool statusPending_ = false;
  bool failureShown_ = false;  // the records show the failure of this run of failed passes
  MasterError passError_ = MasterError::None;  // why the last failed pass failed
  bool adapterGone_ = false;                   // because the adapter was unplugged
  std::set<RomCode> listed_;                   // every sensor the GUI's list holds by now
  std::map<RomCode, SensorErrors> errors_;     // since start, whatever searches do to busList_
  std::map<RomCode, float> lastReading_;       // each thermometer's last measurement
  std::map<RomCode, CloneWatch> clones_;       // what each has shown of genuine or clone
  SearchSchedule schedule_;
  StepwiseSearch walk_{master_};
  // Routine: paid from the schedule's share, silent. Untimed: begun with nothing to read (as
  // at a start that knows no sensor), a device a gap, silent. Whole: a device a gap whatever the
  // passes do, said and settled as a whole search (a port change, after failed passes).
  enum class WalkKind { Routine, Untimed, Whole };
  WalkKind walkKind_ = WalkKind::Routine;
  std::deque<RomCode> lookFor_;  // missing sensors still to look for in this round
  bool reopenPending_ = false;   // the port's device went: reopen at the next forced search
};

}  // namespace

void MeasurementWorker(WorkerContext& context) {
  Worker(context).Run();
}
