// The window of the real program, in-process on the offscreen platform: the application
// shell's own start-up on the POSIX serial service and gradovik-sim on a pseudo-terminal,
// read back from the list view's cells and the status bar.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "sim/rom_text.h"
#include "sim/virtual_bus.h"
#include "tests/support/private_bus.h"
#include "tests/support/sim_process.h"
#include "tests/support/work_dir.h"
#include "tests/ui/notification_service.h"
#include "ui/chart_window.h"
#include "ui/widgets.h"

namespace {

using testsupport::WorkDir;
using testsupport::WriteFile;

const QColor LightYellow(255, 249, 171);
const QColor LightRed(253, 136, 136);

enum Column { Name, Type, Serial, Connection, Temperature, Status };

using testsupport::CommandResult;
using testsupport::SimProcess;
using testsupport::Slowdown;

struct Sensor {
  const char* kind;
  uint64_t serial;
  const char* settings;  // temperature and power on the simulated bus
  const char* name;
  RomCode rom() const { return MakeRom(std::string(kind) == "ds18s20" ? 0x10 : 0x28, serial); }
  std::string text() const { return SimRomText(rom()); }
};

const Sensor Hall{"ds18b20", 0x000005C4B3A2, "temp=23.5 power=external", "Гостиная"};
const Sensor Cellar{"ds18b20", 0x0000071A2B3C, "temp=-10.125 power=parasite", "Погреб"};
const Sensor Attic{"ds18s20", 0x000802D4E5F6, "temp=21.5 power=external", "Чердак"};
// Named in the settings but never on the bus.
const Sensor Gone1{"ds18b20", 0x0000000000A1, "", "Сарай"};
const Sensor Gone2{"ds18b20", 0x0000000000A2, "", "Баня"};

int64_t SettingsId(const RomCode& rom) {
  int64_t id = 0;
  std::memcpy(&id, rom.data(), sizeof id);  // little-endian, family code lowest
  return id;
}

std::string SettingsText(const std::string& port, const std::vector<Sensor>& sensors) {
  std::string text = "\xEF\xBB\xBF\nPort = " + port +
                     "\nInterval = 1\nThermoControl = 1\nThermoMin = -20\nThermoMax = 30\n"
                     "Log = 0\nCPU_MinUsage = 0\nInvert = 0\n[Sensors]\nCount = " +
                     std::to_string(sensors.size()) + "\n";
  for (size_t n = 1; n <= sensors.size(); ++n) {
    text += "ID_" + std::to_string(n) + " = " + std::to_string(SettingsId(sensors[n - 1].rom())) +
            "\nName_" + std::to_string(n) + " = " + sensors[n - 1].name + "\n";
  }
  return text + "[Server]\nEnable = 0\nPort = 80\nIPv6 = 0\n";
}

// Every shell of these tests talks to a session bus of their own, never to the desktop of
// whoever runs them.
class SessionBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<testsupport::PrivateBus>();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }
  static QString Address() { return QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")); }

 private:
  std::unique_ptr<testsupport::PrivateBus> bus_;
};
const ::testing::Environment* const sessionBus =
    ::testing::AddGlobalTestEnvironment(new SessionBusEnvironment);

// The system's clock, which the test can move on to skip the minute between two notices.
class MovableClock : public Clock {
 public:
  uint32_t NowMs() override { return SystemClock().NowMs() + shiftMs_.load(); }
  void SleepMs(int32_t ms) override { SystemClock().SleepMs(ms); }
  void SkipMinute() { shiftMs_ += NoticeSpacingMs; }

 private:
  std::atomic<uint32_t> shiftMs_{0};
};

class WindowEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (shell_) {
      EXPECT_TRUE(shell_->ShutDown());
    }
  }

  void Start(const std::vector<Sensor>& bus, const std::vector<Sensor>& named) {
    std::vector<std::string> lines;
    for (const Sensor& sensor : bus) {
      lines.push_back(std::string(sensor.kind) + " serial=" +
                      QString::number(sensor.serial, 16).toStdString() + " " + sensor.settings);
    }
    sim_ = std::make_unique<SimProcess>(GRADOVIK_SIM_PATH, testsupport::DeviceOptions(lines));
    ASSERT_TRUE(sim_->ready()) << sim_->readyLine();
    WriteFile(dir_.path() / "Gradovik.ini", SettingsText(sim_->link(), named));
    shell_ = std::make_unique<Shell>(clock_);
    shell_->Start();
  }

  // One control command through the program's client mode.
  void Send(const std::string& command) {
    const CommandResult result = sim_->Send(command);
    EXPECT_EQ(result.status, 0) << command << ": " << result.output;
  }

  QTableWidget& list() { return *shell_->window().sensorList(); }
  std::string Cell(int row, int column) {
    const QTableWidgetItem* item = list().item(row, column);
    return item ? item->text().toStdString() : "<no cell>";
  }
  // The cell's background; an invalid colour for the view's default.
  QColor Background(int row, int column) {
    const QTableWidgetItem* item = list().item(row, column);
    return item && item->background().style() != Qt::NoBrush ? item->background().color()
                                                             : QColor();
  }
  std::string StatusBar() { return shell_->window().statusField(0)->text().toStdString(); }

  // Runs the event loop until the condition holds; false after the deadline.
  bool WaitFor(const std::function<bool()>& condition, int seconds = 8) {
    const QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000 * Slowdown()));
    while (!condition()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
  }
  bool WaitForCell(int row, int column, const std::string& text, int seconds = 8) {
    return WaitFor([&] { return Cell(row, column) == text; }, seconds);
  }

  WorkDir dir_;
  MovableClock clock_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(WindowEndToEndTest, ListShowsEverySensorAndSummaryFollowsLimitsAndErrors) {
  Start({Hall, Cellar, Attic}, {Hall, Cellar, Attic});
  ASSERT_TRUE(WaitForCell(2, Temperature, "21.5 °C")) << Cell(2, Temperature);
  ASSERT_TRUE(WaitForCell(0, Status, "OK"));

  const std::vector<std::vector<std::string>> expected = {
      {"Гостиная", "DS18B20", Hall.text(), "3 вывода", "23.5 °C", "OK"},
      {"Погреб", "DS18B20", Cellar.text(), "2 вывода ('паразитное' питание)", "-10.1 °C", "OK"},
      {"Чердак", "DS1820 / DS18S20", Attic.text(), "3 вывода", "21.5 °C", "OK"},
  };
  ASSERT_EQ(list().rowCount(), 3);
  ASSERT_EQ(list().columnCount(), 6);
  for (int row = 0; row < 3; ++row) {
    for (int column = Name; column <= Status; ++column) {
      EXPECT_EQ(Cell(row, column), expected[row][column]) << "row " << row << " column " << column;
      EXPECT_FALSE(Background(row, column).isValid()) << "row " << row << " column " << column;
    }
  }
  // The first pass's summary replaces the port's message, and stays while nothing changes.
  ASSERT_TRUE(WaitFor([&] { return StatusBar() == "Найдено 3 '1-Wire' устройства."; }))
      << StatusBar();

  // Above the upper limit of 30: the reading on light yellow, counted in the summary.
  Send("set " + Hall.text() + " 35");
  ASSERT_TRUE(WaitForCell(0, Temperature, "35.0 °C"));
  EXPECT_EQ(Background(0, Temperature), LightYellow);
  ASSERT_TRUE(WaitFor([&] {
    return StatusBar() ==
           "Найдено 3 '1-Wire' устройства.  В 1 датчике зафиксирован выход за пределы "
           "допустимой температуры";
  })) << StatusBar();

  // A damaged scratchpad: the error on light red, the reading not shown.
  Send("crc " + Cellar.text() + " on");
  ASSERT_TRUE(WaitForCell(1, Status, "Ошибка CRC"));
  EXPECT_EQ(Background(1, Status), LightRed);
  EXPECT_EQ(Cell(1, Temperature), "");
  ASSERT_TRUE(WaitFor([&] {
    return StatusBar() ==
           "Найдено 3 '1-Wire' устройства.    Обнаружен 1 датчик с ошибками в работе  В 1 "
           "датчике зафиксирован выход за пределы допустимой температуры";
  })) << StatusBar();

  // Both faults end: default backgrounds and the plain summary again.
  Send("crc " + Cellar.text() + " off");
  Send("set " + Hall.text() + " 24");
  ASSERT_TRUE(WaitFor([&] { return StatusBar() == "Найдено 3 '1-Wire' устройства."; }))
      << StatusBar();
  EXPECT_EQ(Cell(0, Temperature), "24.0 °C");
  EXPECT_FALSE(Background(0, Temperature).isValid());
  EXPECT_EQ(Cell(1, Status), "OK");
  EXPECT_FALSE(Background(1, Status).isValid());
}

