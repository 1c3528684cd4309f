// The history chart on the offscreen platform, rendered to images: the pixels of the lines and
// of the limit lines stand where the readings and the limits put them; the readout, the
// legend's picks, zoom and pan, the span it opens on, the export; any value at all drawn
// safely; and the feed of the history.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <system_error>

#include "monitor/history_feed.h"
#include "monitor/monitor.h"
#include "store/history_store.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/work_dir.h"
#include "ui/chart_window.h"

void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace {

constexpr int64_t Second = 1000;
constexpr int64_t Minute = 60 * Second;
constexpr int64_t Hour = 60 * Minute;
constexpr int64_t Now = 1'790'000'000'000;  // 14:13:20 UTC

// Local time three hours ahead of UTC, for every label and time stamp of this test.
const bool MoscowTime = [] {
  setenv("TZ", "MSK-3", 1);
  tzset();
  return true;
}();

const RomCode Kitchen{0x28, 0xA2, 0xB3, 0xC4, 0x05, 0x00, 0x00, 0x2F};
const RomCode Street{0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
const RomCode Cellar{0x28, 0x11, 0x12, 0x13, 0x14, 0x15, 0x00, 0x99};

SensorRecord Named(const RomCode& rom, const char* name) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColName].text = name;
  return record;
}

QString Utf8(const char* text) {
  return QString::fromUtf8(text);
}

// The rows of the column x that hold colour, in the chart as drawn.
std::vector<int> RowsOf(const QImage& image, int x, const QColor& color) {
  std::vector<int> rows;
  for (int y = 0; y < image.height(); ++y) {
    if (image.pixel(x, y) == color.rgb()) rows.push_back(y);
  }
  return rows;
}

int PixelsOf(const QImage& image, const QRect& area, const QColor& color) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) count += image.pixel(x, y) == color.rgb();
  }
  return count;
}

double Mean(const std::vector<int>& rows) {
  return std::accumulate(rows.begin(), rows.end(), 0.0) / rows.size();
}

// The rows of the plot on which most columns show the limit colour (the dashes).
std::vector<int> LimitRows(const QImage& image, const QRect& plot) {
  std::vector<int> rows;
  for (int y = plot.top(); y <= plot.bottom(); ++y) {
    int count = 0;
    for (int x = plot.left(); x <= plot.right(); ++x)
      count += image.pixelColor(x, y) == LimitColor() ? 1 : 0;
    if (count > plot.width() / 4) rows.push_back(y);
  }
  return rows;
}

void SendMouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButtons buttons = {},
               Qt::KeyboardModifiers modifiers = {}) {
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, at, widget->mapToGlobal(at), button, buttons, modifiers);
  QApplication::sendEvent(widget, &event);
}

