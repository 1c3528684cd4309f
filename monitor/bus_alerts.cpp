#include "monitor/bus_alerts.h"

#include <algorithm>

#include "monitor/monitor.h"
#include "onewire/clock.h"

namespace {

AlertNotice BusAlertNotice(NoticeKind kind, bool alert, uint32_t heldMs, std::string summary,
                           std::string body) {
  AlertNotice notice;
  notice.kind = kind;
  notice.heldMs = heldMs;
  notice.urgent = alert;
  notice.critical = alert;
  notice.expiry = alert ? NoticeExpiry::ServiceDefault : NoticeExpiry::Short;
  notice.summary = std::move(summary);
  notice.body = std::move(body);
  return notice;
}

std::string MinutesText(uint32_t ms) {
  return std::to_string(ms / 60000) + " мин";
}

}  // namespace

BusAlerts::BusAlerts(Clock& clock, uint32_t staleAfterMs)
    : clock_(clock), staleAfterMs_(staleAfterMs), lastReadingMs_(clock.NowMs()) {}

std::vector<AlertNotice> BusAlerts::OnSnapshot(const SensorList& sensors, const BusStats& stats) {
  std::vector<AlertNotice> notices;
  if (!passes_.NewPass(stats)) return notices;
  const uint32_t now = clock_.NowMs();
  const bool measured = stats.passes != measuredPasses_;
  measuredPasses_ = stats.passes;
  failedInRow_ = measured ? 0 : failedInRow_ + 1;
  if (!down_ && failedInRow_ == AlertPasses) {
    down_ = true;
    downSinceMs_ = now;
    notices.push_back(
        BusAlertNotice(NoticeKind::BusDown, true, 0, "Шина не отвечает",
                       "Проходов без ответа подряд: " + std::to_string(failedInRow_)));
  } else if (down_ && measured) {
    down_ = false;
    notices.push_back(BusAlertNotice(NoticeKind::BusDown, false, now - downSinceMs_,
                                     "Шина снова отвечает",
                                     "Шина не отвечала " + DurationText(now - downSinceMs_)));
  }
  const bool read = std::any_of(sensors.begin(), sensors.end(), [](const SensorRecord& r) {
    return r.present != 0 && !r.reading.failed && r.reading.valid;
  });
  if (measured && read) {
    if (stale_) {
      notices.push_back(BusAlertNotice(
          NoticeKind::Stale, false, now - lastReadingMs_, "Показания снова поступают",
          "Новых показаний не было " + DurationText(now - lastReadingMs_)));
    }
    stale_ = false;
    everRead_ = true;
    lastReadingMs_ = now;
  }
  CheckStale(now, notices);
  return notices;
}

std::vector<AlertNotice> BusAlerts::OnTick() {
  std::vector<AlertNotice> notices;
  CheckStale(clock_.NowMs(), notices);
  return notices;
}

void BusAlerts::CheckStale(uint32_t now, std::vector<AlertNotice>& notices) {
  if (staleAfterMs_ == 0 || stale_ || now - lastReadingMs_ < staleAfterMs_) return;
  stale_ = true;
  notices.push_back(BusAlertNotice(
      NoticeKind::Stale, true, now - lastReadingMs_,
      "Нет новых показаний " + MinutesText(staleAfterMs_),
      everRead_ ? "Последнее показание " + DurationText(now - lastReadingMs_) + " назад"
                : std::string("Показаний ещё не было")));
}