TEST_F(WindowEndToEndTest, MissingSensorsAndDeadLineShowTheirTextsAndRecover) {
  Start({Hall, Cellar, Attic}, {Hall, Gone1, Cellar, Gone2, Attic});
  // Known but silent while others answer: they read all ones, no answer, until the
  // start-up search has been over the bus and found them missing.
  ASSERT_TRUE(WaitForCell(4, Temperature, "21.5 °C"));
  // The two red rows are counted as sensors with errors.
  ASSERT_TRUE(WaitFor([&] {
    return StatusBar() ==
           "Найдено 3 '1-Wire' устройства.    Обнаружено 2 датчика с ошибками в работе";
  })) << StatusBar();
  for (int row : {1, 3}) {
    EXPECT_EQ(Cell(row, Status), "Не найден");
    EXPECT_EQ(Background(row, Status), LightRed);
    EXPECT_EQ(Cell(row, Temperature), "");
  }

  // The adapter unplugged: the exchange error on every row, then, after the search that
  // ten failed passes bring, every sensor not found.
  Send("fault no-echo");
  ASSERT_TRUE(WaitForCell(0, Status, "Ошибка обмена данными"));
  EXPECT_EQ(Background(0, Status), LightRed);
  EXPECT_EQ(Cell(0, Temperature), " ");
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int row = 0; row < 5; ++row) {
          if (Cell(row, Status) != "Не найден") return false;
        }
        return true;
      },
      15));
  EXPECT_EQ(Cell(2, Name), "Погреб");
  EXPECT_EQ(Cell(2, Serial), Cellar.text());
  EXPECT_EQ(Cell(2, Temperature), "");
  EXPECT_EQ(Background(2, Status), LightRed);

  // Plugged in again: the next search finds the three on the bus; the two others stay
  // not found.
  Send("fault none");
  ASSERT_TRUE(WaitFor(
      [&] {
        return StatusBar() ==
               "Найдено 3 '1-Wire' устройства.    Обнаружено 2 датчика с ошибками в работе";
      },
      20))
      << StatusBar();
  ASSERT_TRUE(WaitForCell(0, Temperature, "23.5 °C"));
  EXPECT_EQ(Cell(0, Status), "OK");
  EXPECT_FALSE(Background(0, Status).isValid());
  for (int row : {1, 3}) EXPECT_EQ(Cell(row, Status), "Не найден");
  EXPECT_EQ(list().rowCount(), 5);
}

