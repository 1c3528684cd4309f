#pragma once
// "/history.json?rom=<ROM>&from=<Unix seconds>&to=<Unix seconds>&points=<n>": one sensor's
// readings over a span, reduced to at most n steps of equal length, each with the minimum,
// maximum and mean of the readings in it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view HistoryJsonPath = "history.json";
// The most points one answer has, whatever is asked: a year in steps of under two hours.
inline constexpr int64_t HistoryMaxPoints = 5000;

struct HistoryQuery {
  std::string rom;  // as sent; the caller checks it names a sensor
  int64_t fromS = 0;
  int64_t toS = 0;
  int64_t points = 0;
};

// Every parameter once; from before to; points from 1 up (HistoryMaxPoints at most is
// given); unknown parameters are ignored. Nothing when that does not hold.
std::optional<HistoryQuery> ParseHistoryQuery(std::string_view query);

// The length of a step: the span in at most points steps, at least `unit` seconds and a
// whole number of them.
int64_t HistoryStepSeconds(const HistoryQuery& query, int64_t unit);

// One step's readings; a NaN mean is a gap (the readings stop within or before it).
struct HistoryStep {
  int64_t timeMs = 0;
  double min = 0;
  double max = 0;
  double mean = 0;
  double weight = 1;  // how many readings it stands for, when steps are merged
};

// The document: the points in time order, one per step that holds readings, each at its
// step's middle, and a point of nulls in an empty step where the line breaks (the readings
// stop for more than two steps, or a gap lies between), so never more than the steps.
std::string HistoryJson(const HistoryQuery& query, int64_t stepS,
                        const std::vector<HistoryStep>& steps);
