#include "monitor/calibration.h"

#include <algorithm>
#include <cstdlib>

#include "monitor/limits.h"

namespace {

constexpr const char* PointArrow = " -> ";

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::optional<ReferencePoint> ParsePoint(std::string_view text) {
  const size_t arrow = text.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  int32_t read = 0;
  int32_t wanted = 0;
  if (!ParseTenths(Trimmed(text.substr(0, arrow)), read) ||
      !ParseTenths(Trimmed(text.substr(arrow + 2)), wanted))
    return std::nullopt;
  if (read < OwnLimitLowest || read > OwnLimitHighest ||
      wanted < OwnLimitLowest - MaxCorrectionTenths ||
      wanted > OwnLimitHighest + MaxCorrectionTenths)
    return std::nullopt;
  return ReferencePoint{static_cast<int16_t>(read), static_cast<int16_t>(wanted)};
}

std::string PointText(const ReferencePoint& point, const char* arrow) {
  return TenthsText(point.readTenths) + arrow + TenthsText(point.trueTenths);
}

}  // namespace

float Calibration::Apply(float celsius) const {
  if (!twoPoint) return static_cast<float>(celsius + offsetTenths / 10.0);
  const double slope = static_cast<double>(high.trueTenths - low.trueTenths) /
                       static_cast<double>(high.readTenths - low.readTenths);
  return static_cast<float>((low.trueTenths + (celsius * 10.0 - low.readTenths) * slope) / 10.0);
}

bool ValidCalibration(const Calibration& calibration) {
  if (!calibration.twoPoint)
    return calibration.offsetTenths != 0 &&
           std::abs(calibration.offsetTenths) <= MaxCorrectionTenths;
  const ReferencePoint& low = calibration.low;
  const ReferencePoint& high = calibration.high;
  if (high.readTenths - low.readTenths < MinPointSpanTenths) return false;
  if (low.readTenths < OwnLimitLowest || high.readTenths > OwnLimitHighest) return false;
  // The correction is linear in the reading: its largest size is at an end of the range.
  for (const int32_t end : {OwnLimitLowest, OwnLimitHighest}) {
    const double correction = calibration.Apply(end / 10.0f) * 10.0 - end;
    if (std::abs(correction) > MaxCorrectionTenths + 0.001) return false;
  }
  return true;
}

Calibration TwoPointCalibration(ReferencePoint a, ReferencePoint b) {
  if (b.readTenths < a.readTenths) std::swap(a, b);
  return {.twoPoint = true, .low = a, .high = b};
}

std::string OffsetText(int16_t offsetTenths) {
  return (offsetTenths > 0 ? "+" : "") + TenthsText(offsetTenths);
}

std::string PointsText(const Calibration& calibration) {
  return PointText(calibration.low, PointArrow) + ", " + PointText(calibration.high, PointArrow);
}

std::optional<Calibration> ParseOffset(std::string_view text) {
  int32_t tenths = 0;
  if (!ParseTenths(Trimmed(text), tenths) || std::abs(tenths) > MaxCorrectionTenths)
    return std::nullopt;
  const Calibration calibration{.offsetTenths = static_cast<int16_t>(tenths)};
  if (!ValidCalibration(calibration)) return std::nullopt;
  return calibration;
}

std::optional<Calibration> ParsePoints(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<ReferencePoint> a = ParsePoint(text.substr(0, comma));
  const std::optional<ReferencePoint> b = ParsePoint(text.substr(comma + 1));
  if (!a || !b) return std::nullopt;
  const Calibration calibration = TwoPointCalibration(*a, *b);
  if (!ValidCalibration(calibration)) return std::nullopt;
  return calibration;
}

std::string CalibrationWords(const Calibration& calibration) {
  if (!calibration.twoPoint) return "смещение " + OffsetText(calibration.offsetTenths) + " °C";
  return "по двум точкам: " + PointText(calibration.low, " → ") + ", " +
         PointText(calibration.high, " → ") + " °C";
}
