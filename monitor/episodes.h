#pragma once
// The episodes of the bus and its sensors as they happen, pass by pass, for a record an
// operator reads (the service's journal): a sensor out of its limits and back, failed (with
// the cause) and back, found and gone, the bus down and back. Nothing is confirmed over
// several passes and nothing is spaced out, unlike the desktop notices: every change is an
// episode. A sensor (or the bus) that changes more than UnsteadyFrom times within
// UnsteadyWindowMs is summarised once a window instead, each change counted, until it has
// kept its state for a whole window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitor/registry.h"
#include "monitor/snapshot_listener.h"

class Clock;

inline constexpr int UnsteadyFrom = 4;
inline constexpr uint32_t UnsteadyWindowMs = 60000;

enum class EpisodeKind : uint8_t {
  OutOfLimits,   // a true reading outside the sensor's limits
  BackInLimits,  // a true reading within them again
  Failed,        // no true reading: cause says why
  Recovered,     // a true reading again
  Appeared,      // on the bus: found by a search, or listed and read
  Left,          // no longer on the bus
  BusDown,       // the passes fail before the reads: busError says why
  BusBack,       // a pass read the sensors again
  Unsteady,      // changes in the window, summarised; state says what holds now
};

// What an episode line says. Every value it names is a true reading of that pass.
struct EpisodeFact {
  EpisodeKind kind = EpisodeKind::Failed;
  RomCode rom{};  // none for the bus
  std::string name;
  std::string cause;                         // Failed, Left, Unsteady: the status now
  std::optional<float> celsius;              // the pass's true reading, if any
  std::string limits;                        // "от 2 до 8 °C" where the sensor is judged
  MasterError busError = MasterError::None;  // BusDown
  int32_t changes = 0;                       // Unsteady: changes in the window
  // Unsteady: what holds now (OutOfLimits, BackInLimits for within, Failed, Left, BusDown,
  // BusBack), told as that episode would tell it.
  EpisodeKind now = EpisodeKind::Failed;
  int32_t sensors = 0;  // BusBack: sensors on the bus
  int32_t bus = 0;      // BusDown, BusBack, the bus's Unsteady: its number from 1 where
                        // there are several buses, else 0
};

// Warning (a failure, a limit crossed, a sensor gone, an unsteady one) or notice (a
// recovery, a sensor found).
bool EpisodeIsWarning(EpisodeKind kind);

class EpisodeSink {
 public:
  virtual ~EpisodeSink() = default;
  virtual void OnEpisode(const EpisodeFact& episode) = 0;
};

class EpisodeJournal : public SnapshotListener {
 public:
  // The limits named are read from settings; the clock times the unsteady windows.
  EpisodeJournal(const Settings& settings, Clock& clock) : settings_(settings), clock_(clock) {}
  // Each sink must outlive this object.
  void AddSink(EpisodeSink& sink) { sinks_.push_back(&sink); }
  // One bus: its figures are the sum.
  void OnSnapshotMerged(const SensorList& sensors, const BusStats& stats) override;
  // Each bus goes down and comes back on its own; a down bus's sensors keep what they were.
  void OnBusesMerged(const SensorList& sensors, const BusStats& sum,
                     const EachBusStats& each) override;

 private:
  enum class Seen : uint8_t { Missing, Pending, Within, Outside, Failed };
  // The changes of one sensor or of the bus within the window, and what was held back.
  struct Steadiness {
    std::vector<uint32_t> changesMs;
    bool unsteady = false;
    int32_t held = 0;  // changes since the last summary
    uint32_t summaryDueMs = 0;
    // Whether a change at now is told on its own line.
    bool Tell(uint32_t now);
    // Due: a summary of the window (true, with held changes) or the end of it.
    enum class Due { Nothing, Summary, Steady };
    Due Check(uint32_t now);
  };
  struct Tracked {
    RomCode rom{};
    Seen seen = Seen::Missing;
    std::string cause;
    Steadiness steadiness;
  };

  // One bus's passes, its state and its own unsteady window.
  struct TrackedBus {
    uint8_t number = 0;
    PassWatch passes;
    uint64_t measuredPasses = 0;
    bool down = false;
    MasterError error = MasterError::None;
    Steadiness steadiness;
  };

  TrackedBus& BusNumbered(uint8_t number);
  bool BusDown(uint8_t number) const;
  void TrackBus(TrackedBus& bus, const BusStats& stats, const SensorList& sensors, bool several,
                uint32_t now);
  void TrackSensor(Tracked& tracked, const SensorRecord& record, uint32_t now);
  void Changed(Tracked& tracked, const SensorRecord& record, Seen before, uint32_t now);
  void TellState(const Tracked& tracked, const SensorRecord& record, Seen before);
  void CheckUnsteady(Tracked& tracked, const SensorRecord& record, uint32_t now);
  EpisodeFact SensorEpisode(EpisodeKind kind, const SensorRecord& record,
                            const std::string& cause) const;
  void Tell(const EpisodeFact& episode);

  const Settings& settings_;
  Clock& clock_;
  std::vector<EpisodeSink*> sinks_;
  std::vector<Tracked> tracked_;  // by RomCode, in the order first seen
  std::vector<TrackedBus> buses_;
};
