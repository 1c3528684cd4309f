// The history chart on the offscreen platform: the pixels of a sensor's line and of the limit
// lines stand where the readings and the limits put them; and the feed of the history.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QListWidget>
#include <QTest>
#include <cmath>
#include <numeric>

#include "monitor/monitor.h"
#include "ui/chart_window.h"
#include "monitor/history_feed.h"

namespace {

constexpr int64_t Second = 1000;
constexpr int64_t Minute = 60 * Second;
constexpr int64_t Hour = 60 * Minute;
constexpr int64_t Now = 1'790'000'000'000;

const RomCode Kitchen{0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};
const RomCode Street{0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

SensorRecord Named(const RomCode& rom, const char* name) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColName].text = name;
  return record;
}

class ChartTest : public testing::Test {
 protected:
  void SetUp() override {
    settings.interval = 1;
    settings.thermoControl = 1;
    settings.thermoMin = 10;
    settings.thermoMax = 30;
    // The kitchen: 15 °C until 35 minutes ago, no reading for 15 minutes, then 25 °C. The
    // street is far warmer: its line would move the scale if it were drawn.
    for (int64_t t = Now - Hour; t <= Now; t += 10 * Second) {
      if (t < Now - 35 * Minute) history.AddReading(Kitchen, t, 15);
      if (t >= Now - 20 * Minute) history.AddReading(Kitchen, t, 25);
      history.AddReading(Street, t, 60);
    }
  }

  ChartWindow* OpenExposed(std::optional<RomCode> only) {
    ChartWindow* window = charts.Open(only);
    window->SetSpanHours(1);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
  // The rows of the column x that hold colour, in the chart as drawn.
  static std::vector<int> RowsOf(const QImage& image, int x, const QColor& color) {
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
      if (image.pixelColor(x, y) == color) rows.push_back(y);
    }
    return rows;
  }
  static double Mean(const std::vector<int>& rows) {
    return std::accumulate(rows.begin(), rows.end(), 0.0) / rows.size();
  }
  // The rows of the plot on which most columns show the limit colour (the dashes).
  static std::vector<int> LimitRows(const QImage& image, const QRect& plot) {
    std::vector<int> rows;
    for (int y = plot.top(); y <= plot.bottom(); ++y) {
      int count = 0;
      for (int x = plot.left(); x <= plot.right(); ++x)
        count += image.pixelColor(x, y) == LimitColor() ? 1 : 0;
      if (count > plot.width() / 4) rows.push_back(y);
    }
    return rows;
  }

  SensorHistory history;
  SensorList sensors{Named(Kitchen, "Кухня"), Named(Street, "Улица")};
  Settings settings;
  ChartWindows charts{{history, sensors, settings, [] { return Now; }}};
};

TEST_F(ChartTest, TheSensorsLineAndTheLimitLinesStandWhereTheDataPutsThem) {
  ChartWindow* window = OpenExposed(Kitchen);
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("График — Кухня"));
  const QImage image = window->view()->grab().toImage();
  const QRect plot = window->view()->PlotArea();
  ASSERT_EQ(image.size(), window->view()->size());

  const std::vector<int> limits = LimitRows(image, plot);
  ASSERT_EQ(limits.size(), 2u) << "one dashed line for each limit";
  const double upper = limits[0], lower = limits[1];  // 30 °C above, 10 °C below
  const auto xAt = [&](int64_t t) {
    return plot.left() + static_cast<int>((t - (Now - Hour)) * plot.width() / Hour);
  };
  const struct {
    int64_t ago;
    double celsius;  // NaN: nothing drawn
  } columns[] = {{55 * Minute, 15},  {40 * Minute, 15}, {30 * Minute, NAN},
                 {25 * Minute, NAN}, {15 * Minute, 25}, {2 * Minute, 25}};
  for (const auto& column : columns) {
    const std::vector<int> rows = RowsOf(image, xAt(Now - column.ago), SensorColor(0));
    if (std::isnan(column.celsius)) {
      EXPECT_TRUE(rows.empty()) << column.ago / Minute << " minutes ago: a gap";
      continue;
    }
    ASSERT_FALSE(rows.empty()) << column.ago / Minute << " minutes ago";
    EXPECT_LE(rows.back() - rows.front(), 2) << "one horizontal line";
    const double expected = upper + (30 - column.celsius) / (30 - 10) * (lower - upper);
    EXPECT_NEAR(Mean(rows), expected, 1.5) << column.ago / Minute << " minutes ago";
  }
  for (int x = plot.left(); x <= plot.right(); ++x)
    ASSERT_TRUE(RowsOf(image, x, SensorColor(1)).empty()) << "the street is not on this chart";
  ASSERT_EQ(window->legend()->count(), 1);
  EXPECT_EQ(window->legend()->item(0)->text(), QString::fromUtf8("Кухня — 25.0 °C"));

  settings.thermoControl = 0;
  window->Refresh();
  EXPECT_TRUE(LimitRows(window->view()->grab().toImage(), plot).empty()) << "thermo control off";
}