void SendWheel(QWidget* widget, QPoint at, int steps, Qt::KeyboardModifiers modifiers = {}) {
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                    modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

// A click as the window system gives it; a double click is a click, then a press that is a
// double click, then a release.
void Click(QWidget* widget, QPoint at) {
  SendMouse(widget, QEvent::MouseButtonPress, at, Qt::LeftButton);
  SendMouse(widget, QEvent::MouseButtonRelease, at);
}
void DoubleClick(QWidget* widget, QPoint at) {
  Click(widget, at);
  SendMouse(widget, QEvent::MouseButtonDblClick, at, Qt::LeftButton);
  SendMouse(widget, QEvent::MouseButtonRelease, at);
}

// y of the temperature celsius in view: the value axis is linear, two ticks give it.
int YOf(const ChartView* view, double celsius) {
  const std::vector<AxisTick> ticks = view->ValueTicks();
  const double v0 = ticks.front().label.toDouble(), v1 = ticks.back().label.toDouble();
  return static_cast<int>(
      std::lround(ticks.front().position +
                  (celsius - v0) / (v1 - v0) * (ticks.back().position - ticks.front().position)));
}

class ChartTest : public testing::Test {
 protected:
  void SetUp() override {
    settings.interval = 1;
    settings.thermoControl = 1;
    settings.thermoMin = 16;
    settings.thermoMax = 24;
    // The kitchen: 15 °C until 35 minutes ago, no reading for 15 minutes, then 25 °C. The
    // street is far warmer: its line would move the scale if it were drawn.
    for (int64_t t = Now - Hour; t <= Now; t += 10 * Second) {
      if (t < Now - 35 * Minute) history.AddReading(Kitchen, t, 15);
      if (t >= Now - 20 * Minute) history.AddReading(Kitchen, t, 25);
      history.AddReading(Street, t, 60);
    }
  }

  ChartWindow* OpenExposed(std::optional<RomCode> only, int hours = 1) {
    ChartWindow* window = charts.Open(only);
    window->SetSpanHours(hours);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
  static QImage Drawn(ChartWindow* window) { return window->view()->grab().toImage(); }
  // x of the time t in the chart of window.
  static int XAt(ChartWindow* window, int64_t t) {
    const ChartData& data = window->view()->data();
    const QRect plot = window->view()->PlotArea();
    return plot.left() +
           static_cast<int>((t - data.fromMs) * plot.width() / (data.toMs - data.fromMs));
  }
  // y of the temperature celsius: the value axis is linear, two ticks give it.
  static int YAt(ChartWindow* window, double celsius) { return YOf(window->view(), celsius); }
  static QPoint LegendRow(ChartWindow* window, int row) {
    return window->legend()->visualItemRect(window->legend()->item(row)).center();
  }
  static std::vector<QString> Legend(ChartWindow* window) {
    std::vector<QString> texts;
    for (int row = 0; row < window->legend()->count(); ++row)
      texts.push_back(window->legend()->item(row)->text());
    return texts;
  }

  SensorHistory history;
  SensorList sensors{Named(Kitchen, "Кухня"), Named(Street, "Улица")};
  Settings settings;
  int64_t clock = Now;
  ChartWindows charts{{history, sensors, settings, [this] { return clock; }}};
};

TEST_F(ChartTest, TheSensorsLineAndTheLimitLinesStandWhereTheDataPutsThem) {
  ChartWindow* window = OpenExposed(Kitchen);
  EXPECT_EQ(window->windowTitle(), Utf8("График — Кухня"));
  const QImage image = Drawn(window);
  const QRect plot = window->view()->PlotArea();
  ASSERT_EQ(image.size(), window->view()->size());

  const std::vector<int> limits = LimitRows(image, plot);
  ASSERT_EQ(limits.size(), 2u) << "one dashed line for each limit";
  const double upper = limits[0], lower = limits[1];  // 24 °C above, 16 °C below
  const struct {
    int64_t ago;
    double celsius;  // NaN: nothing drawn
  } columns[] = {{55 * Minute, 15},  {40 * Minute, 15}, {30 * Minute, NAN},
                 {25 * Minute, NAN}, {15 * Minute, 25}, {2 * Minute, 25}};
  for (const auto& column : columns) {
    const std::vector<int> rows = RowsOf(image, XAt(window, Now - column.ago), SensorColor(0));
    if (std::isnan(column.celsius)) {
      EXPECT_TRUE(rows.empty()) << column.ago / Minute << " minutes ago: a gap";
      continue;
    }
    ASSERT_FALSE(rows.empty()) << column.ago / Minute << " minutes ago";
    EXPECT_LE(rows.back() - rows.front(), 2) << "one horizontal line";
    const double expected = upper + (24 - column.celsius) / (24 - 16) * (lower - upper);
    EXPECT_NEAR(Mean(rows), expected, 1.5) << column.ago / Minute << " minutes ago";
  }
  EXPECT_EQ(PixelsOf(image, plot, SensorColor(1)), 0) << "the street is not on this chart";
  EXPECT_EQ(Legend(window), (std::vector<QString>{Utf8("Кухня\n25.0 °C  (15.0…25.0)"),
                                                  Utf8("Макс: 24 °C"), Utf8("Мин: 16 °C")}));

  settings.thermoControl = 0;
  window->Refresh();
  EXPECT_TRUE(LimitRows(Drawn(window), plot).empty()) << "thermo control off";
  EXPECT_EQ(window->legend()->count(), 1);
}

// A sensor's chart draws the limits it is judged by; the chart of all, thermo control's.
TEST_F(ChartTest, TheLimitLinesAreThoseTheSensorIsJudgedBy) {
  sensors[0].ownLimits = OwnLimits{125, 275};
  using Lines = std::optional<std::pair<double, double>>;
  ChartWindow* kitchen = charts.Open(Kitchen);
  EXPECT_EQ(kitchen->view()->data().limits, Lines({12.5, 27.5}));
  const std::vector<QString> legend = Legend(kitchen);
  EXPECT_EQ(std::vector<QString>(legend.end() - 2, legend.end()),
            (std::vector<QString>{Utf8("Макс: 27.5 °C"), Utf8("Мин: 12.5 °C")}));
  EXPECT_EQ(charts.Open(Street)->view()->data().limits, Lines({16, 24}));
  EXPECT_EQ(charts.Open(std::nullopt)->view()->data().limits, Lines({16, 24}));
  settings.thermoControl = 0;
  charts.RefreshAll();
  EXPECT_EQ(charts.Open(Kitchen)->view()->data().limits, std::nullopt);
}

// A sensor's own limit lines wherever it is drawn alone or picked out, also in the chart of
// all sensors, and in its own chart both on the value axis, however far its readings are.
TEST_F(ChartTest, OwnLimitLinesWhereTheSensorIsAloneOrPickedOutAndBothOnItsAxis) {
  sensors[1].ownLimits = OwnLimits{-100, 900};  // the street, at 60 °C, from -10 to 90
  ChartWindow* street = OpenExposed(Street);
  const std::vector<AxisTick> ticks = street->view()->ValueTicks();
  EXPECT_LE(ticks.front().label.toDouble(), -10);
  EXPECT_GE(ticks.back().label.toDouble(), 90);
  EXPECT_EQ(LimitRows(Drawn(street), street->view()->PlotArea()),
            (std::vector<int>{YAt(street, 90), YAt(street, -10)}));

  ChartWindow* all = OpenExposed(std::nullopt);
  const QRect plot = all->view()->PlotArea();
  EXPECT_EQ(LimitRows(Drawn(all), plot), (std::vector<int>{YAt(all, 24), YAt(all, 16)}))
      << "both shown: thermo control's";
  all->view()->SetHighlighted(1);
  const std::vector<int> picked = LimitRows(all->view()->grab().toImage(), plot);
  EXPECT_TRUE(std::find(picked.begin(), picked.end(), YAt(all, 24)) == picked.end())
      << "the street picked out: its own";
  all->view()->SetHighlighted(-1);
  all->ShowLineAlone(1);
  EXPECT_EQ(all->view()->data().ShownLimits(),
            (std::optional<std::pair<double, double>>{{-10, 90}}));
  const std::vector<QString> legend = Legend(all);
  EXPECT_EQ(legend.back(), Utf8("Мин: -10 °C"));
}

// With many sensors the legend can be searched by name; its limits stay; with few there is
// nothing to search.
TEST(ChartLegendFilter, ManySensorsAreFoundByName) {
  SensorHistory history;
  Settings settings;
  settings.interval = 10;
  settings.thermoControl = 1;
  settings.thermoMin = 0;
  settings.thermoMax = 30;
  SensorList sensors;
  for (uint8_t i = 1; i <= 30; ++i) {
    const RomCode rom{0x28, i, 0, 0, 0, 0, 0, 0};
    sensors.push_back(Named(rom, ("Д" + std::to_string(i)).c_str()));
    history.AddReading(rom, Now - 5 * Second, 20);
  }
  ChartWindows charts({history, sensors, settings, [] { return Now; }});
  ChartWindow* window = charts.Open(std::nullopt);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QLineEdit* filter = window->legendFilter();
  ASSERT_TRUE(filter->isVisible());
  const auto shownRows = [&] {
    std::vector<QString> names;
    for (int row = 0; row < window->legend()->count(); ++row) {
      if (!window->legend()->isRowHidden(row))
        names.push_back(window->legend()->item(row)->text().section('\n', 0, 0));
    }
    return names.size();
  };
  EXPECT_EQ(shownRows(), 32u) << "thirty sensors and two limits";
  filter->setText(Utf8("д2"));
  EXPECT_EQ(shownRows(), 11u + 2) << "Д2, Д20…Д29 and the limits";
  window->Refresh();
  EXPECT_EQ(shownRows(), 11u + 2) << "kept over a pass";
  filter->clear();
  EXPECT_EQ(shownRows(), 32u);
  sensors.resize(2);
  window->Refresh();
  EXPECT_FALSE(filter->isVisible()) << "two sensors: nothing to search";
}

// A year's time axis names the months, its labels apart from each other; the legend keeps
// its width as the latest reading's age gets shorter.
TEST_F(ChartTest, AYearsAxisNamesItsMonthsAndTheLegendKeepsItsWidth) {
  ChartWindows stored({history, sensors, settings, [this] { return clock; },
                       [](int64_t, int64_t, int64_t, auto) { return true; }});
  ChartWindow* window = stored.Open(std::nullopt);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->SetSpanHours(365 * 24);
  const std::vector<AxisTick> ticks = window->view()->TimeTicks();
  ASSERT_GE(ticks.size(), 4u);
  const QFontMetrics metrics = window->view()->fontMetrics();
  for (size_t i = 0; i + 1 < ticks.size(); ++i) {
    EXPECT_GT(ticks[i + 1].position - ticks[i].position,
              metrics.horizontalAdvance(ticks[i].label) / 2 +
                  metrics.horizontalAdvance(ticks[i + 1].label) / 2 + 4)
        << ticks[i].label.toStdString();
    EXPECT_TRUE(ticks[i].label.contains(QRegularExpression(Utf8("^[а-я]+\\.? \\d\\d$"))))
        << ticks[i].label.toStdString();
  }
  window->SetSpanHours(1);
  clock = Now + 95 * Second;  // "1 мин назад" and the like
  window->Refresh();
  const int wide = window->legend()->width();
  history.AddReading(Kitchen, clock, 25);
  history.AddReading(Street, clock, 60);
  window->Refresh();
  EXPECT_EQ(window->legend()->width(), wide);
}

TEST_F(ChartTest, TheChartOfAllSensorsHasALineAndALegendEntryForEach) {
  ChartWindow* all = OpenExposed(std::nullopt);
  EXPECT_EQ(charts.Open(std::nullopt), all) << "asked again: raised, not opened twice";
  EXPECT_NE(charts.Open(Kitchen), all);
  EXPECT_EQ(charts.open().size(), 2u);
  const QImage image = Drawn(all);
  const int x = XAt(all, Now - 5 * Minute);
  EXPECT_FALSE(RowsOf(image, x, SensorColor(0)).empty());
  EXPECT_FALSE(RowsOf(image, x, SensorColor(1)).empty());
  EXPECT_EQ(Legend(all)[1], Utf8("Улица\n60.0 °C  (60.0…60.0)"));

  all->close();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(charts.open().size(), 1u) << "a closed chart is gone";
}

TEST_F(ChartTest, TheReadoutGivesEachShownSensorsValueUnderTheCursorNearestFirst) {
  // The cellar swings between 10 and 11 °C from reading to reading.
  sensors.push_back(Named(Cellar, "Подвал"));
  for (int64_t t = Now - Hour; t <= Now; t += 10 * Second)
    history.AddReading(Cellar, t, t / (10 * Second) % 2 ? 10 : 11);
  ChartWindow* window = OpenExposed(std::nullopt);
  ChartView* view = window->view();
  const auto readout = [&](int64_t ago, double cursorCelsius) {
    return view->HoverText(XAt(window, Now - ago), YAt(window, cursorCelsius));
  };
  const auto at = [&](int64_t ago) {
    return QDateTime::fromMSecsSinceEpoch(view->TimeAt(XAt(window, Now - ago)))
        .toString("HH:mm:ss");
  };
  EXPECT_EQ(at(0), "17:13:20");
  const struct {
    int hours;
    int64_t ago;
    double cursor;
    std::vector<const char*> lines;
  } cases[] = {
      {1, 40 * Minute, 58, {"Улица: 60.0 °C", "Кухня: 15.0 °C", "Подвал: 1"}},
      {1, 40 * Minute, 14, {"Кухня: 15.0 °C", "Подвал: 1", "Улица: 60.0 °C"}},
      {1, 30 * Minute, 14, {"Подвал: 1", "Улица: 60.0 °C"}},  // the kitchen's gap
      {24, 40 * Minute, 14, {"Кухня: 15.0 °C", "Подвал: 10.5 °C (10.0…11.0)", "Улица: 60.0 °C"}},
  };
  for (const auto& each : cases) {
    window->SetSpanHours(each.hours);
    const QStringList lines = readout(each.ago, each.cursor).split('\n');
    ASSERT_EQ(lines.size(), static_cast<int>(each.lines.size()) + 1)
        << lines.join(" | ").toStdString();
    EXPECT_EQ(lines[0], at(each.ago));
    for (size_t i = 0; i < each.lines.size(); ++i)
      EXPECT_TRUE(lines[i + 1].startsWith(Utf8(each.lines[i]))) << lines[i + 1].toStdString();
  }

  // The mouse itself: a cursor line where it is, and the same readout.
  window->SetSpanHours(1);
  const QPoint point(XAt(window, Now - 40 * Minute), YAt(window, 14));
  SendMouse(view, QEvent::MouseMove, point);
  const QRect column(point.x(), view->PlotArea().top(), 1, view->PlotArea().height());
  const QColor text = view->palette().color(QPalette::Text);
  EXPECT_EQ(PixelsOf(view->grab().toImage(), column, text), column.height())
      << "a cursor line from top to bottom, over the lines";
  EXPECT_LT(PixelsOf(view->Image(), column, text), column.height() / 2)
      << "the exported image has no cursor";

  // Nothing where no shown line has a value.
  for (int line : {1, 2}) window->ToggleLine(line);
  EXPECT_EQ(readout(30 * Minute, 14), QString());
  EXPECT_EQ(readout(40 * Minute, 14), at(40 * Minute) + Utf8("\nКухня: 15.0 °C"));
}

TEST_F(ChartTest, TheLegendShowsAndHidesLinesAndPicksOneOut) {
  ChartWindow* window = OpenExposed(std::nullopt);
  QWidget* legend = window->legend()->viewport();
  const QRect plot = window->view()->PlotArea();
  const auto shown = [&] {
    const QImage image = Drawn(window);
    std::set<int> lines;
    for (int line : {0, 1}) {
      if (PixelsOf(image, plot, SensorColor(line)) > 0) lines.insert(line);
    }
    return lines;
  };
  const struct {
    const char* what;
    int row;
    bool twice;
    std::set<int> shown;
  } steps[] = {
      {"a click hides the street", 1, false, {0}},
      {"a second click shows it again", 1, false, {0, 1}},
      {"a double click shows the kitchen alone", 0, true, {0}},
      {"and another one all of them again", 0, true, {0, 1}},
  };
  for (const auto& step : steps) {
    if (step.twice) {
      DoubleClick(legend, LegendRow(window, step.row));
    } else {
      Click(legend, LegendRow(window, step.row));
    }
    EXPECT_EQ(shown(), step.shown) << step.what;
  }
  DoubleClick(legend, LegendRow(window, 1));
  EXPECT_EQ(shown(), std::set<int>{1}) << "a double click on a hidden line shows it alone";
  window->SetSpanHours(6);
  EXPECT_EQ(shown(), std::set<int>{1}) << "the choice stays";
  EXPECT_LT(window->view()->ValueTicks().front().label.toDouble(), 60)
      << "the value axis fits the street alone";
  EXPECT_GT(window->view()->ValueTicks().front().label.toDouble(), 50);

  // Hovering an entry draws its line thicker over the others, which fade.
  DoubleClick(legend, LegendRow(window, 1));  // all again
  window->SetSpanHours(1);
  const int x = XAt(window, Now - 50 * Minute);
  const size_t thin = RowsOf(Drawn(window), x, SensorColor(0)).size();
  SendMouse(legend, QEvent::MouseMove, LegendRow(window, 0));
  EXPECT_EQ(window->view()->highlighted(), 0);
  const QImage highlighted = Drawn(window);
  EXPECT_GT(RowsOf(highlighted, x, SensorColor(0)).size(), thin) << "thicker";
  EXPECT_EQ(PixelsOf(highlighted, plot, SensorColor(1)), 0) << "the street faded";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(legend, &leave);
  QApplication::sendEvent(window->legend(), &leave);
  EXPECT_EQ(window->view()->highlighted(), -1);
  EXPECT_GT(PixelsOf(Drawn(window), plot, SensorColor(1)), 0);
}

TEST_F(ChartTest, TheWheelZoomsAroundTheCursorDraggingPansAndADrawnRectangleZoomsToIt) {
  ChartWindow* window = OpenExposed(std::nullopt);
  ChartView* view = window->view();
  const auto shown = [&] { return std::pair(view->data().fromMs, view->data().toMs); };
  const int64_t pixel = Hour / view->PlotArea().width() + 1;

  const auto range = [&] {
    return view->ValueTicks().back().label.toDouble() - view->ValueTicks().front().label.toDouble();
  };
  const double fitted = range();
  const QPoint cursor(XAt(window, Now - 30 * Minute), view->PlotArea().center().y());
  const int64_t under = view->TimeAt(cursor.x());
  SendWheel(view, cursor, 1);
  EXPECT_TRUE(window->zoomed());
  EXPECT_NEAR(view->data().toMs - view->data().fromMs, 0.8 * Hour, 2 * pixel);
  EXPECT_NEAR(view->TimeAt(cursor.x()), under, pixel) << "the time under the cursor stays";
  EXPECT_TRUE(window->findChild<QPushButton*>()->isEnabled()) << "«Весь период» can go back";

  // Dragging by forty pixels moves the time shown by as much, within the span.
  const auto before = shown();
  const int64_t forty = (before.second - before.first) * 40 / view->PlotArea().width();
  SendMouse(view, QEvent::MouseButtonPress, cursor, Qt::LeftButton);
  SendMouse(view, QEvent::MouseMove, cursor + QPoint(40, 0), Qt::LeftButton);
  SendMouse(view, QEvent::MouseButtonRelease, cursor + QPoint(40, 0));
  EXPECT_NEAR(shown().first, before.first - forty, pixel);
  EXPECT_NEAR(shown().second, before.second - forty, pixel);
  SendMouse(view, QEvent::MouseButtonPress, cursor, Qt::LeftButton);
  SendMouse(view, QEvent::MouseMove, cursor + QPoint(-400, 0), Qt::LeftButton);
  SendMouse(view, QEvent::MouseButtonRelease, cursor + QPoint(-400, 0));
  EXPECT_EQ(shown().second, Now) << "no further than now";
  const int64_t width = shown().second - shown().first;
  clock += Minute;
  window->Refresh();
  EXPECT_EQ(shown(), std::pair(clock - width, clock)) << "zoomed in up to now, it follows now";
  clock = Now;
  window->Refresh();

  // A rectangle drawn with shift from 16:40 to 17:10 local time: labels every five minutes,
  // each on a grid line; the last one at the plot's right edge moved in, not cut.
  window->ShowWholeSpan();
  const int64_t from = Now / Hour * Hour - 20 * Minute, to = Now / Hour * Hour + 10 * Minute;
  const int top = view->PlotArea().top() + 2;
  SendMouse(view, QEvent::MouseButtonPress, {XAt(window, from), top}, Qt::LeftButton,
            Qt::ShiftModifier);
  SendMouse(view, QEvent::MouseMove, {XAt(window, to), top + 1}, Qt::LeftButton, Qt::ShiftModifier);
  SendMouse(view, QEvent::MouseButtonRelease, {XAt(window, to), top + 1});
  EXPECT_NEAR(shown().first, from, pixel);
  EXPECT_NEAR(shown().second, to, pixel);
  EXPECT_FALSE(view->ValueTicks().empty());
  window->ShowTime(from, to);
  std::vector<QString> labels;
  const QImage image = Drawn(window);
  const QColor grid = view->palette().color(QPalette::Midlight);
  for (const AxisTick& tick : view->TimeTicks()) {
    labels.push_back(tick.label);
    EXPECT_EQ(RowsOf(image, std::min(tick.position, view->PlotArea().right()), grid).empty(), false)
        << tick.label.toStdString();
  }
  EXPECT_EQ(labels, (std::vector<QString>{"16:45", "16:50", "16:55", "17:00", "17:05", "17:10"}));
  const QColor base = view->palette().color(QPalette::Base);
  const QRect rightEdge(view->width() - 2, view->PlotArea().bottom() + 2, 2,
                        view->height() - view->PlotArea().bottom() - 2);
  EXPECT_EQ(PixelsOf(image, rightEdge, base), rightEdge.width() * rightEdge.height())
      << "no label runs into the right edge";
  EXPECT_GT(PixelsOf(image, rightEdge.adjusted(-30, 0, -2, 0), base), 0);

  // Ctrl and the wheel zoom the temperatures; a double click goes back to the whole span.
  SendWheel(view, cursor, 3, Qt::ControlModifier);
  EXPECT_LT(range(), fitted * 0.7);
  DoubleClick(view, cursor);
  EXPECT_FALSE(window->zoomed());
  EXPECT_EQ(shown(), std::pair(Now - Hour, Now));
  EXPECT_EQ(range(), fitted);
}

// Thirty sensors a degree apart: the readout names the 25 nearest the cursor, then how many
// more there are.
TEST(ChartReadout, ManySensorsGiveTheNearestAndHowManyMore) {
  SensorHistory history;
  Settings settings;
  settings.thermoControl = 0;
  SensorList sensors;
  for (int i = 0; i < 30; ++i) {
    const RomCode rom{0x28, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0};
    sensors.push_back(Named(rom, ""));
    sensors.back().cells[ColName].text = "Датчик " + std::to_string(i);
    for (int64_t t = Now - Hour; t <= Now; t += 10 * Second) history.AddReading(rom, t, i);
  }
  ChartWindows charts({history, sensors, settings, [] { return Now; }});
  ChartWindow* window = charts.Open(std::nullopt);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ChartView* view = window->view();
  const std::vector<AxisTick> ticks = view->ValueTicks();
  const double v0 = ticks.front().label.toDouble(), v1 = ticks.back().label.toDouble();
  const int y = static_cast<int>(
      std::lround(ticks.front().position +
                  (20.2 - v0) / (v1 - v0) * (ticks.back().position - ticks.front().position)));
  const QStringList lines = view->HoverText(view->PlotArea().center().x(), y).split('\n');
  ASSERT_EQ(lines.size(), 27);
  EXPECT_EQ(lines[1], Utf8("Датчик 20: 20.0 °C"));
  EXPECT_EQ(lines[2], Utf8("Датчик 21: 21.0 °C"));
  EXPECT_EQ(lines[3], Utf8("Датчик 19: 19.0 °C"));
  EXPECT_EQ(lines[26], Utf8("… и ещё 5"));
  EXPECT_FALSE(lines.contains(Utf8("Датчик 0: 0.0 °C"))) << "the farthest left out";
}

// The span the chart opens on: the shortest that holds everything there is.
TEST(ChartSpan, TheChartOpensOnTheShortestSpanThatHoldsAllTheData) {
  const struct {
    int64_t oldest;  // how long ago the first reading was; 0: none
    int hours;
  } cases[] = {{0, 1}, {10 * Minute, 1}, {59 * Minute, 1}, {3 * Hour, 6}, {20 * Hour, 24}};
  for (const auto& each : cases) {
    SensorHistory history;
    Settings settings;
    SensorList sensors{Named(Kitchen, "Кухня"), Named(Street, "Улица")};
    if (each.oldest > 0) {
      history.AddReading(Street, Now - each.oldest, 5);
      history.AddReading(Kitchen, Now - Minute, 5);
    }
    ChartWindows charts({history, sensors, settings, [] { return Now; }});
    EXPECT_EQ(charts.Open(std::nullopt)->SpanHours(), each.hours) << each.oldest / Minute << " min";
    EXPECT_EQ(charts.Open(Kitchen)->SpanHours(), 1) << "the kitchen alone";
  }
}

// The spans beyond the day come from the store: asked once for the time shown, "Загрузка…"
// until the answer, then its points with the history's newest after them.
TEST_F(ChartTest, LongerSpansComeFromTheStoreWithLoadingUntilTheyArrive) {
  struct Asked {
    int64_t fromMs, toMs, binMs;
    std::function<void(std::vector<StoredSeries>)> done;
  };
  std::vector<Asked> asked;
  ChartWindows stored({history, sensors, settings, [this] { return clock; },
                       [&](int64_t fromMs, int64_t toMs, int64_t binMs, auto done) {
                         asked.push_back({fromMs, toMs, binMs, std::move(done)});
                         return true;
                       }});
  ChartWindow* window = stored.Open(Kitchen);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  std::vector<QString> spans;
  for (int i = 0; i < window->spanChoice()->count(); ++i)
    spans.push_back(window->spanChoice()->itemText(i));
  EXPECT_EQ(spans, (std::vector<QString>{Utf8("1 ч"), Utf8("6 ч"), Utf8("24 ч"), Utf8("7 дн"),
                                         Utf8("30 дн"), Utf8("1 год")}));
  EXPECT_TRUE(asked.empty()) << "a day is the history's";
  EXPECT_TRUE(window->loading()->isHidden());

  window->SetSpanHours(30 * 24);
  ASSERT_EQ(asked.size(), 1u);
  const int64_t width = window->view()->PlotArea().width();
  EXPECT_LE(asked[0].fromMs, Now - 30 * 24 * Hour);
  EXPECT_GE(asked[0].toMs, Now);
  EXPECT_EQ(asked[0].binMs, 30 * 24 * Hour / width);
  EXPECT_FALSE(window->loading()->isHidden());
  window->Refresh();  // a pass: the question on its way is not asked again
  EXPECT_EQ(asked.size(), 1u);

  // Twenty days ago the kitchen read 5 °C, in a bin of its own.
  ReadingTally cold;
  for (int i = 0; i < 40; ++i) cold.Add(5 * 16);
  const int64_t then = Now - 20 * 24 * Hour;
  asked[0].done({{Kitchen, {{then, then + Hour, cold}}}});
  EXPECT_TRUE(window->loading()->isHidden());
  const std::vector<HistoryPoint>& points = window->view()->data().lines.at(0).points;
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.front().timeMs, then + Hour / 2);
  EXPECT_FLOAT_EQ(points.front().mean, 5.0f);
  EXPECT_TRUE(std::isnan(points[1].mean)) << "nothing in between: the line breaks";
  EXPECT_FLOAT_EQ(points.back().max, 25.0f) << "the history's last readings end the line";
  window->Refresh();
  EXPECT_EQ(asked.size(), 1u) << "the answer holds until it is old";
  clock += 11 * Minute;
  window->Refresh();
  EXPECT_EQ(asked.size(), 2u) << "then the minutes written since are asked for";
  EXPECT_FALSE(window->loading()->isHidden());
  auto answer = std::move(asked[1].done);
  answer({});
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(window->loading()->isHidden());

  // An answer for a window already closed goes nowhere.
  ChartWindow* all = stored.Open(std::nullopt);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(all));
  all->SetSpanHours(365 * 24);
  ASSERT_EQ(asked.size(), 3u);
  delete all;
  asked[2].done({{Kitchen, {{then, then + Hour, cold}}}});
}

