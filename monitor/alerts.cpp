#include "monitor/alerts.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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
  const std::string status = StatusText(record.facts);
  return status.empty() || !record.reading.failed ? "Показание вне диапазона датчика" : status;
}

std::string ReadingSentence(const SensorRecord& record) {
  return "Температура " + ReadingText(record.reading.celsius);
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

NoticeKind KindOf(AlertState state) {
  constexpr NoticeKind Kinds[] = {NoticeKind::Recovery, NoticeKind::OutOfLimits,
                                  NoticeKind::Failure};
  return Kinds[static_cast<size_t>(state)];
}

}  // namespace

std::string DurationText(uint32_t ms) {
  const uint32_t seconds = ms / 1000;
  const uint32_t minutes = seconds / 60;
  const uint32_t hours = minutes / 60;
  if (minutes == 0) return std::to_string(seconds) + " с";
  if (hours == 0) return std::to_string(minutes) + " мин";
  return std::to_string(hours) + " ч" +
         (minutes % 60 != 0 ? " " + std::to_string(minutes % 60) + " мин" : "");
}

std::vector<AlertNotice> SensorAlerts::OnSnapshot(const SensorList& sensors,
                                                  const BusStats& stats) {
  // A search alone (a rescan, the search after failed passes) reads no thermometer.
  if (!passes_.NewPass(stats)) return {};
  const uint32_t now = clock_.NowMs();
  Track(sensors, now);
  std::vector<Tracked*> changes = Changes(now);
  const bool stateChanged = std::any_of(changes.begin(), changes.end(),
                                        [](const Tracked* t) { return t->state != t->told; });
  std::vector<AlertNotice> notices;
  // Many at once, as when the bus fails: one summary names them all, whatever their minute.
  // A new cause alone tells nothing: the failure was told.
  if (stateChanged && changes.size() >= SummaryFrom) {
    notices.push_back(SummaryNotice(changes));
    for (Tracked* tracked : changes) Told(*tracked, now);
  } else {
    for (Tracked* tracked : changes) {
      if (tracked->state == tracked->told) continue;
      // A recovery goes at once: it takes the place of the alert on the desktop, which
      // would otherwise tell of a trouble that is over. Only alerts wait for their minute.
      const bool recovery = tracked->state == AlertState::Normal;
      if (!recovery && tracked->everTold && now - tracked->toldAtMs < NoticeSpacingMs) continue;
      notices.push_back(SensorNotice(*tracked, now));
      Told(*tracked, now);
    }
  }
  // An alert of limits that is still true after a while is told again, critical, once.
  for (Tracked& tracked : tracked_) {
    if (tracked.told != AlertState::OutOfLimits || tracked.state != AlertState::OutOfLimits ||
        tracked.toldStillOut || now - tracked.toldAtMs < StillOutAfterMs)
      continue;
    tracked.toldStillOut = true;
    if (!tracked.record->notify) continue;
    AlertNotice& notice = notices.emplace_back(SensorNotice(tracked, now));
    notice.critical = true;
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
// steps the episode of every sensor whose bus has made a pass since by what that pass saw:
// each bus counts its own passes, at its own pace. Sensors gone from the list are forgotten; of
// two records with the same RomCode the first is the one the merge fills.
// Every pass, the failed ones a step apart included: looked up by code, not by a walk of
// the list for each sensor.
void SensorAlerts::Track(const SensorList& sensors, uint32_t now) {
  std::unordered_map<uint64_t, Tracked*> known(tracked_.size());
  for (Tracked& tracked : tracked_) known.emplace(RomKey(tracked.rom), &tracked);
  std::unordered_set<uint64_t> taken(sensors.size());
  std::vector<Tracked> next;
  next.reserve(sensors.size());
  for (const SensorRecord& record : sensors) {
    if (!IsThermometer(record.rom[0]) || !taken.insert(RomKey(record.rom)).second) continue;
    const auto found = known.find(RomKey(record.rom));
    Tracked& tracked =
        next.emplace_back(found != known.end() ? std::move(*found->second) : Tracked{record.rom});
    tracked.record = &record;
    tracked.causeChanged = false;
    if (tracked.busPass == record.busPass) continue;
    tracked.busPass = record.busPass;
    const AlertState seen = SeenState(record);
    const std::string cause = seen == AlertState::Failed ? FailureText(record) : "";
    if (seen != AlertState::Failed) {
      tracked.everRead = true;
      tracked.lastReadingMs = now;
    }
    if (seen == tracked.state && cause == tracked.cause) {
      tracked.streak = 0;
      continue;
    }
    if (tracked.streak == 0 || seen != tracked.candidate || cause != tracked.candidateCause) {
      tracked.candidate = seen;
      tracked.candidateCause = cause;
      tracked.candidateSinceMs = now;
      tracked.streak = 0;
    }
    if (++tracked.streak >= AlertPasses) {
      tracked.causeChanged = seen == tracked.state;
      if (!tracked.causeChanged) tracked.stateSinceMs = tracked.candidateSinceMs;
      tracked.state = seen;
      tracked.cause = cause;
      tracked.streak = 0;
    }
  }
  tracked_ = std::move(next);
}

// In list order, the sensors whose state the desktop was not told yet (those whose state
// changed in this pass and those waiting for the end of their minute), and those failed
// already whose failure got another cause in this pass, such as the bus failing under a
// sensor with a damaged CRC. A sensor with its notices off is told nothing.
std::vector<SensorAlerts::Tracked*> SensorAlerts::Changes(uint32_t now) {
  std::vector<Tracked*> changes;
  for (Tracked& tracked : tracked_) {
    if (tracked.state == tracked.told && !tracked.causeChanged) continue;
    if (!tracked.record->notify) {
      Told(tracked, now);
      continue;
    }
    changes.push_back(&tracked);
  }
  return changes;
}

void SensorAlerts::Told(Tracked& tracked, uint32_t now) {
  tracked.told = tracked.state;
  tracked.everTold = true;
  tracked.toldAtMs = now;
  tracked.toldStillOut = false;
}

std::string SensorAlerts::LimitsText(const SensorRecord& record) const {
  const std::optional<EffectiveLimits> limits = LimitsOf(record, settings_);
  return limits ? "\nДопустимо " + limits->Text() : "";
}

// A failure tells its status and how long ago the last true reading was; a reading out of
// the limits tells the reading, the limits and for how long; a recovery the reading and the
// limits.
AlertNotice SensorAlerts::SensorNotice(const Tracked& tracked, uint32_t now) const {
  const SensorRecord& record = *tracked.record;
  AlertNotice notice;
  notice.kind = KindOf(tracked.state);
  notice.heldMs = now - tracked.stateSinceMs;
  notice.urgent = tracked.state != AlertState::Normal;
  notice.critical = tracked.state == AlertState::Failed;
  notice.expiry = notice.urgent ? NoticeExpiry::ServiceDefault : NoticeExpiry::Short;
  notice.summary = TextsOf(tracked.state).headline + record.cells[ColName].text;
  notice.sensors = {tracked.rom};
  if (notice.urgent) notice.inEpisode = {tracked.rom};
  switch (tracked.state) {
    case AlertState::Failed:
      notice.body = FailureText(record) + "\n" +
                    (tracked.everRead ? "Последнее показание " +
                                            DurationText(now - tracked.lastReadingMs) + " назад"
                                      : std::string("Показаний ещё не было"));
      break;
    case AlertState::OutOfLimits:
      notice.body = ReadingSentence(record) + LimitsText(record) + "\nВне пределов уже " +
                    DurationText(now - tracked.stateSinceMs);
      break;
    case AlertState::Normal:
      notice.body = ReadingSentence(record) + LimitsText(record);
      break;
  }
  notice.body += "\n" + RomText(tracked.rom);
  return notice;
}

// One line a kind of change, failures first: the names (the first few), and the status
// text when all failed sensors share it (as on a bus failure).
AlertNotice SensorAlerts::SummaryNotice(const std::vector<Tracked*>& changes) const {
  AlertNotice notice;
  notice.kind = NoticeKind::Summary;
  notice.expiry = NoticeExpiry::Short;
  notice.isSummary = true;
  for (const Tracked* tracked : changes) {
    notice.sensors.push_back(tracked->rom);
    if (tracked->state != AlertState::Normal) notice.inEpisode.push_back(tracked->rom);
  }
  const auto count = static_cast<int32_t>(changes.size());
  notice.summary = "Изменилось состояние " + std::to_string(count) +
                   PluralForm(count, " датчика", " датчиков", " датчиков");
  for (AlertState state : {AlertState::Failed, AlertState::OutOfLimits, AlertState::Normal}) {
    std::string names;
    std::string status;
    bool sharedStatus = true;
    size_t inGroup = 0;
    for (const Tracked* tracked : changes) {
      if (tracked->state != state) continue;
      if (++inGroup <= NamesPerLine)
        names += (inGroup > 1 ? ", " : "") + tracked->record->cells[ColName].text;
      const std::string text = FailureText(*tracked->record);
      if (inGroup == 1) status = text;
      sharedStatus = sharedStatus && text == status;
    }
    if (inGroup == 0) continue;
    if (state != AlertState::Normal) {
      notice.urgent = true;
      notice.expiry = NoticeExpiry::ServiceDefault;
    }
    if (state == AlertState::Failed) notice.critical = true;
    if (inGroup > NamesPerLine) names += " и ещё " + std::to_string(inGroup - NamesPerLine);
    if (!notice.body.empty()) notice.body += "\n";
    notice.body +=
        std::string(TextsOf(state).group) + " (" + std::to_string(inGroup) + "): " + names;
    if (state == AlertState::Failed && sharedStatus) notice.body += " — " + status;
  }
  return notice;
}

void AlertWatch::OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) {
  for (const AlertNotice& notice : alerts_.OnSnapshot(sensors, stats)) {
    for (AlertSink* sink : sinks_) sink->OnAlertNotice(notice);
  }
}

bool NoticeSlots::TellsOnlyOf(uint32_t id, const std::vector<RomCode>& sensors) const {
  return std::all_of(latest_.begin(), latest_.end(), [&](const auto& entry) {
    return entry.second != id ||
           std::find(sensors.begin(), sensors.end(), entry.first) != sensors.end();
  });
}

NoticeSlots::Plan NoticeSlots::PlanFor(const AlertNotice& notice) {
  Plan plan;
  if (notice.isSummary && shown_.contains(lastSummary_)) plan.replaces = lastSummary_;
  for (const RomCode& rom : notice.sensors) {
    const auto shown = latest_.find(rom);
    if (shown == latest_.end()) continue;
    const uint32_t id = shown->second;
    if (id == plan.replaces ||
        std::find(plan.closes.begin(), plan.closes.end(), id) != plan.closes.end())
      continue;
    if (!TellsOnlyOf(id, notice.sensors)) continue;
    if (plan.replaces == 0) {
      plan.replaces = id;
    } else {
      plan.closes.push_back(id);
    }
  }
  for (uint32_t id : plan.closes) Forget(id);
  return plan;
}

std::vector<uint32_t> NoticeSlots::Shown(const AlertNotice& notice, uint32_t id) {
  // What the notice under this number told before is gone from the desktop.
  std::erase_if(latest_, [&](const auto& entry) { return entry.second == id; });
  for (const RomCode& rom : notice.sensors) latest_[rom] = id;
  shown_[id] = {notice.inEpisode, notice.isSummary};
  if (notice.isSummary) lastSummary_ = id;
  std::vector<uint32_t> over;
  for (const auto& [shownId, onShow] : shown_) {
    if (shownId == id) continue;
    const auto latestOf = [&, shownId = shownId](const RomCode& rom) {
      const auto latest = latest_.find(rom);
      return latest != latest_.end() && latest->second == shownId;
    };
    // An episode told here is still open while this is its sensor's latest notice; a notice
    // of recoveries alone stays while it is the latest of anyone, for the next one to
    // replace.
    const bool open = onShow.inEpisode.empty()
                          ? std::any_of(latest_.begin(), latest_.end(),
                                        [&, shownId = shownId](const auto& entry) {
                                          return entry.second == shownId;
                                        })
                          : std::any_of(onShow.inEpisode.begin(), onShow.inEpisode.end(), latestOf);
    if (!open) over.push_back(shownId);
  }
  for (uint32_t closed : over) Forget(closed);
  return over;
}

std::vector<uint32_t> NoticeSlots::TakeAll() {
  std::vector<uint32_t> all;
  for (const auto& entry : shown_) all.push_back(entry.first);
  shown_.clear();
  latest_.clear();
  lastSummary_ = 0;
  return all;
}

void NoticeSlots::Forget(uint32_t id) {
  shown_.erase(id);
  std::erase_if(latest_, [&](const auto& entry) { return entry.second == id; });
  if (lastSummary_ == id) lastSummary_ = 0;
}
