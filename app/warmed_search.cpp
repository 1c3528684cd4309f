#include "app/warmed_search.h"

void WarmedSensorSearch::Start() {
  std::lock_guard lock(mutex_);
  asked_ = true;
}

void WarmedSensorSearch::OnSnapshotMerged(const SensorList& sensors, const BusStats&) {
  std::unique_lock lock(mutex_);
  const uint32_t now = clock_.NowMs();
  elapsedMs_ += static_cast<uint32_t>(now - lastMs_);
  lastMs_ = now;
  if (asked_) {
    asked_ = false;
    elapsedMs_ = 0;
    finder_.emplace(0);
  }
  if (!finder_) return;
  const WarmedSensorFinder::Outcome outcome = finder_->Take(sensors, elapsedMs_);
  if (outcome == WarmedSensorFinder::Outcome::Watching) {
    const std::string left = std::to_string(finder_->SecondsLeft(elapsedMs_));
    lock.unlock();
    progress_("Возьмите датчик в руку: найдётся тот, что теплеет быстрее всех (ещё " + left +
              " с)");
    return;
  }
  const WarmedSensorFinder done = *finder_;
  finder_.reset();
  lock.unlock();
  if (outcome == WarmedSensorFinder::Outcome::Found) {
    found_(done.found(), done.rise());
  } else {
    progress_("Ни один датчик не потеплел заметно за минуту");
  }
}
