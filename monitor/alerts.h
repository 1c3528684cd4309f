#pragma once
// Alert episodes of the sensors, from the sequence of merged snapshots: a sensor is in
// alert once its true reading has been outside its limits, or it has failed, for three
// passes in a row, and back to normal after three passes back. The notices that follow are
// bounded: at most one alert per sensor a minute (a recovery goes at once), and one summary when
// many sensors change in the same pass (a bus failure), not one each. Each notice names the sensors
// it tells of, so that the desktop can put it in the place of their earlier notices.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "monitor/registry.h"
#include "monitor/snapshot_listener.h"

class Clock;

enum class AlertState : uint8_t { Normal, OutOfLimits, Failed };

inline constexpr int AlertPasses = 3;  // passes in a row that change the state
// Per sensor, from its last notice to an alert: a recovery is told at once.
inline constexpr uint32_t NoticeSpacingMs = 60000;
inline constexpr size_t SummaryFrom = 3;  // notices due at once that become one
// A sensor that stays out of its limits this long after its alert is told again, critical.
inline constexpr uint32_t StillOutAfterMs = 10 * 60 * 1000;

// "45 с", "12 мин", "3 ч 5 мин", "2 ч": the two largest units, the second left out at 0.
std::string DurationText(uint32_t ms);

// How long the desktop shows a notice: as its service does by default, or briefly (a
// recovery, which needs no action).
enum class NoticeExpiry : uint8_t { ServiceDefault, Short };

// What a notice tells of; the outlets that choose by it (the alert channels) take their
// names from one table.
enum class NoticeKind : uint8_t {
  OutOfLimits,  // a reading outside its limits, also the reminder that it still is
  Failure,      // a sensor that cannot be read
  Recovery,     // a sensor back to normal
  Summary,      // many sensors at once, as when the adapter is unplugged
  Stale,        // no new reading for a while, and when readings come again
  BusDown,      // the bus fails, and when it answers again
  Test,         // a test message of an outlet
};
inline constexpr size_t NoticeKindCount = 7;

// One desktop notification, in Russian.
struct AlertNotice {
  NoticeKind kind = NoticeKind::Recovery;
  uint32_t heldMs = 0;  // how long the state it tells of has held
  bool urgent = false;  // something is wrong (not only recoveries)
  std::string summary;
  std::string body;
  bool critical = false;  // a failure, or limits left for long: the desktop keeps it
  NoticeExpiry expiry = NoticeExpiry::ServiceDefault;
  std::vector<RomCode> sensors{};    // the sensors it tells of: it replaces their earlier notices
  std::vector<RomCode> inEpisode{};  // of those, the ones it tells are out of limits or failed
  bool isSummary = false;            // of many sensors at once: it replaces the last summary
};

struct SensorAlert {
  RomCode rom{};
  AlertState state = AlertState::Normal;
  bool operator==(const SensorAlert&) const = default;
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
    std::string cause{};                        // of the confirmed failure
    AlertState candidate = AlertState::Normal;  // what the last passes saw, when it differs
    std::string candidateCause{};
    int streak = 0;                   // passes in a row of candidate
    uint32_t candidateSinceMs = 0;    // the first pass of the streak
    uint32_t stateSinceMs = 0;        // the first pass of the confirmed state
    bool causeChanged = false;        // a failure with another cause from this pass
    uint64_t busPass = ~uint64_t{0};  // its bus's pass it was last stepped by
    bool everRead = false;            // a true reading since it is watched
    uint32_t lastReadingMs = 0;
    AlertState told = AlertState::Normal;  // what the last notice said
    bool everTold = false;
    uint32_t toldAtMs = 0;
    bool toldStillOut = false;             // the critical reminder of this alert went out
    const SensorRecord* record = nullptr;  // in the snapshot being handled
  };

  void Track(const SensorList& sensors, uint32_t now);
  std::vector<Tracked*> Changes(uint32_t now);
  void Told(Tracked& tracked, uint32_t now);
  AlertNotice SensorNotice(const Tracked& tracked, uint32_t now) const;
  AlertNotice SummaryNotice(const std::vector<Tracked*>& changes) const;
  std::string LimitsText(const SensorRecord& record) const;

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

// Which notice on the desktop tells of which sensor, by the number the desktop gave it. A
// new notice takes the place of one that tells only of sensors it names, a summary that of
// the last summary; the others of that kind are closed. A notice that also tells of other
// sensors stays for them, and is closed once every episode it tells of has a later notice
// (its recovery, as a rule): nothing on the desktop is left telling of an episode that is
// over.
class NoticeSlots {
 public:
  struct Plan {
    uint32_t replaces = 0;  // 0: a notice of its own
    std::vector<uint32_t> closes;
  };
  // The closes are taken as done.
  Plan PlanFor(const AlertNotice& notice);
  // The desktop shows the notice under `id`; the notices that tell of no open episode now,
  // to be closed (and taken as closed).
  std::vector<uint32_t> Shown(const AlertNotice& notice, uint32_t id);
  // Every notice on show, all taken as closed.
  std::vector<uint32_t> TakeAll();

 private:
  struct OnShow {
    std::vector<RomCode> inEpisode;
    bool isSummary = false;
  };
  void Forget(uint32_t id);
  // Nobody's latest notice tells of the sensors named: the only ones it tells of.
  bool TellsOnlyOf(uint32_t id, const std::vector<RomCode>& sensors) const;

  std::map<RomCode, uint32_t> latest_;  // each sensor's latest notice
  std::map<uint32_t, OnShow> shown_;
  uint32_t lastSummary_ = 0;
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