TEST_F(ChartTest, TheChartOfAllSensorsHasALineAndALegendEntryForEach) {
  ChartWindow* all = OpenExposed(std::nullopt);
  EXPECT_EQ(charts.Open(std::nullopt), all) << "asked again: raised, not opened twice";
  EXPECT_NE(charts.Open(Kitchen), all);
  EXPECT_EQ(charts.open().size(), 2u);
  const QImage image = all->view()->grab().toImage();
  const int x = all->view()->PlotArea().left() + all->view()->PlotArea().width() * 9 / 10;
  EXPECT_FALSE(RowsOf(image, x, SensorColor(0)).empty());
  EXPECT_FALSE(RowsOf(image, x, SensorColor(1)).empty());
  ASSERT_EQ(all->legend()->count(), 2);
  EXPECT_EQ(all->legend()->item(1)->text(), QString::fromUtf8("Улица — 60.0 °C"));
  EXPECT_NE(SensorColor(0), SensorColor(1));

  all->close();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(charts.open().size(), 1u) << "a closed chart is gone";
}

TEST(SensorColor, AHundredSensorsGetAHundredColours) {
  std::vector<QRgb> colours;
  for (int i = 0; i < 100; ++i) colours.push_back(SensorColor(i).rgb());
  std::sort(colours.begin(), colours.end());
  EXPECT_EQ(std::unique(colours.begin(), colours.end()), colours.end());
}

// A pass adds each true reading, or a gap; a search alone adds nothing.
TEST(HistoryFeed, TakesThePassesTrueReadingsAndMarksTheOthersAsGaps) {
  SensorHistory history;
  int64_t now = Now;
  int changes = 0;
  HistoryFeed feed(
      history, [&] { ++changes; }, [&] { return now; });
  SensorList sensors{Named(Kitchen, "Кухня"), Named(Street, "Улица")};
  sensors[0].reading = {true, 21.5f, true};
  sensors[1].reading = {false, 99.0f, true};  // a rejected reading
  const struct {
    BusStats stats;
    bool valid;
    int changes;
  } events[] = {{{1, 0, 1, 900}, true, 1},   // a pass
                {{1, 0, 2, 900}, false, 1},  // a search: nothing read
                {{1, 1, 2, 0}, false, 2},    // a failed pass: a gap
                {{2, 1, 2, 900}, true, 3}};
  for (const auto& event : events) {
    sensors[0].reading.valid = event.valid;
    feed.OnSnapshotMerged(sensors, event.stats);
    now += Second;
    EXPECT_EQ(changes, event.changes);
  }
  EXPECT_EQ(history.SensorCount(), 1u) << "no true reading of the street";
  const auto points = history.Series(Kitchen, Now - Hour, now, 0, 10 * Second);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].mean, 21.5f);
  EXPECT_EQ(points[0].timeMs, Now);
  EXPECT_TRUE(std::isnan(points[1].mean));
  EXPECT_EQ(points[2].timeMs, Now + 3 * Second);
}

}  // namespace