// A boiler between 55 and 85 °C, 70 on average: at every span, from the history's minutes
// and from the store's bins, the band of its range reaches both extremes behind the mean
// line, and the legend's range says the same.
TEST(ChartBand, EverySpanDrawsTheRangeOfTheReadingsBehindTheirMean) {
  SensorHistory history;
  Settings settings;
  settings.interval = 2;
  SensorList sensors{Named(Kitchen, "Котёл")};
  for (int64_t t = Now - 24 * Hour; t <= Now; t += 2 * Second)
    history.AddReading(Kitchen, t, (t / (2 * Second)) % 2 ? 55 : 85);
  std::function<void(std::vector<StoredSeries>)> answer;
  int64_t askedFrom = 0, askedTo = 0, askedBin = 0;
  ChartWindows charts({history, sensors, settings, [] { return Now; },
                       [&](int64_t fromMs, int64_t toMs, int64_t binMs, auto done) {
                         std::tie(askedFrom, askedTo, askedBin) = std::tie(fromMs, toMs, binMs);
                         answer = std::move(done);
                         return true;
                       }});
  ChartWindow* window = charts.Open(Kitchen);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  for (int hours : {1, 6, 24, 7 * 24, 30 * 24, 365 * 24}) {
    SCOPED_TRACE(hours);
    window->SetSpanHours(hours);
    if (answer) {
      StoredSeries boiler{Kitchen, {}};
      for (int64_t t = askedFrom; t + askedBin <= Now - 24 * Hour; t += askedBin) {
        ReadingTally tally;
        for (int i = 0; i < 30; ++i) tally.Add((i % 2 ? 55 : 85) * 16);
        boiler.points.push_back({t, t + askedBin, tally});
      }
      std::exchange(answer, nullptr)({boiler});
    }
    const QImage image = window->view()->grab().toImage();
    const QRect plot = window->view()->PlotArea();
    const QPalette& palette = window->view()->palette();
    const auto tinted = [&](int x, double celsius) {  // neither the background nor the grid
      const QRgb pixel = image.pixel(x, YOf(window->view(), celsius));
      return pixel != palette.color(QPalette::Base).rgb() &&
             pixel != palette.color(QPalette::Midlight).rgb();
    };
    int columns = 0;
    for (int x = plot.left() + plot.width() / 4; x < plot.right() - plot.width() / 4; x += 7) {
      ++columns;
      EXPECT_TRUE(tinted(x, 57) && tinted(x, 83)) << "x " << x;
      EXPECT_FALSE(tinted(x, 52) || tinted(x, 88)) << "x " << x;
    }
    EXPECT_GT(columns, 10);
    const QString legend = window->legend()->item(0)->text();
    EXPECT_TRUE(legend.contains(Utf8("(55.0…85.0)"))) << legend.toStdString();
  }
}

