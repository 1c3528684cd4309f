#include "monitor/episodes.h"

#include <algorithm>

#include "monitor/cells.h"
#include "monitor/limits.h"
#include "monitor/sensor_words.h"
#include "onewire/clock.h"

namespace {

bool Reached(uint32_t now, uint32_t dueMs) {
  return static_cast<int32_t>(now - dueMs) >= 0;  // the counter may wrap
}

// "Не найден", every error status and a reading outside the sensor's range are no true
// reading: the cause is the status, or the range.
std::string FailureCause(const SensorRecord& record) {
  const std::string status = StatusText(record.facts);
  return status.empty() || !record.reading.failed ? "Показание вне диапазона датчика" : status;
}

}  // namespace

bool EpisodeIsWarning(EpisodeKind kind) {
  switch (kind) {
    case EpisodeKind::OutOfLimits:
    case EpisodeKind::Failed:
    case EpisodeKind::Left:
    case EpisodeKind::BusDown:
    case EpisodeKind::Unsteady:
      return true;
    case EpisodeKind::BackInLimits:
    case EpisodeKind::Recovered:
    case EpisodeKind::Appeared:
    case EpisodeKind::BusBack:
      return false;
  }
  return true;
}

bool EpisodeJournal::Steadiness::Tell(uint32_t now) {
  changesMs.erase(std::remove_if(changesMs.begin(), changesMs.end(),
                                 [now](uint32_t at) { return now - at >= UnsteadyWindowMs; }),
                  changesMs.end());
  changesMs.push_back(now);
  if (unsteady) {
    ++held;
    return false;
  }
  if (changesMs.size() <= static_cast<size_t>(UnsteadyFrom)) return true;
  unsteady = true;
  held = 1;
  summaryDueMs = now + UnsteadyWindowMs;
  return false;
}

EpisodeJournal::Steadiness::Due EpisodeJournal::Steadiness::Check(uint32_t now) {
  if (!unsteady || !Reached(now, summaryDueMs)) return Due::Nothing;
  if (held == 0) {  // a whole window in one state: the last summary told it
    unsteady = false;
    changesMs.clear();
    return Due::Steady;
  }
  summaryDueMs = now + UnsteadyWindowMs;
  return Due::Summary;
}

void EpisodeJournal::OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) {
  OnBusesMerged(sensors, stats, {{0, stats}});
}

void EpisodeJournal::OnBusesMerged(const SensorList& sensors, const BusStats&,
                                   const EachBusStats& each) {
  const uint32_t now = clock_.NowMs();
  bool passed = false;
  for (const auto& [number, stats] : each) {
    TrackedBus& bus = BusNumbered(number);
    // A search alone reads no thermometer.
    if (!bus.passes.NewPass(stats)) continue;
    passed = true;
    TrackBus(bus, stats, sensors, each.size() > 1, now);
  }
  if (!passed) return;
  std::vector<Tracked> next;
  next.reserve(sensors.size());
  for (const SensorRecord& record : sensors) {
    if (!IsThermometer(record.rom[0])) continue;
    if (std::any_of(next.begin(), next.end(),
                    [&](const Tracked& t) { return t.rom == record.rom; }))
      continue;  // of two records with one code the first is the one the merge fills
    const auto found = std::find_if(tracked_.begin(), tracked_.end(),
                                    [&](const Tracked& t) { return t.rom == record.rom; });
    Tracked& tracked =
        next.emplace_back(found != tracked_.end() ? std::move(*found) : Tracked{record.rom});
    // The sensors of a bus that is down keep what they showed before; the bus line tells it.
    if (!BusDown(record.bus)) TrackSensor(tracked, record, now);
  }
  tracked_ = std::move(next);  // a sensor deleted from the list is forgotten without a word
}

EpisodeJournal::TrackedBus& EpisodeJournal::BusNumbered(uint8_t number) {
  for (TrackedBus& bus : buses_)
    if (bus.number == number) return bus;
  TrackedBus& bus = buses_.emplace_back();
  bus.number = number;
  return bus;
}

bool EpisodeJournal::BusDown(uint8_t number) const {
  return std::any_of(buses_.begin(), buses_.end(),
                     [number](const TrackedBus& bus) { return bus.number == number && bus.down; });
}

