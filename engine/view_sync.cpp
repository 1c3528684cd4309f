#include "engine/view_sync.h"

#include <algorithm>

#include "engine/documents.h"
#include "monitor/monitor.h"
#include "onewire/clock.h"
#include "settings/settings.h"

namespace {

// Read at least once: the verdict of genuine or clone says something.
bool Judged(const SensorRecord& record) {
  return record.facts.genuine.reason != GenuineReason::NotJudged;
}

}  // namespace

void RedrawSensorView(const SensorList& sensors, SensorView& view, const Settings* settings) {
  const bool thermoOn =
      settings == nullptr || settings->thermoControl.load(std::memory_order_relaxed) != 0;
  const int count = static_cast<int>(sensors.size());
  if (view.RowCount() != count) view.ResetRows(count);
  for (int row = 0; row < count; ++row) {
    for (int column = 0; column < ShownColumns; ++column) {
      const SensorCell& cell = sensors[row].cells[column];
      if (view.CellText(row, column) != cell.text) view.SetCellText(row, column, cell.text);
      if (view.CellColor(row, column) != cell.color) view.SetCellColor(row, column, cell.color);
    }
    // The text's own tip, unless there is more to tell.
    if (!sensors[row].alsoOn.empty() || Judged(sensors[row]))
      view.SetCellToolTip(row, ColSerial, SerialToolTip(sensors[row]));
    if (!(sensors[row].errors == SensorErrors{}))
      view.SetCellToolTip(row, ColStatus, StatusToolTip(sensors[row]));
    view.SetCellToolTip(row, ColTemperature, TemperatureToolTip(sensors[row], thermoOn));
  }
}

// The reading, and what the sensor itself measured when a calibration moved it; a
// thermocouple converter's cold junction; own limits set while "Термо контроль" is off judge
// nothing: the reading says why.
std::string TemperatureToolTip(const SensorRecord& record, bool thermoOn) {
  std::string tip = record.cells[ColTemperature].text;
  if (record.calibration && record.facts.calibrated && record.facts.state == SensorState::Ok &&
      !tip.empty())
    tip += "\nДатчик показал " + ReadingText(RawCelsiusOf(record.facts)) +
           ", калибровка: " + CalibrationWords(*record.calibration);
  const std::string coldJunction = ColdJunctionText(record.facts);
  if (!coldJunction.empty()) tip += (tip.empty() ? "" : "\n") + coldJunction;
  if (record.ownLimits && !thermoOn) tip += std::string("\n") + OwnLimitsWaitText;
  return tip;
}

std::string StatusToolTip(const SensorRecord& record) {
  const SensorErrors& e = record.errors;
  const std::string status = StatusText(record.facts);
  if (e == SensorErrors{}) return status;
  const auto n = [](uint64_t count) { return std::to_string(count); };
  return status + "\nОшибки чтения с запуска: CRC " + n(e.crc) + ", нет ответа " + n(e.noAnswer) +
         ", обмен " + n(e.exchange) + ", после включения " + n(e.powerOn) + "; повторных чтений " +
         n(e.retries) + ", из них удачных " + n(e.recovered) +
         (e.overruns == 0 ? "" : "; преобразование затянулось " + n(e.overruns) + " раз");
}

std::string SerialToolTip(const SensorRecord& record) {
  std::string tip = record.cells[ColSerial].text;
  if (!record.alsoOn.empty()) {
    std::string others;
    for (const uint8_t bus : record.alsoOn)
      others += (others.empty() ? "" : ", ") + std::to_string(bus + 1);
    const bool one = record.alsoOn.size() == 1;
    tip += "\nЭтот же код виден и на " + std::string(one ? "шине " : "шинах ") + others +
           ": датчик показан один раз, показания с шины " + std::to_string(record.bus + 1);
  }
  if (Judged(record)) tip += "\nПодлинность: " + GenuineText(record.facts.genuine);
  const std::string warning = ParasiteWarningText(record.facts.genuine);
  if (!warning.empty()) tip += "\n" + warning;
  return tip;
}

namespace {

void AddStats(BusStats& sum, const BusStats& stats) {
  sum.passes += stats.passes;
  sum.failedPasses += stats.failedPasses;
  sum.searches += stats.searches;
  sum.lastPassMs = std::max(sum.lastPassMs, stats.lastPassMs);
  if (sum.passError == MasterError::None) sum.passError = stats.passError;
}

}  // namespace

