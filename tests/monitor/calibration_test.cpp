// What a calibration makes of a reading, and which calibrations hold.
#include "monitor/calibration.h"

#include <gtest/gtest.h>

namespace {

TEST(Calibration, MovesTheReadingByItsOffsetOrAlongItsLine) {
  const Calibration ice{.offsetTenths = 5};
  // The pairs are in tenths of a degree, the reading first and then the true value. For 49.9 this
  // line gives (49.9 - 0.2) * 100 / 99.4 = 50.0.
  const Calibration boiling = TwoPointCalibration({2, 0}, {996, 1000});    // 0.2 -> 0, 99.6 -> 100
  const Calibration steeper = TwoPointCalibration({0, 10}, {1000, 1010});  // a plain +1.0
  const struct {
    const Calibration& calibration;
    float reading;
    float calibrated;
  } cases[] = {
      {ice, 20.0f, 20.5f},           {ice, -55.0f, -54.5f},   {boiling, 0.2f, 0.0f},
      {boiling, 99.6f, 100.0f},      {boiling, 49.9f, 50.0f},  // the line's middle
      {boiling, -20.0f, -20.32193f},                           // beyond the points: the same line
      {steeper, 25.0625f, 26.0625f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reading);
    // Readings such as 0.2 and 99.6 have no exact float form, so the results are compared within a
    // ten-thousandth of a degree, not for equality.
    EXPECT_NEAR(c.calibration.Apply(c.reading), c.calibrated, 1e-4);
  }
}

// The offset's limit itself still holds: 100 tenths pass and 101 do not. A line is judged beyond
// its points too: 0 -> 0 with 100 -> 110 shifts by ten degrees at its upper point, but by 125 *
// 0.1 = 12.5 at 125 °C, and fails.
TEST(Calibration, HoldsOnlyWithinItsBounds) {
  const struct {
    Calibration calibration;
    bool valid;
  } cases[] = {
      {{.offsetTenths = 100}, true},
      {{.offsetTenths = -100}, true},
      {{.offsetTenths = 101}, false},
      {{.offsetTenths = 0}, false},                              // no calibration at all
      {TwoPointCalibration({0, 0}, {10, 10}), true},             // 1 °C apart
      {TwoPointCalibration({0, 0}, {9, 9}), false},              // closer
      {TwoPointCalibration({0, 0}, {1000, 1050}), true},         // +6.25 °C at 125 °C
      {TwoPointCalibration({0, 0}, {1000, 1100}), false},        // +12.5 °C at 125 °C
      {TwoPointCalibration({-550, -450}, {1250, 1350}), true},   // +10 over the whole range
      {TwoPointCalibration({-560, -550}, {1000, 1000}), false},  // a reading past the range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CalibrationWords(c.calibration));
    EXPECT_EQ(ValidCalibration(c.calibration), c.valid);
  }
}

TEST(Calibration, TheFilesFormsReadBackAsWritten) {
  const Calibration offset{.offsetTenths = -3};
  EXPECT_EQ(OffsetText(offset.offsetTenths), "-0.3");
  EXPECT_EQ(OffsetText(15), "+1.5");
  EXPECT_EQ(ParseOffset("-0.3"), offset);
  EXPECT_EQ(ParseOffset(" +1.5 "), (Calibration{.offsetTenths = 15}));
  // The higher point goes in first, yet the text below starts with the lower one and still parses
  // back to an equal calibration, so the order of the arguments does not matter.
  const Calibration points = TwoPointCalibration({996, 1000}, {-5, 3});
  EXPECT_EQ(PointsText(points), "-0.5 -> 0.3, 99.6 -> 100.0");
  EXPECT_EQ(ParsePoints(PointsText(points)), points);
  EXPECT_EQ(CalibrationWords(points), "по двум точкам: -0.5 → 0.3, 99.6 → 100.0 °C");
  EXPECT_EQ(CalibrationWords(offset), "смещение -0.3 °C");
  // Both parsers must refuse every string here. A single pair does not make a line, and neither a
  // semicolon between the pairs nor a missing arrow is accepted.
  for (const char* bad : {"", "1e1", "--1", "0.2 -> 0.0", "0.2 -> 0.0; 99.6 -> 100.0",
                          "0.2 0.0, 99.6 100.0", "0.2 -> , 99.6 -> 100.0"}) {
    EXPECT_FALSE(ParsePoints(bad)) << bad;
    EXPECT_FALSE(ParseOffset(bad)) << bad;
  }
}

}  // namespace
