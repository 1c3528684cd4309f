// "/history.json" over a real history store seeded with a month of minutes and the
// in-memory history of the last minutes: steps from both, gaps, one store question for many
// sensors, and what is answered without the store.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <regex>

#include "engine/history_document.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int64_t Minute = HistoryStore::MinuteMs;
constexpr int64_t Day = HistoryStore::DayMs;
constexpr int64_t Now = 1'780'000'000'000;  // a whole minute, in 2026
const RomCode Kitchen = {0x28, 1, 0, 0, 0, 0, 0, 0x3A};
const RomCode Street = {0x28, 2, 0, 0, 0, 0, 0, 0x5B};
constexpr const char* KitchenText = "28-000000000001-3A";
constexpr const char* StreetText = "28-000000000002-5B";

// day °C give or take one, in the kitchen; minus that in the street. Day 10 before now is
// missing.
ReadingTally DayTally(int64_t day, int sign) {
  ReadingTally tally;
  for (int32_t d : {-16, 0, 16}) tally.Add(sign * static_cast<int32_t>(day) * 16 + d);
  return tally;
}

class HistoryDocumentTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int64_t day = 30; day >= 1; --day) {
      if (day == 10) continue;
      std::vector<StoredRow> rows;
      for (int64_t m = Now - day * Day; m < Now - (day - 1) * Day - 5 * Minute; m += Minute) {
        rows.push_back({Kitchen, m, DayTally(day, 1)});
        rows.push_back({Street, m, DayTally(day, -1)});
      }
      store_.SubmitMinute(std::move(rows));
      ASSERT_TRUE(store_.WaitIdle(20000));
    }
    ASSERT_EQ(store_.WriteFailures(), 0u);
    // The last minutes, not in the store yet.
    for (int64_t t = Now - 3 * Minute; t < Now; t += 10'000) history_.AddReading(Kitchen, t, 42.0f);
  }

  // The store answers on its own thread; the test takes the answer on its own.
  bool Ask(int64_t fromMs, int64_t toMs, int64_t binMs,
           std::function<void(std::vector<StoredSeries>)> done) {
    ++questions_;
    auto answer = std::make_shared<std::promise<std::vector<StoredSeries>>>();
    answers_.push_back({answer->get_future(), std::move(done)});
    return store_.QuerySeries(fromMs, toMs, binMs,
                              [answer](std::vector<StoredSeries> s) { answer->set_value(s); });
  }
  void DeliverAnswers() {
    for (auto& [future, done] : answers_) {
      ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      done(future.get());
    }
    answers_.clear();
  }

  testsupport::TempDir folder_;
  HistoryStore store_{{folder_.path() + "/h.db", {}, [] { return Now; }}};
  SensorHistory history_;
  int questions_ = 0;
  std::vector<std::pair<std::future<std::vector<StoredSeries>>,
                        std::function<void(std::vector<StoredSeries>)>>>
      answers_;
  HistoryDocument document_{
      history_,
      [this](int64_t f, int64_t t, int64_t b, std::function<void(std::vector<StoredSeries>)> d) {
        return Ask(f, t, b, std::move(d));
      },
      [] { return Now; }, [] { return 30'000; }};
};

struct Point {
  double t, min, max, mean;
};

std::vector<Point> PointsOf(const std::string& json) {
  std::vector<Point> points;
  const std::regex point(R"(\{"t":(-?[0-9.]+),"min":([^,]+),"max":([^,]+),"mean":([^}]+)\})");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), point);
       it != std::sregex_iterator(); ++it) {
    const auto value = [&](int i) {
      const std::string text = (*it)[i];
      return text == "null" ? NAN : std::stod(text);
    };
    points.push_back({value(1), value(2), value(3), value(4)});
  }
  return points;
}

std::string Query(const char* rom, int64_t fromMs, int64_t toMs, int points) {
  return std::string("rom=") + rom + "&from=" + std::to_string(fromMs / 1000) +
         "&to=" + std::to_string(toMs / 1000) + "&points=" + std::to_string(points);
}

