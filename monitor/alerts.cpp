#include "monitor/alerts.h"

#include <algorithm>

#include "monitor/cells.h"
#include "monitor/monitor.h"
#include "onewire/clock.h"

namespace {

constexpr size_t NamesPerLine = 10;  // a summary names this many sensors of a kind

// What one pass says of a record that the merge has just filled.
AlertState SeenState(const SensorRecord& record) {
  // "Не найден", every error status and a reading outside the sensor's range (status "OK",
  // no true reading) count as failed.
  if (!record.present || record.reading.failed || !record.reading.valid) return AlertState::Failed;
  return record.reading.withinLimits ? AlertState::Normal : AlertState::OutOfLimits;
}

std::string FailureText(const SensorRecord& record) {
  const std::string& status = record.cells[ColStatus].text;
  return status.empty() || !record.reading.failed ? "Показание вне диапазона датчика" : status;
}

std::string ReadingLine(const SensorRecord& record, AlertState state) {
  if (state == AlertState::Failed) return FailureText(record);
  return "Температура " + TemperatureText(record.reading.celsius) + " °C";
}

// By AlertState: the headline of one sensor's notice, and the label of its line in a
// summary.
struct StateTexts {
  const char* headline;
  const char* group;
};
constexpr StateTexts Texts[] = {{"Снова в норме: ", "Снова в норме"},
                                {"Выход за пределы: ", "Вне пределов"},
                                {"Неисправность: ", "Неисправны"}};

const StateTexts& TextsOf(AlertState state) {
  return Texts[static_cast<size_t>(state)];
}

}  // namespace

std::vector<AlertNotice> SensorAlerts::OnSnapshot(const SensorList& sensors,
                                                  const BusStats& stats) {
  // A search alone (a rescan, the search after failed passes) reads no thermometer.
  if (!passes_.NewPass(stats)) return {};
  Track(sensors);
  const uint32_t now = clock_.NowMs();
  std::vector<Tracked*> due = DueNotices(now);
  std::vector<AlertNotice> notices;
  if (due.size() >= SummaryFrom) {
    notices.push_back(SummaryNotice(due));
  } else {
    for (const Tracked* tracked : due) notices.push_back(SensorNotice(*tracked));
  }
  for (Tracked* tracked : due) {
    tracked->told = tracked->state;
    tracked->everTold = true;
    tracked->toldAtMs = now;
  }
  for (Tracked& tracked : tracked_) tracked.record = nullptr;
  return notices;
}

std::vector<SensorAlert> SensorAlerts::States() const {
  std::vector<SensorAlert> states;
  states.reserve(tracked_.size());
  for (const Tracked& tracked : tracked_) states.push_back({tracked.rom, tracked.state});
  return states;
}

AlertState SensorAlerts::StateOf(const RomCode& rom) const {
  for (const Tracked& tracked : tracked_) {
    if (tracked.rom == rom) return tracked.state;
  }
  return AlertState::Normal;
}

// Rebuilds the watch list in list order, keeping each sensor's episode by RomCode, and
// steps every episode by what this pass saw. Sensors gone from the list are forgotten; of
// two records with the same RomCode the first is the one the merge fills.
void SensorAlerts::Track(const SensorList& sensors) {
  std::vector<Tracked> next;
  for (const SensorRecord& record : sensors) {
    if (!IsThermometer(record.rom[0])) continue;
    const auto same = [&](const Tracked& t) { return t.rom == record.rom; };
    if (std::any_of(next.begin(), next.end(), same)) continue;
    const auto known = std::find_if(tracked_.begin(), tracked_.end(), same);
    Tracked& tracked = next.emplace_back(known != tracked_.end() ? *known : Tracked{record.rom});
    tracked.record = &record;
    const AlertState seen = SeenState(record);
    if (seen == tracked.state) {
      tracked.streak = 0;
      continue;
    }
    if (tracked.streak == 0 || seen != tracked.candidate) {
      tracked.candidate = seen;
      tracked.streak = 0;
    }
    if (++tracked.streak >= AlertPasses) {
      tracked.state = seen;
      tracked.streak = 0;
    }
  }
  tracked_ = std::move(next);
}

// A state that the desktop was not told yet waits out the spacing of its sensor; once the
// minute is over the sensor's state of then is told, so a flapping sensor gives one notice
// a minute at most and the last one told is never stale for longer than that.
std::vector<SensorAlerts::Tracked*> SensorAlerts::DueNotices(uint32_t now) {
  std::vector<Tracked*> due;
  for (Tracked& tracked : tracked_) {
    if (tracked.state == tracked.told) continue;
    if (tracked.everTold && now - tracked.toldAtMs < NoticeSpacingMs) continue;
    due.push_back(&tracked);
  }
  return due;
}

std::string SensorAlerts::LimitsText() const {
  if (!settings_.thermoControl.load(std::memory_order_relaxed)) return "";
  return "\nДопустимо от " + std::to_string(settings_.thermoMin.load(std::memory_order_relaxed)) +
         " до " + std::to_string(settings_.thermoMax.load(std::memory_order_relaxed)) + " °C";
}

AlertNotice SensorAlerts::SensorNotice(const Tracked& tracked) const {
  const SensorRecord& record = *tracked.record;
  return {tracked.state != AlertState::Normal,
          TextsOf(tracked.state).headline + record.cells[ColName].text,
          ReadingLine(record, tracked.state) + LimitsText() + "\n" + RomText(tracked.rom)};
}

// One line a kind of change, failures first: the names (the first few), and the status
// text when all failed sensors share it (as on a bus failure).
AlertNotice SensorAlerts::SummaryNotice(const std::vector<Tracked*>& due) const {
  AlertNotice notice;
  const auto count = static_cast<int32_t>(due.size());
  notice.summary = "Изменилось состояние " + std::to_string(count) +
                   PluralForm(count, " датчика", " датчиков", " датчиков");
  for (AlertState state : {AlertState::Failed, AlertState::OutOfLimits, AlertState::Normal}) {
    std::string names;
    std::string status;
    bool sharedStatus = true;
    size_t inGroup = 0;
    for (const Tracked* tracked : due) {
      if (tracked->state != state) continue;
      if (++inGroup <= NamesPerLine)
        names += (inGroup > 1 ? ", " : "") + tracked->record->cells[ColName].text;
      const std::string text = FailureText(*tracked->record);
      if (inGroup == 1) status = text;
      sharedStatus = sharedStatus && text == status;
    }
    if (inGroup == 0) continue;
    if (state != AlertState::Normal) notice.urgent = true;
    if (inGroup > NamesPerLine) names += " и ещё " + std::to_string(inGroup - NamesPerLine);
    if (!notice.body.empty()) notice.body += "\n";
    notice.body +=
        std::string(TextsOf(state).group) + " (" + std::to_string(inGroup) + "): " + names;
    if (state == AlertState::Failed && sharedStatus) notice.body += " — " + status;
  }
  notice.body += LimitsText();
  return notice;
}

void AlertWatch::OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) {
  for (const AlertNotice& notice : alerts_.OnSnapshot(sensors, stats)) {
    for (AlertSink* sink : sinks_) sink->OnAlertNotice(notice);
  }
}