// A sensor that reads one pass and misses the next is drawn at every span and width.
TEST(ChartLines, ASensorThatComesAndGoesIsDrawnAtEverySpanAndWidth) {
  SensorHistory history;
  Settings settings;
  settings.interval = 10;
  settings.thermoControl = 0;
  SensorList sensors{Named(Kitchen, "Кухня")};
  for (int64_t t = Now - SensorHistory::SpanMs + Minute; t <= Now; t += 20 * Second) {
    history.AddReading(Kitchen, t, 20 + t / Hour % 3);
    history.AddGap(Kitchen, t + 10 * Second);
  }
  ChartWindows charts({history, sensors, settings, [] { return Now; }});
  ChartWindow* window = charts.Open(Kitchen);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  for (int width : {960, 1280}) {
    window->resize(width, 520);
    QApplication::processEvents();
    for (int hours : {1, 6, 24}) {
      window->SetSpanHours(hours);
      const QImage image = window->view()->grab().toImage();
      const QRect plot = window->view()->PlotArea();
      // Every twentieth of the plot shows the line.
      for (int part = 0; part < 20; ++part) {
        const QRect slice(plot.left() + plot.width() * part / 20, plot.top(), plot.width() / 20,
                          plot.height());
        EXPECT_GT(PixelsOf(image, slice, SensorColor(0)), 0)
            << width << " px, " << hours << " h, part " << part;
      }
    }
  }
}