// The status notices are kept for field 0 in bus order, so the last bus's newest one stays.
// A sensor two buses list is shown once, with a word on it in its serial number's tip.
uint8_t SensorViewSync::MergeBuses(std::vector<std::pair<uint8_t, BusNotice>>& notices) {
  uint8_t changes = 0;
  std::vector<const BusSide*> counted;
  for (BusSide& bus : buses_) {
    SensorSnapshot fetched = FetchSnapshot(*bus.shared);
    changes |= fetched.changes;
    if (fetched.changes & SnapshotStatsChanged) {
      bus.stats = fetched.stats;
      counted.push_back(&bus);
    }
    if (fetched.changes & SnapshotRecordsChanged) {
      if (codes_.size() <= bus.number) codes_.resize(bus.number + 1u);
      codes_[bus.number] = CodesOf(fetched);
      MergeSnapshot(sensors_, fetched, bus.number, &codes_);
    }
    if (fetched.changes & SnapshotStatusChanged)
      notices.emplace_back(bus.number, std::move(fetched.status));
  }
  // After every merge, so that a sensor that moved counts its new bus's passes.
  for (const BusSide* bus : counted) NotePass(sensors_, bus->number, bus->stats);
  if ((changes & SnapshotRecordsChanged) && buses_.size() > 1)
    retip_ = MarkSeenElsewhere(sensors_, codes_);
  return changes;
}

void SensorViewSync::RemoveBus(const SharedSnapshot& shared) {
  const auto gone = std::find_if(buses_.begin(), buses_.end(),
                                 [&shared](const BusSide& bus) { return bus.shared == &shared; });
  if (gone == buses_.end()) return;
  const uint8_t number = gone->number;
  buses_.erase(gone);
  if (number < codes_.size()) codes_[number] = {};
  retip_ = MarkSeenElsewhere(sensors_, codes_);
  SensorSnapshot nothing;
  MergeSnapshot(sensors_, nothing, number);
  stats_ = {};
  for (const BusSide& bus : buses_) AddStats(stats_, bus.stats);
  UpdateSensorView(ViewRedraw);
}

void SensorViewSync::UpdateSensorView(int mode) {
  loop_.Check("SensorViewSync::UpdateSensorView");
  if (viewUpdateBusy_) return;
  viewUpdateBusy_ = true;
  std::vector<std::pair<uint8_t, BusNotice>> notices;
  const uint8_t changes = mode == ViewMerge ? MergeBuses(notices) : 0;
  const bool statsChanged = (changes & SnapshotStatsChanged) != 0;
  const BusStats before = stats_;
  if (statsChanged) {
    stats_ = {};
    for (const BusSide& bus : buses_) AddStats(stats_, bus.stats);
  }
  const bool rowsChanged = (changes & SnapshotRecordsChanged) || mode == ViewRedraw;
  if (rowsChanged) {
    RedrawSensorView(sensors_, view_, settings_);
    for (const size_t row : retip_)
      view_.SetCellToolTip(static_cast<int>(row), ColSerial, SerialToolTip(sensors_[row]));
    retip_.clear();
    if (ServerEnable) BuildStatusPage(BuildPageRows(sensors_));
  }
  for (const auto& [number, notice] : notices) {
    for (BusSide& bus : buses_)
      if (bus.number == number) bus.notice = notice;
  }
  if (!notices.empty()) {
    std::tie(noticeBus_, notice_) = notices.back();
    ShowStatus(true);
  } else if (rowsChanged) {
    ShowStatus(false);  // a sensor missing or removed changes the count of red rows
  }
  if (statsChanged) {
    EachBusStats each;
    for (const BusSide& bus : buses_) each.emplace_back(bus.number, bus.stats);
    for (SnapshotListener* listener : listeners_) listener->OnBusesMerged(sensors_, stats_, each);
  }
  if (mode == ViewRedraw) {
    for (SnapshotListener* listener : redrawListeners_) {
      listener->OnSnapshotMerged(sensors_, stats_);
    }
  }
  // After the listeners, so that the alert states are this pass's. The counters also move
  // on passes that change no row, such as failed ones.
  if (ServerEnable && (rowsChanged || statsChanged) && DocumentsDue(rowsChanged, before)) {
    BuildDocuments();
  }
  viewUpdateBusy_ = false;
}

