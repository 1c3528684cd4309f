#pragma once
// A sensor's calibration: an offset added to what it measures, or the straight line through
// two reference points (what it read, what it should have read). Every value the program
// shows, judges, logs, stores and publishes is the calibrated one; the sensor's own reading
// stays beside it (the tool tip, /sensors.json's "raw").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The most a calibration may move a reading anywhere in the sensor's range (-55..125 °C):
// cheap probes are a few degrees off, and a larger correction is taken for a typing error.
inline constexpr int32_t MaxCorrectionTenths = 100;
// The two reference points' readings lie at least this far apart, so that the line's slope
// is not a guess from noise.
inline constexpr int32_t MinPointSpanTenths = 10;

struct ReferencePoint {
  int16_t readTenths = 0;  // what the sensor showed
  int16_t trueTenths = 0;  // what it should have shown
  bool operator==(const ReferencePoint&) const = default;
};

struct Calibration {
  bool twoPoint = false;
  int16_t offsetTenths = 0;  // without twoPoint
  ReferencePoint low{};      // with twoPoint: the point of the lower reading
  ReferencePoint high{};
  bool operator==(const Calibration&) const = default;

  // The calibrated value of the sensor's own reading.
  float Apply(float celsius) const;
};

// An offset of at most MaxCorrectionTenths; two points within the sensor's range, their
// readings MinPointSpanTenths apart and the line's correction at most MaxCorrectionTenths
// over the whole range. An offset of 0 is no calibration (a sensor without one has none).
bool ValidCalibration(const Calibration& calibration);
// Two points given in either order, the lower reading first.
Calibration TwoPointCalibration(ReferencePoint a, ReferencePoint b);

// As the settings file writes it: "+0.5" for an offset, "0.2 -> 0.0, 99.6 -> 100.0" for two
// points (what the sensor read -> what it should have).
std::string OffsetText(int16_t offsetTenths);
std::string PointsText(const Calibration& calibration);
// The settings file's forms back; nullopt for anything else or an invalid calibration.
std::optional<Calibration> ParseOffset(std::string_view text);
std::optional<Calibration> ParsePoints(std::string_view text);
// In words for a tool tip: "смещение +0.5 °C", "по двум точкам: 0.2 → 0.0, 99.6 → 100.0 °C".
std::string CalibrationWords(const Calibration& calibration);
