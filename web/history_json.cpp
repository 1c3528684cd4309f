#include "web/history_json.h"

#include <charconv>
#include <cmath>

#include "web/http_request.h"
#include "web/json.h"

namespace {

std::optional<int64_t> WholeNumber(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A step's values: min and max as measured, the mean to a thousandth of a degree.
void AppendStep(std::string& out, int64_t timeS, const HistoryStep* step) {
  out += "{\"t\":";
  AppendInteger(out, timeS);
  if (step == nullptr) {
    out += ",\"min\":null,\"max\":null,\"mean\":null}";
    return;
  }
  out += ",\"min\":";
  AppendNumber(out, step->min);
  out += ",\"max\":";
  AppendNumber(out, step->max);
  out += ",\"mean\":";
  AppendNumber(out, std::round(step->mean * 1000) / 1000);
  out += '}';
}

}  // namespace

std::optional<HistoryQuery> ParseHistoryQuery(std::string_view query) {
  HistoryQuery parsed;
  std::optional<std::string> rom;
  std::optional<int64_t> from, to, points;
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, equals);
    const std::optional<std::string> value = PercentDecoded(pair.substr(equals + 1));
    if (!value) return std::nullopt;
    if (key == "rom") {
      if (rom) return std::nullopt;
      rom = *value;
      continue;
    }
    std::optional<int64_t>* number = key == "from"     ? &from
                                     : key == "to"     ? &to
                                     : key == "points" ? &points
                                                       : nullptr;
    if (number == nullptr) continue;
    if (number->has_value()) return std::nullopt;
    *number = WholeNumber(*value);
    if (!number->has_value()) return std::nullopt;
  }
  // Times in seconds that milliseconds can still hold with room for any sum of them.
  constexpr int64_t Limit = int64_t{1} << 40;
  if (!rom || !from || !to || !points || *from >= *to || *points < 1 || *from < -Limit ||
      *to > Limit)
    return std::nullopt;
  parsed.rom = *rom;
  parsed.fromS = *from;
  parsed.toS = *to;
  parsed.points = std::min(*points, HistoryMaxPoints);
  return parsed;
}

int64_t HistoryStepSeconds(const HistoryQuery& query, int64_t unit) {
  const int64_t span = query.toS - query.fromS;
  const int64_t step = (span + query.points - 1) / query.points;
  return std::max<int64_t>(1, (step + unit - 1) / unit) * unit;
}

std::string HistoryJson(const HistoryQuery& query, int64_t stepS,
                        const std::vector<HistoryStep>& steps) {
  const int64_t stepMs = stepS * 1000, fromMs = query.fromS * 1000;
  const int64_t count = (query.toS - query.fromS + stepS - 1) / stepS;
  std::string out = "{\"rom\":";
  AppendJsonString(out, query.rom);
  out += ",\"step\":";
  AppendInteger(out, stepS);
  out += ",\"points\":[";
  // Points of one step are merged as they come, their means by their weights; a gap mark
  // breaks the line after the step it falls in.
  std::optional<HistoryStep> open;
  double meanSum = 0, weights = 0;
  int64_t openIndex = -1, lastIndex = -1;
  bool gapBefore = false, gapAfter = false, first = true;
  const auto middleS = [&](int64_t index) { return query.fromS + index * stepS + stepS / 2; };
  const auto close = [&] {
    if (!open) return;
    if (!first) out += ',';
    // An empty step between two with readings holds the break of the line.
    const int64_t apart = openIndex - lastIndex;
    if (lastIndex >= 0 && ((gapBefore && apart >= 2) || apart > 2)) {
      AppendStep(out, middleS(lastIndex + 1), nullptr);
      out += ',';
    }
    open->mean = meanSum / weights;
    AppendStep(out, middleS(openIndex), &*open);
    first = false;
    lastIndex = openIndex;
    gapBefore = gapAfter;
    gapAfter = false;
    open.reset();
  };
  for (const HistoryStep& step : steps) {
    if (step.timeMs < fromMs) continue;
    const int64_t index = (step.timeMs - fromMs) / stepMs;
    if (index >= count) break;
    if (std::isnan(step.mean)) {
      (open ? gapAfter : gapBefore) = true;
      continue;
    }
    if (open && index != openIndex) close();
    if (!open) {
      open = step;
      openIndex = index;
      meanSum = step.mean * step.weight;
      weights = step.weight;
      continue;
    }
    open->min = std::min(open->min, step.min);
    open->max = std::max(open->max, step.max);
    meanSum += step.mean * step.weight;
    weights += step.weight;
  }
  close();
  out += "]}\n";
  return out;
}