// A failed pass takes the bus down (a new cause is a new episode); the first measured pass
// after it brings it back.
void EpisodeJournal::TrackBus(TrackedBus& bus, const BusStats& stats, const SensorList& sensors,
                              bool several, uint32_t now) {
  const bool measured = stats.passes != bus.measuredPasses;
  bus.measuredPasses = stats.passes;
  EpisodeFact episode;
  episode.bus = several ? bus.number + 1 : 0;
  if (!measured && (!bus.down || stats.passError != bus.error)) {
    bus.down = true;
    bus.error = stats.passError;
    episode.kind = EpisodeKind::BusDown;
    episode.busError = bus.error;
  } else if (measured && bus.down) {
    bus.down = false;
    episode.kind = EpisodeKind::BusBack;
    episode.sensors = static_cast<int32_t>(std::count_if(
        sensors.begin(), sensors.end(),
        [&](const SensorRecord& r) { return r.present && (!several || r.bus == bus.number); }));
  } else {
    if (bus.steadiness.Check(now) != Steadiness::Due::Summary) return;
    episode.kind = EpisodeKind::Unsteady;
    episode.now = bus.down ? EpisodeKind::BusDown : EpisodeKind::BusBack;
    episode.busError = bus.error;
    episode.changes = bus.steadiness.held;
    bus.steadiness.held = 0;
    Tell(episode);
    return;
  }
  if (bus.steadiness.Tell(now)) Tell(episode);
}

void EpisodeJournal::TrackSensor(Tracked& tracked, const SensorRecord& record, uint32_t now) {
  Seen seen = Seen::Missing;
  std::string cause;
  if (!record.present) {
    seen = Seen::Missing;
  } else if (record.facts.state == SensorState::Measuring) {
    seen = Seen::Pending;  // on the bus, not read yet
  } else if (record.reading.failed || !record.reading.valid) {
    seen = Seen::Failed;
    cause = FailureCause(record);
  } else {
    seen = record.reading.withinLimits ? Seen::Within : Seen::Outside;
  }
  // Not read yet says nothing, unless it tells that the sensor is on the bus.
  const bool news = seen == Seen::Pending ? tracked.seen == Seen::Missing
                                          : seen != tracked.seen || cause != tracked.cause;
  if (news) {
    const Seen before = tracked.seen;
    tracked.seen = seen;
    tracked.cause = cause;
    if (tracked.steadiness.Tell(now)) TellState(tracked, record, before);
  }
  CheckUnsteady(tracked, record, now);
}

// The lines of one change, from what the sensor was to what it is now.
void EpisodeJournal::TellState(const Tracked& tracked, const SensorRecord& record, Seen before) {
  const Seen seen = tracked.seen;
  if (seen == Seen::Missing) {
    Tell(SensorEpisode(EpisodeKind::Left, record, StatusText(record.facts)));
    return;
  }
  if (before == Seen::Missing) Tell(SensorEpisode(EpisodeKind::Appeared, record, ""));
  if (before == Seen::Failed && (seen == Seen::Within || seen == Seen::Outside))
    Tell(SensorEpisode(EpisodeKind::Recovered, record, ""));
  if (seen == Seen::Failed) Tell(SensorEpisode(EpisodeKind::Failed, record, tracked.cause));
  if (seen == Seen::Outside) Tell(SensorEpisode(EpisodeKind::OutOfLimits, record, ""));
  if (seen == Seen::Within && before == Seen::Outside)
    Tell(SensorEpisode(EpisodeKind::BackInLimits, record, ""));
}

void EpisodeJournal::CheckUnsteady(Tracked& tracked, const SensorRecord& record, uint32_t now) {
  if (tracked.steadiness.Check(now) != Steadiness::Due::Summary) return;
  static constexpr EpisodeKind NowOf[] = {EpisodeKind::Left, EpisodeKind::Appeared,
                                          EpisodeKind::BackInLimits, EpisodeKind::OutOfLimits,
                                          EpisodeKind::Failed};
  EpisodeFact episode =
      SensorEpisode(EpisodeKind::Unsteady, record,
                    tracked.seen == Seen::Missing ? StatusText(record.facts) : tracked.cause);
  episode.now = NowOf[static_cast<size_t>(tracked.seen)];
  episode.changes = tracked.steadiness.held;
  tracked.steadiness.held = 0;
  Tell(episode);
}

EpisodeFact EpisodeJournal::SensorEpisode(EpisodeKind kind, const SensorRecord& record,
                                          const std::string& cause) const {
  EpisodeFact episode;
  episode.kind = kind;
  episode.rom = record.rom;
  episode.name = record.cells[ColName].text;
  episode.cause = cause;
  // Only a true reading of this pass is ever named.
  if (record.present && record.reading.valid && !record.reading.failed)
    episode.celsius = record.reading.celsius;
  if (const std::optional<EffectiveLimits> limits = LimitsOf(record, settings_))
    episode.limits = limits->Text();
  return episode;
}

void EpisodeJournal::Tell(const EpisodeFact& episode) {
  for (EpisodeSink* sink : sinks_) sink->OnEpisode(episode);
}