namespace {

// Rows of the bus with a light red cell: an error status, "Не найден", a damaged ROM code.
int32_t RedRows(const SensorList& sensors, uint8_t bus) {
  return static_cast<int32_t>(std::count_if(sensors.begin(), sensors.end(), [bus](const auto& r) {
    return r.bus == bus && std::any_of(r.cells.begin(), r.cells.end(), [](const SensorCell& cell) {
             return cell.color == ColorError;
           });
  }));
}

}  // namespace

// The worker counts the devices with errors of its pass; the list also shows the sensors
// it did not find, so the summary tells as many as there are red rows.
void SensorViewSync::ShowStatus(bool always) {
  if (buses_.size() > 1) return ShowBuses(always);
  BusNotice shown = notice_;
  if (shown.kind == BusNoticeKind::PassSummary) shown.faulty = RedRows(sensors_, noticeBus_);
  std::string text = NoticeText(shown);
  if (!always && text == statusShown_) return;
  statusShown_ = std::move(text);
  view_.SetStatusText(statusShown_);
}

// A pass that moved only the failed-pass counter changes nothing else the documents show
// but an alert state, and rebuilding them for each one of those costs more than the pass.
bool SensorViewSync::DocumentsDue(bool rowsChanged, const BusStats& before) {
  const bool failedPassOnly = !rowsChanged && stats_.passes == before.passes &&
                              stats_.searches == before.searches &&
                              stats_.lastPassMs == before.lastPassMs;
  if (!failedPassOnly || clock_ == nullptr || !documentsBuiltMs_) return true;
  if (clock_->NowMs() - *documentsBuiltMs_ >= FailedPassDocumentsMs) return true;
  return alerts_ != nullptr && alerts_->States() != documentedAlerts_;
}

void SensorViewSync::BuildDocuments() {
  EachBusStats stats;
  for (const BusSide& bus : buses_) stats.emplace_back(bus.number, bus.stats);
  BusFigures figures = BuildBusFigures(sensors_, stats);
  if (addFigures_) addFigures_(figures);
  BuildMonitoringDocuments(BuildSensorRows(sensors_, alerts_, settings_, history_), figures);
  if (clock_ != nullptr) documentsBuiltMs_ = clock_->NowMs();
  if (clock_ != nullptr && alerts_ != nullptr) documentedAlerts_ = alerts_->States();
}

void SensorViewSync::ShowSearchNotice(uint8_t bus, const BusNotice& notice) {
  if (buses_.size() <= 1) return view_.SetStatusText(NoticeText(notice));
  for (BusSide& side : buses_)
    if (side.number == bus) side.notice = notice;
  ShowBuses(false);
}

// Field 0 sums the buses up: how many, the rows and the red ones among them; each bus's own
// notice is its line, told as field 0 tells it with one bus.
void SensorViewSync::ShowBuses(bool always) {
  std::vector<BusLine> lines;
  for (const BusSide& bus : buses_) {
    BusNotice notice = bus.notice;
    if (notice.kind == BusNoticeKind::PassSummary) notice.faulty = RedRows(sensors_, bus.number);
    const std::string title = busTitle_ ? busTitle_(bus.number) : "";
    std::string text = "Шина " + std::to_string(bus.number + 1);
    if (!title.empty()) text += " «" + title + "»";
    const std::string said = NoticeText(notice);
    if (!said.empty()) text += ": " + said;
    lines.push_back({bus.number + 1u, notice.kind, std::move(text)});
  }
  const auto red = static_cast<int32_t>(
      std::count_if(sensors_.begin(), sensors_.end(), [](const SensorRecord& r) {
        return std::any_of(r.cells.begin(), r.cells.end(),
                           [](const SensorCell& cell) { return cell.color == ColorError; });
      }));
  std::string text = BusesSummaryText(static_cast<int32_t>(buses_.size()),
                                      static_cast<int32_t>(sensors_.size()), red);
  if (always || text != statusShown_) {
    statusShown_ = std::move(text);
    view_.SetStatusText(statusShown_);
  }
  if (lines == linesShown_) return;
  linesShown_ = std::move(lines);
  view_.SetBusLines(linesShown_);
}
