#pragma once
// When the searches made between measurement passes are due, and whether the bus can afford
// one more step of them. Bookkeeping only, on the times it is given, so that the worker's
// clock, or a test's, drives it.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "monitor/monitor.h"

class SearchSchedule {
 public:
  enum class Due {
    Nothing,
    Walk,           // a search of the whole bus, one device per gap
    VerifyMissing,  // look for each sensor missing by its own code, one per gap
  };

  // The look for missing sensors is timed from startMs; the first search is due at once, so
  // that a sensor the settings do not list is found at start-up as well.
  explicit SearchSchedule(uint32_t startMs);

  // The first search at once, then the routine one every 30 s, so that a new sensor is
  // listed within a minute; a look for the missing sensors every 10 s while one is missing,
  // so that one plugged in again is read again at once. Nothing while the bus cannot afford
  // a step (Affordable).
  Due Next(uint32_t nowMs, bool sensorMissing) const;

  // What the routine searches may cost: each step spends what it took from a credit that
  // grows by a share of the time that passes, up to a few steps' worth; a step is affordable
  // while the credit is not below zero. So the routine searches take at most that share of
  // the bus's time (a step more at most), whatever a step costs on this bus: on a fast one
  // they take a step in every gap, on a slow and full one as few as that share allows.
  bool Affordable(uint32_t nowMs) const;
  void Spent(uint32_t startMs, uint32_t endMs);

  // A search of the whole bus ended at endMs so, with these devices: the next is timed from
  // its end, so that a long walk is not followed by another at once. It settles
  // the list when it was clean, or when it reached its end and found what the last search
  // that reached its end found. Returns whether it did: only then may it drop devices.
  bool SearchEnded(uint32_t endMs, const SearchOutcome& outcome,
                   const std::vector<BusDevice>& found);
  // A look for the missing sensors began at startMs.
  void LookedForMissing(uint32_t startMs) { lastLookMs_ = startMs; }

  bool settled() const { return settled_; }

 private:
  double CreditAt(uint32_t nowMs) const;

  uint32_t lastSearchMs_;
  uint32_t lastLookMs_;
  double creditMs_;  // as of creditAtMs_
  uint32_t creditAtMs_;
  bool settled_ = true;
  bool searched_ = false;
  std::optional<std::set<RomCode>> lastReachedEnd_;
};