// The legend's second line and its width.
TEST_F(ChartTest, TheLegendTellsTheLatestTrueReadingItsAgeAndTheRangeShown) {
  settings.thermoControl = 0;
  settings.interval = 30;
  const RomCode Attic{0x28, 0x33, 0, 0, 0, 0, 0, 0x01};
  sensors.push_back(Named(Cellar, "Подвал"));
  sensors.push_back(Named(Attic, "Чердак"));
  history.AddReading(Cellar, Now - 12 * Hour, 12);
  history.AddReading(Attic, Now - 3 * Minute, 12);
  history.AddGap(Attic, Now - 2 * Minute);
  history.AddGap(Street, Now);
  const struct {
    int hours;
    std::vector<const char*> texts;
  } cases[] = {
      {1,
       {"Кухня\n25.0 °C  (15.0…25.0)", "Улица\n60.0 °C  (60.0…60.0)", "Подвал\nнет данных",
        "Чердак\n12.0 °C, 3 мин назад  (12.0…12.0)"}},
      {24,
       {"Кухня\n25.0 °C  (15.0…25.0)", "Улица\n60.0 °C  (60.0…60.0)",
        "Подвал\n12.0 °C, 12 ч назад  (12.0…12.0)", "Чердак\n12.0 °C, 3 мин назад  (12.0…12.0)"}},
  };
  ChartWindow* window = OpenExposed(std::nullopt);
  for (const auto& each : cases) {
    window->SetSpanHours(each.hours);
    std::vector<QString> expected;
    for (const char* text : each.texts) expected.push_back(Utf8(text));
    EXPECT_EQ(Legend(window), expected) << each.hours << " h";
  }
  EXPECT_EQ(window->legend()->item(2)->toolTip(),
            Utf8("Подвал\n") + QString::fromStdString(RomText(Cellar)));
  const int shortNames = window->legend()->width();
  EXPECT_LT(shortNames, window->width() / 3);
  EXPECT_GE(shortNames, window->legend()->ContentWidth() - 2);
  // A long name: a third of the window, the name whole in the entry's tool tip.
  const std::string longName(40, 'x');
  sensors[0].cells[ColName].text = "Датчик с очень длинным именем " + longName;
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window = OpenExposed(std::nullopt);
  EXPECT_NEAR(window->legend()->width(), window->width() / 3, 2);
  EXPECT_TRUE(window->legend()->item(0)->toolTip().contains(QString::fromStdString(longName)));
}

