#pragma once
// "/history.json" from the engine's history: the last day from memory, longer or older
// spans from the store (the minutes it has not written yet from memory), each reduced to
// the steps asked for. The store reads every sensor at once, so its answer is kept a few
// seconds: a page that charts many sensors over the same span asks the store once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "monitor/history.h"
#include "onewire/onewire.h"
#include "store/history_store.h"
#include "web/history_json.h"
#include "web/web.h"

class StoreLink;

class HistoryDocument {
 public:
  using StoredQuery = std::function<bool(int64_t fromMs, int64_t toMs, int64_t binMs,
                                         std::function<void(std::vector<StoredSeries>)> done)>;
  // nowMs and gapMs (the longest step between readings without a gap) are asked per request.
  HistoryDocument(const SensorHistory& history, StoredQuery stored, std::function<int64_t()> nowMs,
                  std::function<int64_t()> gapMs);
  // Answers nothing any more; a store answer on its way finds no one.
  ~HistoryDocument();
  HistoryDocument(const HistoryDocument&) = delete;
  HistoryDocument& operator=(const HistoryDocument&) = delete;

  void Answer(const WebRequest& request, HttpReplyFn reply);
  // The store has changed (a series moved): an answer kept from before serves no one more.
  void Forget();

  // How long a store answer serves later requests for the same span and steps.
  static constexpr int64_t StoredAnswerLifeMs = 10 * 1000;

 private:
  using SpanKey = std::tuple<int64_t, int64_t, int64_t>;  // from, to, step in ms
  struct Waiter {
    HistoryQuery query;
    RomCode rom;
    int64_t stepS;
    HttpReplyFn reply;
  };
  struct State {
    std::optional<SpanKey> cachedKey;
    int64_t cachedAtMs = 0;
    std::map<RomCode, std::vector<StoredPoint>> cached;
    std::map<SpanKey, std::vector<Waiter>> asked;
    uint64_t generation = 0;  // raised by Forget
  };

  std::vector<HistoryStep> FromMemory(const RomCode& rom, const HistoryQuery& query,
                                      int64_t stepS) const;
  std::string Stored(const Waiter& waiter, const std::vector<StoredPoint>* points) const;
  void TakeStored(const SpanKey& key, uint64_t generation, std::vector<StoredSeries> series);

  const SensorHistory& history_;
  StoredQuery stored_;
  std::function<int64_t()> nowMs_;
  std::function<int64_t()> gapMs_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};