// A reading past the upper limit and back, then the bus unplugged and plugged in again, as
// a notification service on the session bus sees them.
TEST_F(WindowEndToEndTest, AlertsReachTheDesktopOncePerEpisode) {
  NotificationService service(SessionBusEnvironment::Address(), false);
  ASSERT_TRUE(service.registered());
  Start({Hall, Cellar, Attic}, {Hall, Cellar, Attic});
  ASSERT_TRUE(WaitForCell(0, Status, "OK"));
  auto told = [&](size_t count) {
    return WaitFor([&] { return service.calls().size() >= count; }, 20);
  };

  Send("set " + Hall.text() + " 35");
  ASSERT_TRUE(told(1));
  EXPECT_EQ(service.calls()[0].appName, "Gradovik");
  EXPECT_EQ(service.calls()[0].summary.toStdString(), "Выход за пределы: Гостиная");
  const std::string body = service.calls()[0].body.toStdString();
  EXPECT_EQ(body.rfind("Температура 35.0 °C\nДопустимо от -20 до 30 °C\nВне пределов уже ", 0), 0u)
      << body;
  EXPECT_EQ(body.substr(body.size() - Hall.text().size()), Hall.text()) << body;
  EXPECT_EQ(service.calls()[0].urgency, 1);
  EXPECT_EQ(service.calls()[0].imageSignature, "(iiibiiay)");
  EXPECT_EQ(shell_->alerts().StateOf(Hall.rom()), AlertState::OutOfLimits);
  EXPECT_EQ(shell_->alerts().States().size(), 3u);
  // More passes above the limit: no second notice.
  QTest::qWait(static_cast<int>(4000 * Slowdown()));
  EXPECT_EQ(service.calls().size(), 1u);

  clock_.SkipMinute();
  Send("set " + Hall.text() + " 24");
  ASSERT_TRUE(told(2));
  EXPECT_EQ(service.calls()[1].summary.toStdString(), "Снова в норме: Гостиная");
  EXPECT_EQ(service.calls()[1].replacesId, service.calls()[0].id) << "in the alert's place";
  EXPECT_EQ(shell_->alerts().StateOf(Hall.rom()), AlertState::Normal);

  // The adapter unplugged: one notice for the three sensors, and one when they are back.
  clock_.SkipMinute();
  Send("fault no-echo");
  ASSERT_TRUE(told(3));
  EXPECT_EQ(service.calls()[2].summary.toStdString(), "Изменилось состояние 3 датчиков");
  EXPECT_EQ(service.calls()[2].body.toStdString(),
            "Неисправны (3): Гостиная, Погреб, Чердак — Ошибка обмена данными");
  clock_.SkipMinute();
  Send("fault none");
  ASSERT_TRUE(told(4));
  EXPECT_EQ(service.calls()[3].summary.toStdString(), "Изменилось состояние 3 датчиков");
  EXPECT_EQ(service.calls()[3].body.toStdString(), "Снова в норме (3): Гостиная, Погреб, Чердак");
  EXPECT_EQ(service.calls()[2].replacesId, service.calls()[0].id) << "in the recovery's place";
  EXPECT_EQ(service.calls()[3].replacesId, service.calls()[0].id);
  QTest::qWait(static_cast<int>(2000 * Slowdown()));
  EXPECT_EQ(service.calls().size(), 4u);
}

// The history of a restarted program comes from its store: the log is off, yet the readings
// of the minute before the restart are in the history and on the chart again, under the
// sensor's new name.
TEST_F(WindowEndToEndTest, HistoryOutlivesARestart) {
  Start({Hall, Cellar}, {Hall, Cellar});
  Send("set " + Hall.text() + " 31.5");
  ASSERT_TRUE(WaitForCell(0, Temperature, "31.5 °C", 15)) << Cell(0, Temperature);
  const size_t passes = shell_->history().ExtentOf(Hall.rom()).samples;
  ASSERT_TRUE(WaitFor([&] { return shell_->history().ExtentOf(Hall.rom()).samples > passes + 1; }));
  const int64_t stopped = WallClockMs();
  ASSERT_TRUE(shell_->ShutDown());
  shell_.reset();
  Send("set " + Hall.text() + " 20");  // what the new run reads: 31.5 is the store's alone
  std::string settings = testsupport::ReadFile(dir_.path() / "Gradovik.ini");
  const std::string oldName = Hall.name, newName = "Зал";
  settings.replace(settings.find(oldName), oldName.size(), newName);
  WriteFile(dir_.path() / "Gradovik.ini", settings);
  shell_ = std::make_unique<Shell>(clock_);
  shell_->Start();
  // In minutes up to the end of the one the first run ended in: no reading of this run is 31.5.
  const auto storedPeak = [&] {
    for (const HistoryPoint& point :
         shell_->history().Series(Hall.rom(), stopped - 3600000, stopped + 60000, 60000, 0)) {
      if (point.max == 31.5f) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(storedPeak));
  ASSERT_TRUE(WaitForCell(0, Temperature, "20.0 °C", 15));
  EXPECT_TRUE(storedPeak());
  ChartWindow* chart = shell_->charts().Open(Hall.rom());
  chart->SetSpanHours(24);  // bins of minutes: the stored one is drawn whole
  const ChartLine& line = chart->view()->data().lines.at(0);
  EXPECT_EQ(line.name.toStdString(), newName);
  EXPECT_TRUE(std::any_of(line.points.begin(), line.points.end(),
                          [](const HistoryPoint& point) { return point.max == 31.5f; }));
}

}  // namespace
