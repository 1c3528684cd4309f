#pragma once
// Alert episodes of the sensors, from the sequence of merged snapshots: a sensor is in
// alert once its true reading has been outside the limits, or it has failed, for three
// passes in a row, and back to normal after three passes back. The notices that follow are
// bounded: at most one per sensor a minute, and one summary when many sensors change in the
// same pass (a bus failure), not one each.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/registry.h"
#include "monitor/snapshot_listener.h"

class Clock;

enum class AlertState : uint8_t { Normal, OutOfLimits, Failed };

inline constexpr int AlertPasses = 3;               // passes in a row that change the state
inline constexpr uint32_t NoticeSpacingMs = 60000;  // per sensor, between two notices
inline constexpr size_t SummaryFrom = 3;            // notices due at once that become one

// One desktop notification, in Russian.
struct AlertNotice {
  bool urgent = false;  // something is wrong (not only recoveries)
  std::string summary;
  std::string body;
};

struct SensorAlert {
  RomCode rom{};
  AlertState state = AlertState::Normal;
};

class SensorAlerts {
 public:
  // The limits shown in the notices are read from settings; the clock times the spacing.
  SensorAlerts(const Settings& settings, Clock& clock) : settings_(settings), clock_(clock) {}

  // Call with every merged snapshot that carries new bus figures. Only a snapshot after a
  // pass (measured or failed) counts towards an episode; the notices due now are returned.
  std::vector<AlertNotice> OnSnapshot(const SensorList& sensors, const BusStats& stats);

  // The state of every thermometer of the last snapshot, in list order.
  std::vector<SensorAlert> States() const;
  // Normal for a sensor that is not watched (unknown, or not a thermometer).
  AlertState StateOf(const RomCode& rom) const;

 private:
  struct Tracked {
    RomCode rom{};
    AlertState state = AlertState::Normal;      // the confirmed state
    AlertState candidate = AlertState::Normal;  // what the last passes saw, when it differs
    int streak = 0;                             // passes in a row of candidate
    AlertState told = AlertState::Normal;       // what the last notice said
    bool everTold = false;
    uint32_t toldAtMs = 0;
    const SensorRecord* record = nullptr;  // in the snapshot being handled
  };

  void Track(const SensorList& sensors);
  std::vector<Tracked*> DueNotices(uint32_t now);
  AlertNotice SensorNotice(const Tracked& tracked) const;
  AlertNotice SummaryNotice(const std::vector<Tracked*>& due) const;
  std::string LimitsText() const;

  const Settings& settings_;
  Clock& clock_;
  std::vector<Tracked> tracked_;  // list order, one per RomCode
  PassWatch passes_;
};

// Where the notices of the episodes go: the desktop, the service's standard error. Told on
// the thread that merges.
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  virtual void OnAlertNotice(const AlertNotice& notice) = 0;
};

// Steps the episodes with every merged snapshot, whether or not anybody is told, so that
// their states are always current, and hands the notices due to each sink in turn.
class AlertWatch : public SnapshotListener {
 public:
  explicit AlertWatch(SensorAlerts& alerts) : alerts_(alerts) {}
  // Each sink must outlive this object.
  void AddSink(AlertSink& sink) { sinks_.push_back(&sink); }
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;

 private:
  SensorAlerts& alerts_;
  std::vector<AlertSink*> sinks_;
};
