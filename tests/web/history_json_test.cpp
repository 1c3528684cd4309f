// The history document's query and its reduction to the steps asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "web/history_json.h"

namespace {

struct QueryCase {
  const char* query;
  bool valid;
  int64_t points = 0;  // as taken
};

TEST(HistoryQueryTest, TakesEachParameterOnceAndRefusesTheRest) {
  const QueryCase cases[] = {
      {"rom=28-000005C4B3A2-2F&from=100&to=200&points=10", true, 10},
      {"points=10&to=200&from=100&rom=28-000005C4B3A2-2F", true, 10},
      {"rom=28%2D000005C4B3A2%2D2F&from=100&to=200&points=10&x=1", true, 10},
      {"rom=a&from=-100&to=200&points=999999", true, HistoryMaxPoints},
      {"rom=a&from=100&to=200", false},
      {"rom=a&from=200&to=200&points=1", false},
      {"rom=a&from=300&to=200&points=1", false},
      {"rom=a&from=100&to=200&points=0", false},
      {"rom=a&from=100&to=200&points=-5", false},
      {"rom=a&from=1e3&to=2000&points=5", false},
      {"rom=a&from=100&to=200&points=5&from=150", false},
      {"rom=a&rom=b&from=100&to=200&points=5", false},
      {"rom=%zz&from=100&to=200&points=5", false},
      {"rom=a&from=100&to=99999999999999999999&points=5", false},
      {"", false},
  };
  for (const QueryCase& c : cases) {
    const std::optional<HistoryQuery> parsed = ParseHistoryQuery(c.query);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.query;
    if (parsed && c.valid) {
      EXPECT_EQ(parsed->points, c.points) << c.query;
    }
  }
  EXPECT_EQ(ParseHistoryQuery("rom=28%2D0&from=1&to=2&points=1")->rom, "28-0");
}

TEST(HistoryQueryTest, StepsAreWholeUnitsAndNeverMoreThanAsked) {
  const HistoryQuery month{"r", 0, 30 * 86400, 500};
  EXPECT_EQ(HistoryStepSeconds(month, 60), 5220);  // 5184 s rounded up to whole minutes
  EXPECT_EQ(HistoryStepSeconds(month, 1), 5184);
  EXPECT_EQ(HistoryStepSeconds({"r", 0, 100, 1000}, 1), 1);
  EXPECT_EQ(HistoryStepSeconds({"r", 0, 3600, 7}, 1), 515);
}

// The points of a document as (t, min, max, mean), NaN for null.
std::vector<std::array<double, 4>> PointsOf(const std::string& json) {
  std::vector<std::array<double, 4>> points;
  const std::regex point(R"(\{"t":(-?[0-9.]+),"min":([^,]+),"max":([^,]+),"mean":([^}]+)\})");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), point);
       it != std::sregex_iterator(); ++it) {
    std::array<double, 4> values;
    for (int i = 0; i < 4; ++i) {
      const std::string text = (*it)[i + 1];
      values[i] = text == "null" ? NAN : std::stod(text);
    }
    points.push_back(values);
  }
  return points;
}

// Ten steps of 10 s from 1000 s. Each reading is its own point, as memory gives them.
TEST(HistoryJsonTest, EachStepHoldsTheMinimumMaximumAndMeanOfItsReadings) {
  const HistoryQuery query{"28-000005C4B3A2-2F", 1000, 1100, 10};
  const std::vector<HistoryStep> steps = {
      {999'000, 5, 5, 5},  // before the span
      {1'001'000, 20, 20, 20},      {1'004'000, 21, 21, 21}, {1'009'999, 23, 23, 23},  // step 0
      {1'010'000, 19.5, 22, 20.25},                                                    // step 1
      {1'030'000, 18, 18, 18},  // step 3: one empty step before it, no break
      {1'060'000, 17, 17, 17},  // step 6: two empty steps before it, a break in step 4
      {1'070'000, 0, 0, NAN},   // a gap mark in step 7
      {1'085'000, 16, 16, 16},  // step 8: a break in step 7, after the gap
      {1'100'000, 99, 99, 99},  // at the end: outside
  };
  const std::string json = HistoryJson(query, 10, steps);
  EXPECT_EQ(json.rfind("{\"rom\":\"28-000005C4B3A2-2F\",\"step\":10,\"points\":[", 0), 0u) << json;
  const auto points = PointsOf(json);
  ASSERT_EQ(points.size(), 7u) << json;
  const std::array<double, 4> expected[] = {
      {1005, 20, 23, 21.333}, {1015, 19.5, 22, 20.25}, {1035, 18, 18, 18}, {1045, NAN, NAN, NAN},
      {1065, 17, 17, 17},     {1075, NAN, NAN, NAN},   {1085, 16, 16, 16}};
  for (size_t i = 0; i < points.size(); ++i) {
    for (int v = 0; v < 4; ++v) {
      if (std::isnan(expected[i][v])) {
        EXPECT_TRUE(std::isnan(points[i][v])) << i << "," << v << " " << json;
      } else {
        EXPECT_DOUBLE_EQ(points[i][v], expected[i][v]) << i << "," << v << " " << json;
      }
    }
  }
}

// However many readings and gaps come, the answer has at most one point per step.
TEST(HistoryJsonTest, NeverMorePointsThanSteps) {
  const HistoryQuery query{"r", 0, 86400, 37};
  const int64_t step = HistoryStepSeconds(query, 1);
  std::vector<HistoryStep> steps;
  for (int64_t t = 0; t < 86400'000; t += 7'000) {
    const bool gap = (t / 7'000) % 5 == 0 || (t > 20'000'000 && t < 40'000'000);
    steps.push_back({t, 1, 2, gap ? NAN : 1.5});
  }
  const auto points = PointsOf(HistoryJson(query, step, steps));
  EXPECT_LE(points.size(), 37u);
  EXPECT_GT(points.size(), 20u);
  for (size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i][0], points[i - 1][0]);
}

}  // namespace