TEST_F(ChartTest, TheCsvHoldsTheShownSensorsReadingsOrMinutesAsTheChartDrawsThem) {
  // Two readings in the kitchen's minute m0, one in m1; the street (named with a comma) in
  // m0 and m2 only.
  SensorHistory small;
  const int64_t m0 = Now / Minute * Minute - 3 * Minute;
  small.AddReading(Kitchen, m0 + 5 * Second, 20.0f);
  small.AddReading(Kitchen, m0 + 35 * Second, 20.5f);
  small.AddReading(Kitchen, m0 + Minute + 5 * Second, 21.0625f);
  small.AddReading(Street, m0 + 10 * Second, -3.5f);
  small.AddReading(Street, m0 + 2 * Minute + 10 * Second, -4.5f);  // a DS18S20's half degrees
  SensorList named{Named(Kitchen, "Кухня"), Named(Street, "Улица, север")};
  ChartWindows own({small, named, settings, [] { return Now; }});
  ChartWindow* window = own.Open(std::nullopt);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  testsupport::TempDir dir;
  const QString path = QString::fromStdString(dir.path() + "/chart.csv");
  QSignalSpy finished(window, &ChartWindow::finished);
  const auto exported = [&] {
    window->ExportCsvTo(path, true);
    EXPECT_TRUE(finished.wait(static_cast<int>(5000 * testsupport::Slowdown())));
    EXPECT_EQ(finished.takeFirst().at(0).toString(), QString());
    const std::string bytes = testsupport::ReadFile(path.toStdString());
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << "a byte order mark first";
    return QString::fromUtf8(bytes.substr(3));
  };
  // A field list of each line, quoted fields unquoted.
  const auto parse = [](const QString& text) {
    std::vector<QStringList> rows;
    for (const QString& line : text.split("\r\n", Qt::SkipEmptyParts)) {
      QStringList fields{QString()};
      bool quoted = false;
      for (int i = 0; i < line.size(); ++i) {
        if (line[i] == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
          fields.back() += '"';
          ++i;
        } else if (line[i] == '"') {
          quoted = !quoted;
        } else if (line[i] == ',' && !quoted) {
          fields.push_back(QString());
        } else {
          fields.back() += line[i];
        }
      }
      rows.push_back(fields);
    }
    return rows;
  };
  const QString kitchen = Utf8("Кухня ") + QString::fromStdString(RomText(Kitchen));
  const QString street = Utf8("Улица, север ") + QString::fromStdString(RomText(Street));
  const QStringList header{
      Utf8("время"),           kitchen + Utf8(" среднее"), kitchen + Utf8(" мин"),
      kitchen + Utf8(" макс"), street + Utf8(" среднее"),  street + Utf8(" мин"),
      street + Utf8(" макс")};
  struct Row {
    int64_t timeMs;
    std::vector<double> values;  // NaN: empty
  };
  const double _ = NAN;
  const struct {
    int hours;
    std::vector<Row> rows;
  } spans[] = {
      // The chart draws the readings themselves: a row per reading, at its second.
      {1,
       {{m0 + 5 * Second, {20.0, 20.0, 20.0, _, _, _}},
        {m0 + 10 * Second, {_, _, _, -3.5, -3.5, -3.5}},
        {m0 + 35 * Second, {20.5, 20.5, 20.5, _, _, _}},
        {m0 + Minute + 5 * Second, {21.0625, 21.0625, 21.0625, _, _, _}},
        {m0 + 2 * Minute + 10 * Second, {_, _, _, -4.5, -4.5, -4.5}}}},
      // Points of several minutes each: a row per minute.
      {24,
       {{m0, {20.25, 20.0, 20.5, -3.5, -3.5, -3.5}},
        {m0 + Minute, {21.0625, 21.0625, 21.0625, _, _, _}},
        {m0 + 2 * Minute, {_, _, _, -4.5, -4.5, -4.5}}}},
  };
  for (const auto& span : spans) {
    SCOPED_TRACE(span.hours);
    window->SetSpanHours(span.hours);
    const QString text = exported();
    const std::vector<QStringList> rows = parse(text);
    ASSERT_EQ(rows.size(), span.rows.size() + 1) << text.toStdString();
    EXPECT_EQ(rows[0], header);
    for (size_t row = 0; row < span.rows.size(); ++row) {
      const QStringList& fields = rows[row + 1];
      ASSERT_EQ(fields.size(), 7);
      EXPECT_TRUE(fields[0].endsWith("+03:00")) << fields[0].toStdString();
      EXPECT_EQ(QDateTime::fromString(fields[0], Qt::ISODate).toMSecsSinceEpoch(),
                span.rows[row].timeMs)
          << row;
      for (int column = 0; column < 6; ++column) {
        const double value = span.rows[row].values[column];
        if (std::isnan(value)) {
          EXPECT_TRUE(fields[column + 1].isEmpty()) << row << ":" << column;
        } else {
          EXPECT_EQ(fields[column + 1].toDouble(), value) << row << ":" << column;
        }
      }
    }
  }
  window->ToggleLine(1);
  const std::vector<QStringList> kitchenOnly = parse(exported());
  EXPECT_EQ(kitchenOnly.size(), 3u) << "the street's minute is not a row of its own";
  EXPECT_EQ(kitchenOnly[0].size(), 4) << "a hidden sensor is not exported";
}