TEST_F(HistoryDocumentTest, AMonthComesFromTheStoreOnceForEverySensorWithTheLastMinutesFromMemory) {
  std::vector<HttpReply> replies(3);
  int given = 0;
  const std::string month = Query(KitchenText, Now - 30 * Day, Now, 500);
  for (const auto& [rom, at] : {std::pair{KitchenText, 0}, {StreetText, 1}}) {
    document_.Answer({Query(rom, Now - 30 * Day, Now, 500)}, [&, at = at](HttpReply reply) {
      replies[at] = std::move(reply);
      ++given;
    });
  }
  EXPECT_EQ(given, 0);  // the store has not answered yet
  DeliverAnswers();
  ASSERT_EQ(given, 2);
  // Asked again within a few seconds: from the answer kept.
  document_.Answer({month}, [&](HttpReply reply) {
    replies[2] = std::move(reply);
    ++given;
  });
  EXPECT_EQ(given, 3);
  EXPECT_EQ(questions_, 1);
  EXPECT_EQ(replies[2].body, replies[0].body);

  for (int sensor = 0; sensor < 2; ++sensor) {
    const HttpReply& reply = replies[sensor];
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.type, "application/json");
    EXPECT_NE(reply.body.find("\"step\":5220,"), std::string::npos) << reply.body.substr(0, 80);
    const std::vector<Point> points = PointsOf(reply.body);
    EXPECT_LE(points.size(), 500u);
    EXPECT_GT(points.size(), 450u);
    const int sign = sensor == 0 ? 1 : -1;
    int breaks = 0;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const Point& point = points[i];
      if (std::isnan(point.mean)) {
        ++breaks;
        // The missing day.
        EXPECT_GE(point.t * 1000, Now - 10 * Day);
        EXPECT_LT(point.t * 1000, Now - 9 * Day);
        continue;
      }
      // Each step lies within one day, or holds the end of one and the start of the next.
      const double day = std::ceil((Now - point.t * 1000) / Day);
      EXPECT_NEAR(point.mean, sign * day, 1.0) << point.t;
      EXPECT_LE(point.max - point.min, 3.0) << point.t;
      EXPECT_GE(point.max - point.min, 2.0) << point.t;
    }
    EXPECT_EQ(breaks, 1) << reply.body;
  }
  // The last step holds the store's last minutes of day 1 (0 to 2 degrees in the kitchen)
  // and the three minutes it has not written yet at 42 degrees, the mean weighted by the
  // readings of each.
  const Point kitchen = PointsOf(replies[0].body).back();
  EXPECT_EQ(kitchen.min, 0.0);
  EXPECT_EQ(kitchen.max, 42.0);
  EXPECT_GT(kitchen.mean, 1.0);
  EXPECT_LT(kitchen.mean, 10.0);
  const Point street = PointsOf(replies[1].body).back();
  EXPECT_EQ(street.min, -2.0);
  EXPECT_EQ(street.max, 0.0);
}

// Ten seconds into a minute, the readings of that minute are in the last step of a chart
// in steps of minutes, though the minute's middle lies after the end.
TEST_F(HistoryDocumentTest, TheMinuteInProgressIsInTheLastStep) {
  const int64_t minute = (Now / Minute + 1) * Minute;
  for (int64_t t = minute + 2'000; t < minute + 10'000; t += 2'000)
    history_.AddReading(Street, t, 5.0f);
  HttpReply reply;
  document_.Answer({Query(StreetText, minute + 10'000 - 6 * 3600'000, minute + 10'000, 100)},
                   [&](HttpReply given) { reply = std::move(given); });
  const std::vector<Point> points = PointsOf(reply.body);
  ASSERT_EQ(points.size(), 1u) << reply.body;
  EXPECT_EQ(points[0].mean, 5.0);
  EXPECT_LT(points[0].t * 1000, minute + 10'000);
}

// Started a few seconds ago, the log's first line already in the store: a week's chart
// ten seconds into that minute shows all that memory holds of it, before the end.
TEST_F(HistoryDocumentTest, AWeekTakesTheMinuteInProgressFromMemoryThoughTheStoreHasPartOfIt) {
  const RomCode porch = {0x28, 3, 0, 0, 0, 0, 0, 0x47};
  const int64_t minute = (Now / Minute + 1) * Minute;
  ReadingTally imported;
  imported.Add(7 * 16);
  store_.SubmitMinute({{porch, minute, imported}});
  ASSERT_TRUE(store_.WaitIdle(20000));
  history_.AddReading(porch, minute + 2'000, 7.0f);
  for (int64_t t = minute + 4'000; t < minute + 10'000; t += 2'000)
    history_.AddReading(porch, t, 5.0f);
  HttpReply reply;
  const int64_t toMs = minute + 10'000;
  document_.Answer({Query("28-000000000003-47", toMs - 7 * Day, toMs, 360)},
                   [&](HttpReply given) { reply = std::move(given); });
  DeliverAnswers();
  const std::vector<Point> points = PointsOf(reply.body);
  ASSERT_EQ(points.size(), 1u) << reply.body;
  EXPECT_EQ(points[0].mean, 5.5);
  EXPECT_EQ(points[0].min, 5.0);
  EXPECT_EQ(points[0].max, 7.0);
  EXPECT_LT(points[0].t * 1000, toMs);
}

TEST_F(HistoryDocumentTest, TheLastDayComesFromMemoryAtOnceAndABadQueryIsRefused) {
  HttpReply reply;
  document_.Answer({Query(KitchenText, Now - 3600'000, Now, 100)},
                   [&](HttpReply given) { reply = std::move(given); });
  EXPECT_EQ(questions_, 0);
  EXPECT_EQ(reply.status, "200 OK");
  const std::vector<Point> points = PointsOf(reply.body);
  ASSERT_EQ(points.size(), 5u) << reply.body;  // 3 minutes of readings in steps of 36 s
  for (const Point& point : points) EXPECT_EQ(point.mean, 42.0);
  for (const std::string& bad :
       {std::string("rom=nonsense&from=1&to=2&points=3"), Query(KitchenText, Now, Now - 1000, 5)}) {
    document_.Answer({bad}, [&](HttpReply given) { reply = std::move(given); });
    EXPECT_EQ(reply.status, "400 Bad Request") << bad;
  }
}

}  // namespace
