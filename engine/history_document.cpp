#include "engine/history_document.h"

#include <algorithm>
#include <cmath>

#include "onewire/rom_text.h"

namespace {

HttpReply Json(std::string body) {
  return {"200 OK", "application/json", std::move(body)};
}

std::vector<HistoryStep> Steps(const std::vector<HistoryPoint>& points) {
  std::vector<HistoryStep> steps;
  steps.reserve(points.size());
  for (const HistoryPoint& point : points)
    steps.push_back({point.timeMs, point.min, point.max, point.mean,
                     static_cast<double>(std::max<uint32_t>(point.count, 1))});
  return steps;
}

}  // namespace

HistoryDocument::HistoryDocument(const SensorHistory& history, StoredQuery stored,
                                 std::function<int64_t()> nowMs, std::function<int64_t()> gapMs)
    : history_(history),
      stored_(std::move(stored)),
      nowMs_(std::move(nowMs)),
      gapMs_(std::move(gapMs)) {}

HistoryDocument::~HistoryDocument() = default;

std::vector<HistoryStep> HistoryDocument::FromMemory(const RomCode& rom, const HistoryQuery& query,
                                                     int64_t stepS) const {
  const int64_t stepMs = stepS * 1000, toMs = query.toS * 1000;
  // In steps of a minute or more a minute stands at its middle: the one in progress would
  // stand after the end for half of it, its readings unseen. It is taken, at the end.
  std::vector<HistoryStep> steps =
      Steps(history_.Series(rom, query.fromS * 1000, toMs + SensorHistory::BucketMs, stepMs,
                            std::max(gapMs_(), stepMs * 5 / 2)));
  while (!steps.empty() && steps.back().timeMs >= toMs + SensorHistory::BucketMs / 2)
    steps.pop_back();
  for (HistoryStep& step : steps) step.timeMs = std::min(step.timeMs, toMs - 1);
  return steps;
}

void HistoryDocument::Answer(const WebRequest& request, HttpReplyFn reply) {
  const std::optional<HistoryQuery> parsed = ParseHistoryQuery(request.query);
  const std::optional<RomCode> rom = parsed ? ParseRomText(parsed->rom) : std::nullopt;
  if (!parsed || !rom) {
    reply({"400 Bad Request", "text/html", ""});
    return;
  }
  const int64_t now = nowMs_();
  const int64_t spanMs = (parsed->toS - parsed->fromS) * 1000;
  const bool inMemory = parsed->fromS * 1000 >= now - SensorHistory::SpanMs;
  if (inMemory || !stored_) {
    const int64_t stepS = HistoryStepSeconds(*parsed, 1);
    reply(Json(HistoryJson(*parsed, stepS, FromMemory(*rom, *parsed, stepS))));
    return;
  }
  // The store keeps minutes for a month and hours beyond.
  const int64_t unitS = spanMs <= HistoryStore::MinuteChartLimitMs ? 60 : 3600;
  Waiter waiter{*parsed, *rom, HistoryStepSeconds(*parsed, unitS), std::move(reply)};
  const SpanKey key{parsed->fromS * 1000, parsed->toS * 1000, waiter.stepS * 1000};
  State& state = *state_;
  if (state.cachedKey == key && now - state.cachedAtMs < StoredAnswerLifeMs) {
    const auto found = state.cached.find(*rom);
    waiter.reply(Json(Stored(waiter, found == state.cached.end() ? nullptr : &found->second)));
    return;
  }
  auto [asked, added] = state.asked.try_emplace(key);
  asked->second.push_back(std::move(waiter));
  if (!added) return;  // the store is asked already
  // In minutes, the store is asked for those before the one the span ends in: it may hold
  // only the first readings of that one (taken in from the log), memory holds them all.
  const int64_t fromMs = std::get<0>(key), toMs = std::get<1>(key);
  const int64_t storedToMs =
      unitS == 60 ? std::max(fromMs, toMs / SensorHistory::BucketMs * SensorHistory::BucketMs - 1)
                  : toMs;
  std::weak_ptr<State> alive = state_;
  const bool queued = stored_(
      fromMs, storedToMs, std::get<2>(key),
      [this, alive, key, generation = state.generation](std::vector<StoredSeries> series) {
        if (alive.lock()) TakeStored(key, generation, std::move(series));
      });
  if (queued) return;
  // No store, or too many questions for it: what memory holds.
  std::vector<Waiter> waiters = std::move(state.asked[key]);
  state.asked.erase(key);
  for (Waiter& unasked : waiters) unasked.reply(Json(Stored(unasked, nullptr)));
}

// The stored steps, then the minutes the store has not written yet (the last one at least)
// from memory, with a break between when they lie apart.
std::string HistoryDocument::Stored(const Waiter& waiter,
                                    const std::vector<StoredPoint>* points) const {
  std::vector<HistoryStep> steps;
  int64_t storedToMs = waiter.query.fromS * 1000;
  if (points != nullptr) {
    steps.reserve(points->size() + 64);
    for (const StoredPoint& point : *points) {
      const ReadingTally& tally = point.tally;
      if (tally.count == 0) continue;
      steps.push_back({(point.startMs + point.endMs) / 2, tally.min / 16.0, tally.max / 16.0,
                       tally.MeanCelsius(), static_cast<double>(tally.count)});
      storedToMs = std::max(storedToMs, point.endMs);
    }
  }
  HistoryQuery rest = waiter.query;
  rest.fromS = std::max(rest.fromS, storedToMs / 1000);
  if (rest.fromS < rest.toS) {
    const std::vector<HistoryStep> recent = FromMemory(waiter.rom, rest, waiter.stepS);
    steps.insert(steps.end(), recent.begin(), recent.end());
  }
  return HistoryJson(waiter.query, waiter.stepS, steps);
}

void HistoryDocument::Forget() {
  ++state_->generation;
  state_->cachedKey.reset();
}

// An answer asked before the store changed serves its own waiters, and no later ones.
void HistoryDocument::TakeStored(const SpanKey& key, uint64_t generation,
                                 std::vector<StoredSeries> series) {
  State& state = *state_;
  state.cachedKey = key;
  if (generation != state.generation) state.cachedKey.reset();
  state.cachedAtMs = nowMs_();
  state.cached.clear();
  for (StoredSeries& one : series) state.cached[one.rom] = std::move(one.points);
  const auto found = state.asked.find(key);
  if (found == state.asked.end()) return;
  std::vector<Waiter> waiters = std::move(found->second);
  state.asked.erase(found);
  for (Waiter& waiter : waiters) {
    const auto points = state.cached.find(waiter.rom);
    waiter.reply(Json(Stored(waiter, points == state.cached.end() ? nullptr : &points->second)));
  }
}
