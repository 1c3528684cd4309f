#pragma once
// The history store in the engine: opened at the start on threads of its own, fed every
// pass, asked for the day the in-memory history starts with and for the charts' longer
// spans, and importing the log once; its results and messages come back on the loop thread.
#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/loop_inbox.h"
#include "engine/thread_owner.h"
#include "monitor/history.h"
#include "monitor/stored_history.h"
#include "store/history_store.h"

class QTimer;

// The history store's last minute at shutdown, after the window has gone: a store that takes
// longer (a disk that does not answer, a file another program holds) is let go.
inline constexpr std::chrono::milliseconds StoreCloseLimit{400};

class StoreLink : public QObject {
  Q_OBJECT
 public:
  using Text = std::function<void(const std::string&)>;

  // historyChanged runs after the history took the store's day in.
  StoreLink(SensorHistory& history, std::function<void()> historyChanged);
  // Ends the store as Close does, without its minute in progress.
  ~StoreLink() override;

  // One line for each store file set aside or that could not be opened.
  void OnNotice(Text notice) { notice_ = std::move(notice); }
  // "Загрузка истории: N %" while the log is imported, each new figure (at most every half
  // second), then "" once it has ended.
  void OnProgress(Text progress) { progress_ = std::move(progress); }

  // Opens the store at storePath, asks it for the last day's minutes for the history and
  // lets it import the log at logPath when it is new.
  void Start(const std::string& storePath, const std::string& logPath);
  // What the passes give the store.
  SnapshotListener& feed() { return feed_; }
  uint64_t WriteFailures() const { return store_ ? store_->WriteFailures() : 0; }
  // Readings of the log that no thermometer gives, left out.
  uint64_t SkippedReadings() const { return skipped_->load(std::memory_order_relaxed); }

  // As HistoryStore::MoveSeries; asked before Start, it is made before the store's first
  // answer.
  void MoveSeries(const RomCode& from, const RomCode& to);

  using SeriesDone = std::function<void(std::vector<StoredSeries>)>;
  // As HistoryStore::QuerySeries, with done run on this thread; false when it was not asked
  // (no store, or too many queries waiting).
  bool QuerySeries(int64_t fromMs, int64_t toMs, int64_t binMs, SeriesDone done);

  // Writes the minute in progress and closes the store, waiting for it at most limit; a
  // store that does not finish by then is let go: it tells this object nothing more, and its
  // threads end on their own, holding what they use.
  void Close(std::chrono::milliseconds limit);
  // What the store's threads hold while they run; expired once the last has ended.
  std::weak_ptr<const void> StoreShare() const;

 private:
  void ShowProgress();
  void EndStore(std::chrono::milliseconds limit);

  SensorHistory& history_;
  std::function<void()> historyChanged_;
  Text notice_;
  Text progress_;
  StoreFeed feed_;
  ThreadOwner loop_;  // asks and takes the answers
  LoopInbox inbox_;   // what the store's threads hand to this one
  // Counted on the store's writer thread, whose import reader holds it too.
  std::shared_ptr<std::atomic<uint64_t>> skipped_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::unique_ptr<HistoryStore> store_;
  QTimer* progressTimer_ = nullptr;
  int shownPercent_ = -1;
  std::vector<std::pair<RomCode, RomCode>> movesBeforeStart_;
};
