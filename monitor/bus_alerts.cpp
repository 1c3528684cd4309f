#include "monitor/bus_alerts.h"

#include <algorithm>

#include "monitor/monitor.h"
#include "monitor/sensor_words.h"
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
  return OnSnapshot(sensors, stats, {{0, stats}});
}

BusAlerts::BusPasses& BusAlerts::BusNumbered(uint8_t number) {
  for (BusPasses& bus : buses_)
    if (bus.number == number) return bus;
  BusPasses& bus = buses_.emplace_back();
  bus.number = number;
  return bus;
}

// shown: the bus's number from 1 where there are several, else 0.
void BusAlerts::CheckDown(BusPasses& bus, const BusStats& stats, int32_t shown, uint32_t now,
                          std::vector<AlertNotice>& notices) {
  if (!bus.passes.NewPass(stats)) return;
  const bool measured = stats.passes != bus.measuredPasses;
  bus.measuredPasses = stats.passes;
  bus.failedInRow = measured ? 0 : bus.failedInRow + 1;
  const std::string named = "Шина" + BusNumberText(shown);
  if (!bus.down && bus.failedInRow == AlertPasses) {
    bus.down = true;
    bus.downSinceMs = now;
    notices.push_back(
        BusAlertNotice(NoticeKind::BusDown, true, 0, named + " не отвечает",
                       "Проходов без ответа подряд: " + std::to_string(bus.failedInRow)));
  } else if (bus.down && measured) {
    bus.down = false;
    notices.push_back(
        BusAlertNotice(NoticeKind::BusDown, false, now - bus.downSinceMs, named + " снова отвечает",
                       named + " не отвечала " + DurationText(now - bus.downSinceMs)));
  }
}

std::vector<AlertNotice> BusAlerts::OnSnapshot(const SensorList& sensors, const BusStats& sum,
                                               const EachBusStats& each) {
  std::vector<AlertNotice> notices;
  const uint32_t now = clock_.NowMs();
  for (const auto& [number, stats] : each)
    CheckDown(BusNumbered(number), stats, each.size() > 1 ? number + 1 : 0, now, notices);
  if (!passes_.NewPass(sum)) return notices;
  const bool measured = sum.passes != measuredPasses_;
  measuredPasses_ = sum.passes;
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