// Beyond the history's day the CSV comes from a real store: a row per minute up to a week, per
// hour beyond, each bin's mean, minimum and maximum over everything in it. The history gives
// the minutes the store holds in part or not at all (the one in progress), and nothing is
// counted twice.
TEST(ChartCsvStored, LongSpansTakeTheStoresMinutesOrHoursAndTheHistorysNewest) {
  constexpr int64_t Day = 24 * Hour;
  const auto minuteOf = [](int64_t t) { return t / Minute * Minute; };
  const auto hourOf = [](int64_t t) { return t / Hour * Hour; };
  const auto tally = [](std::initializer_list<double> celsius) {
    ReadingTally sum;
    for (double value : celsius) sum.Add(static_cast<int32_t>(value * 16));
    return sum;
  };
  const int64_t t200 = hourOf(Now - 200 * Day) + 10 * Minute;
  const int64_t t20 = hourOf(Now - 20 * Day) + 5 * Minute;
  const int64_t t3 = hourOf(Now - 3 * Day) + 15 * Minute;
  const int64_t m3h = minuteOf(Now - 3 * Hour), m2h = minuteOf(Now - 2 * Hour);
  testsupport::TempDir folder;
  HistoryStore store({folder.path() + "/h.db", {}, [] { return Now; }});
  for (std::vector<StoredRow> minute : std::vector<std::vector<StoredRow>>{
           {{Kitchen, t200, tally({55, 85})}},
           {{Kitchen, t200 + 20 * Minute, tally({70})}},
           {{Kitchen, t20, tally({3, 9})}, {Street, t20, tally({-5})}},
           {{Kitchen, t3, tally({20})}},
           {{Kitchen, t3 + Minute, tally({22})}},
           {{Kitchen, m3h, tally({16})}},
           {{Kitchen, m2h, tally({10})}}}) {  // the first reading of that minute only
    store.SubmitMinute(std::move(minute));
    ASSERT_TRUE(store.WaitIdle(20000));
  }
  ASSERT_EQ(store.WriteFailures(), 0u);
  SensorHistory history;
  history.AddReading(Kitchen, m3h + 5 * Second, 16);
  history.AddReading(Kitchen, m2h + 5 * Second, 10);
  history.AddReading(Kitchen, m2h + 25 * Second, 14);
  history.AddReading(Kitchen, Now - 5 * Second, 25);  // the minute in progress
  Settings settings;
  settings.interval = 10;
  SensorList sensors{Named(Kitchen, "Котёл"), Named(Street, "Улица")};
  // The store answers on its thread; the answers are handed to the chart on this one.
  std::vector<std::pair<std::future<std::vector<StoredSeries>>,
                        std::function<void(std::vector<StoredSeries>)>>>
      answers;
  ChartWindows charts({history, sensors, settings, [] { return Now; },
                       [&](int64_t fromMs, int64_t toMs, int64_t binMs, auto done) {
                         auto answer = std::make_shared<std::promise<std::vector<StoredSeries>>>();
                         answers.push_back({answer->get_future(), std::move(done)});
                         return store.QuerySeries(fromMs, toMs, binMs, [answer](auto series) {
                           answer->set_value(std::move(series));
                         });
                       }});
  ChartWindow* window = charts.Open(std::nullopt);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QSignalSpy finished(window, &ChartWindow::finished);
  const QString path = QString::fromStdString(folder.path() + "/chart.csv");

  const double _ = NAN;
  struct Row {
    int64_t timeMs;
    std::vector<double> values;  // mean, min, max of each; NaN: empty
  };
  const std::vector<Row> lastHours{{hourOf(m3h), {16, 16, 16, _, _, _}},
                                   {hourOf(m2h), {12, 10, 14, _, _, _}},
                                   {hourOf(Now), {25, 25, 25, _, _, _}}};
  const auto inHours = [&](std::vector<Row> rows) {
    rows.insert(rows.end(), lastHours.begin(), lastHours.end());
    return rows;
  };
  const struct {
    int hours;
    std::vector<Row> rows;
  } spans[] = {
      {24,
       {{m3h, {16, 16, 16, _, _, _}},
        {m2h, {12, 10, 14, _, _, _}},
        {minuteOf(Now), {25, 25, 25, _, _, _}}}},
      {7 * 24,
       {{t3, {20, 20, 20, _, _, _}},
        {t3 + Minute, {22, 22, 22, _, _, _}},
        {m3h, {16, 16, 16, _, _, _}},
        {m2h, {12, 10, 14, _, _, _}},
        {minuteOf(Now), {25, 25, 25, _, _, _}}}},
      {30 * 24,
       inHours({{hourOf(t20), {6, 3, 9, -5, -5, -5}}, {hourOf(t3), {21, 20, 22, _, _, _}}})},
      {365 * 24, inHours({{hourOf(t200), {70, 55, 85, _, _, _}},
                          {hourOf(t20), {6, 3, 9, -5, -5, -5}},
                          {hourOf(t3), {21, 20, 22, _, _, _}}})},
  };
  for (const auto& span : spans) {
    SCOPED_TRACE(span.hours);
    window->SetSpanHours(span.hours);
    window->ExportCsvTo(path, true);
    for (auto& [future, done] : std::exchange(answers, {})) {
      ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      done(future.get());
    }
    ASSERT_TRUE(finished.wait(static_cast<int>(5000 * testsupport::Slowdown())));
    EXPECT_EQ(finished.takeFirst().at(0).toString(), QString());
    const QString text = QString::fromUtf8(testsupport::ReadFile(path.toStdString()).substr(3));
    const QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(span.rows.size() + 1)) << text.toStdString();
    for (size_t row = 0; row < span.rows.size(); ++row) {
      const QStringList fields = lines[row + 1].split(',');
      ASSERT_EQ(fields.size(), 7) << lines[row + 1].toStdString();
      EXPECT_EQ(QDateTime::fromString(fields[0], Qt::ISODate).toMSecsSinceEpoch(),
                span.rows[row].timeMs)
          << fields[0].toStdString();
      for (int column = 0; column < 6; ++column) {
        const double value = span.rows[row].values[column];
        if (std::isnan(value)) {
          EXPECT_TRUE(fields[column + 1].isEmpty()) << row << ":" << column;
        } else {
          EXPECT_EQ(fields[column + 1].toDouble(), value) << row << ":" << column;
        }
      }
    }
  }
}

