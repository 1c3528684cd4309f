#include "engine/store_link.h"

#include <QTimer>

#include "log/log_tail.h"

namespace {

constexpr int ProgressPeriodMs = 500;

void ShowText(const StoreLink::Text& show, const std::string& text) {
  if (show) show(text);
}

}  // namespace

StoreLink::StoreLink(SensorHistory& history, std::function<void()> historyChanged)
    : history_(history), historyChanged_(std::move(historyChanged)) {}

// The store's threads are joined or let go here, before the QObject goes: nothing they post
// can meet a destroyed receiver.
StoreLink::~StoreLink() {
  feed_.UseStore(nullptr);
  EndStore(StoreCloseLimit);
}

void StoreLink::Start(const std::string& storePath, const std::string& logPath) {
  HistoryStoreOptions options;
  options.path = storePath;
  options.notice = [this](const std::string& line) {
    inbox_.Post([this, line] { ShowText(notice_, line); });
  };
  store_ = std::make_unique<HistoryStore>(std::move(options));
  feed_.UseStore(store_.get());
  for (const auto& [from, to] : movesBeforeStart_) store_->MoveSeries(from, to);
  movesBeforeStart_.clear();
  // Asked before any minute of this run is written: what comes back is older than the
  // history's own readings and goes in front of them.
  const int64_t now = WallClockMs();
  QuerySeries(now - SensorHistory::SpanMs, now, HistoryStore::MinuteMs,
              [this](std::vector<StoredSeries> series) {
                if (FillHistoryFromStore(history_, series) > 0 && historyChanged_)
                  historyChanged_();
              });
  store_->StartImport(
      [read = LogImportReader(logPath, skipped_.get()), counter = skipped_](
          int64_t end, std::vector<ImportedReading>& out) { return read(end, out); },
      [logPath] { return LogFileSize(logPath); });
  progressTimer_ = new QTimer(this);
  connect(progressTimer_, &QTimer::timeout, this, &StoreLink::ShowProgress);
  progressTimer_->start(ProgressPeriodMs);
}

// Shown from the first look that finds an import begun, to its end (however quick).
void StoreLink::ShowProgress() {
  const bool pending = store_ && store_->ImportPending();
  const int percent = store_ ? store_->ImportPercent() : -1;
  if (percent >= 0 && percent != shownPercent_) {
    shownPercent_ = percent;
    ShowText(progress_, "Загрузка истории: " + std::to_string(percent) + " %");
  }
  if (pending) return;
  progressTimer_->stop();
  if (shownPercent_ >= 0) ShowText(progress_, "");
}

void StoreLink::MoveSeries(const RomCode& from, const RomCode& to) {
  if (store_) {
    store_->MoveSeries(from, to);
  } else {
    movesBeforeStart_.emplace_back(from, to);
  }
}

bool StoreLink::QuerySeries(int64_t fromMs, int64_t toMs, int64_t binMs, SeriesDone done) {
  loop_.Check("StoreLink::QuerySeries");
  if (!store_) return false;
  return store_->QuerySeries(
      fromMs, toMs, binMs, [this, done = std::move(done)](std::vector<StoredSeries> series) {
        auto result = std::make_shared<std::vector<StoredSeries>>(std::move(series));
        inbox_.Post([done, result] { done(std::move(*result)); });
      });
}

void StoreLink::Close(std::chrono::milliseconds limit) {
  if (!store_) return;
  if (progressTimer_ != nullptr) progressTimer_->stop();
  feed_.Flush();
  feed_.UseStore(nullptr);
  EndStore(limit);
}

void StoreLink::EndStore(std::chrono::milliseconds limit) {
  loop_.Check("StoreLink::EndStore");
  if (!store_) return;
  if (!store_->FinishWithin(static_cast<int>(limit.count()))) store_->LetGo();
  store_.reset();
}

std::weak_ptr<const void> StoreLink::StoreShare() const {
  return store_ ? store_->Share() : std::weak_ptr<const void>();
}