// The minute in progress is a row too; the numbers are in the thermometers' step, without a
// float's noise, in either form: a comma between fields and a point, or a semicolon and a
// decimal comma (a name with a semicolon then goes in quotes).
TEST(ChartCsvForms, NumbersInTheSensorsStepAndTheMinuteInProgressInEitherForm) {
  SensorHistory history;
  const int64_t minute = Now / Minute * Minute;
  for (float celsius : {3.0f, 3.0625f, 3.0625f})  // seconds ago: a mean of 3.041666…
    history.AddReading(Kitchen, minute + 1 * Second, celsius);
  history.AddReading(Street, minute + 2 * Second, -10.5f);  // a DS18S20's half degrees
  const std::vector<CsvSensor> sensors{{Kitchen, Utf8("Кухня; север")}, {Street, Utf8("Улица")}};
  const struct {
    CsvForm form;
    const char* header;
    const char* values;
  } cases[] = {
      {CommaCsv, "время,Кухня; север 28", ",3.0625,3,3.0625,-10.5,-10.5,-10.5"},
      {SemicolonCsv, "время;\"Кухня; север 28", ";3,0625;3;3,0625;-10,5;-10,5;-10,5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const QByteArray bytes = ChartCsv(history, sensors, Now - Hour, minute + 3 * Second, c.form);
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    const QString text = QString::fromUtf8(bytes.mid(3));
    const QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << text.toStdString();
    EXPECT_TRUE(lines[0].startsWith(Utf8(c.header))) << lines[0].toStdString();
    const QString time = lines[1].section(c.form.separator, 0, 0);
    EXPECT_EQ(QDateTime::fromString(time, Qt::ISODate).toMSecsSinceEpoch(), minute);
    EXPECT_EQ(lines[1].mid(time.size()), Utf8(c.values));
  }
}

// An export that fails says why and leaves nothing behind, whatever the cause.
TEST_F(ChartTest, AnExportThatCannotBeWrittenSaysWhyAndLeavesNoFile) {
  ChartWindow* window = OpenExposed(std::nullopt);
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/folder");
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      names.insert(entry.path().string());
    return names;
  };
  const std::set<std::string> before = listing();
  signal(SIGXFSZ, SIG_IGN);  // a write past the size limit fails instead
  const struct {
    const char* what;
    std::string path;
    rlim_t sizeLimit;
    bool image;
    int error;  // the reason given
  } cases[] = {
      {"no such folder", dir.path() + "/missing/chart.csv", RLIM_INFINITY, false, ENOENT},
      {"a folder by that name", dir.path() + "/folder", RLIM_INFINITY, false, EISDIR},
      {"the disk full halfway", dir.path() + "/chart.csv", 1000, false, EFBIG},
      {"the disk full halfway, an image", dir.path() + "/chart.png", 1000, true, EFBIG},
  };
  QSignalSpy finished(window, &ChartWindow::finished);
  rlimit original{};
  getrlimit(RLIMIT_FSIZE, &original);
  for (const auto& each : cases) {
    rlimit limit = original;
    limit.rlim_cur = std::min(each.sizeLimit, original.rlim_max);
    setrlimit(RLIMIT_FSIZE, &limit);
    const QString path = QString::fromStdString(each.path);
    if (each.image) {
      window->SaveImageTo(path, true);
    } else {
      window->ExportCsvTo(path, true);
    }
    ASSERT_TRUE(finished.wait(static_cast<int>(5000 * testsupport::Slowdown()))) << each.what;
    setrlimit(RLIMIT_FSIZE, &original);
    EXPECT_EQ(
        finished.takeFirst().at(0).toString(),
        QString::fromStdString(std::error_code(each.error, std::generic_category()).message()))
        << each.what;
    EXPECT_EQ(listing(), before) << each.what;
  }
  // Told in a message box with the reason.
  window->ExportCsvTo(QString::fromStdString(dir.path() + "/missing/chart.csv"));
  ASSERT_TRUE(finished.wait(static_cast<int>(5000 * testsupport::Slowdown())));
  auto* box = window->findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().contains(finished.takeFirst().at(0).toString()));
  EXPECT_TRUE(box->text().contains("missing/chart.csv"));
  box->close();
  // The shortcuts: Ctrl+C copies the chart as shown to the clipboard.
  QStringList texts;
  for (QAction* action : window->actions()) texts << action->text();
  EXPECT_EQ(texts, (QStringList{Utf8("Сохранить изображение…"), Utf8("Экспорт в CSV…"),
                                Utf8("Копировать"), Utf8("Весь период")}));
  QApplication::clipboard()->clear();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->image(), window->view()->Image());
  // And written whole where it can be.
  window->SaveImageTo(QString::fromStdString(dir.path() + "/chart.png"), true);
  ASSERT_TRUE(finished.wait(static_cast<int>(5000 * testsupport::Slowdown())));
  // Under its title and period, over a line for each shown sensor and limit with its colour.
  const QImage png(QString::fromStdString(dir.path() + "/chart.png"));
  EXPECT_EQ(png.width(), window->view()->width());
  const int header = png.height() - window->view()->height() -
                     4 * (window->view()->fontMetrics().height() + 4) - 8;
  EXPECT_GT(header, 2 * window->view()->fontMetrics().height()) << "title and period";
  const QRect legendPart(0, png.height() - 4 * (window->view()->fontMetrics().height() + 4) - 8,
                         png.width(), 4 * (window->view()->fontMetrics().height() + 4));
  for (int line : {0, 1})
    EXPECT_GT(PixelsOf(png, legendPart, SensorColor(line)), 10) << "the swatch of line " << line;
  EXPECT_GT(PixelsOf(png, legendPart, LimitColor()), 10) << "the limits' swatch";
}

// Readings no thermometer gives, put in the history directly: the chart opens, draws, zooms
// and reads them without a hang, an overflow or a tick label twice.
TEST(ChartSafety, AnyValueIsDrawnWithBoundedTicksAndWithoutOverflow) {
  const float values[] = {5e15f, 3e38f, -1e30f, NAN, INFINITY, -INFINITY, 3.4e38f};
  for (float value : values) {
    SensorHistory history;
    Settings settings;
    settings.interval = 1;
    SensorList sensors{Named(Kitchen, "Кухня"), Named(Street, "Улица")};
    for (int64_t t = Now - 2 * Hour; t <= Now; t += 20 * Second) {
      history.AddReading(Kitchen, t, 20);
      history.AddReading(Street, t, value);  // twice a minute: the sum of 3e38 overflows
    }
    ChartWindows charts({history, sensors, settings, [] { return Now; }});
    for (const std::optional<RomCode>& only : {std::optional<RomCode>(), std::optional(Street)}) {
      ChartWindow* window = charts.Open(only);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
      for (int hours : {1, 6, 24}) {
        window->SetSpanHours(hours);
        ChartView* view = window->view();
        const QPoint middle = view->PlotArea().center();
        // Zoomed in so far that the other line lies billions of pixels away, then out again.
        for (int zoom : {0, 30, 60, -120}) {
          for (int step = 0; step < std::abs(zoom); step += 10) {
            SendWheel(view, middle, zoom > 0 ? 10 : -10, Qt::ControlModifier);
            SendWheel(view, middle, zoom > 0 ? 10 : -10);
          }
          view->grab();
          SendMouse(view, QEvent::MouseMove, middle);
          const std::vector<AxisTick> ticks = view->ValueTicks();
          ASSERT_FALSE(ticks.empty()) << value;
          EXPECT_LE(ticks.size(), 17u) << value;
          std::set<QString> labels;
          for (const AxisTick& tick : ticks) labels.insert(tick.label);
          EXPECT_EQ(labels.size(), ticks.size()) << value << " " << labels.begin()->toStdString();
          EXPECT_LE(view->TimeTicks().size(), 40u);
        }
        window->Csv();
      }
      window->close();
    }
  }
}

TEST(SensorColor, AHundredSensorsGetAHundredColoursAndTheFirstTwentyStayApart) {
  std::map<QRgb, int> seen{{LimitColor().rgb(), -1}};
  for (int i = 0; i < 100; ++i) {
    const auto [at, added] = seen.emplace(SensorColor(i).rgb(), i);
    EXPECT_TRUE(added) << i << " has the colour of " << at->second << " (-1: the limits)";
  }
  for (int a = 0; a < 20; ++a) {
    for (int b = a + 1; b < 20; ++b) {
      const QColor x = SensorColor(a), y = SensorColor(b);
      const double distance =
          std::hypot(x.red() - y.red(), x.green() - y.green(), x.blue() - y.blue());
      EXPECT_GT(distance, 60) << a << " and " << b;
    }
  }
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
