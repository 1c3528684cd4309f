// The shell on the offscreen platform: start-up order, the commands and what they save,
// and the whole program on the in-process virtual bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <functional>

#include "app/shell.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "onewire/onewire.h"
#include "sim/virtual_bus.h"
#include "store/history_store.h"
#include "tests/support/log_line.h"
#include "tests/support/port_fixture.h"
#include "tests/support/work_dir.h"
#include "tests/web/web_test_support.h"
#include "ui/ids.h"
#include "ui/sensor_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/widgets.h"

namespace {

using testsupport::PortFixture;
using testsupport::ReadFile;
using testsupport::WorkDir;
using testsupport::WriteFile;

QString Utf8(const char* text) {
  return QString::fromUtf8(text);
}

constexpr const char* HandEditedFile =
    "; written by hand\r\n"
    "port=/dev/tty.usbserial\r\n"
    "INTERVAL = 5\r\n"
    "ThermoControl=1\r\n"
    "ThermoMin = 3\r\n"
    "ThermoMax = 30\r\n"
    "log = 1\r\n"
    "CPU_MinUsage = 1\r\n"
    "[sensors]\r\n"
    "Count = 2\r\n"
    "ID_1 = 3386706919782612264\r\n"
    "Name_1 = Кухня\r\n"
    "ID_2 = 40\r\n"
    "Name_2 = Улица\r\n";

// Runs act on the next modal dialog of owner as soon as it shows.
void WhenModalShows(QWidget& owner, std::function<void(QWidget*)> act) {
  auto* timer = new QTimer(&owner);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(modal);
    }
  });
  timer->start(5);
}

class ShellTest : public testing::Test {
 protected:
  void StartShell(EnginePaths paths = {}) {
    shell = std::make_unique<Shell>(SystemClock(), std::move(paths));
    shell->Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  }
  void TearDown() override {
    if (shell) shell->ShutDown();
  }
  MainWindow& window() { return shell->window(); }
  SettingsControls& controls() { return shell->controls(); }
  std::filesystem::path file() const { return dir.path() / "Gradovik.ini"; }
  bool Saved() const { return std::filesystem::exists(file()); }
  std::string Contents() const { return ReadFile(file()); }
  // "Свойства…" of the current row; edit gets the dialog as it opened and says whether to
  // press OK (else Cancel) where it is still open then.
  void RunProperties(const std::function<bool(SensorPropertiesDialog&)>& edit) {
    bool shown = false;
    WhenModalShows(window(), [&](QWidget* modal) {
      auto* dialog = qobject_cast<SensorPropertiesDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      shown = true;
      auto* buttons = dialog->findChild<QDialogButtonBox*>();
      const bool ok = edit(*dialog);
      if (dialog->isVisible())
        buttons->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
    window().menuItem(MenuProperties)->trigger();
    EXPECT_TRUE(shown);
  }
  void AddSensors(std::initializer_list<std::pair<const char*, uint8_t>> namesAndPresence) {
    uint8_t serial = 1;
    for (const auto& [name, present] : namesAndPresence) {
      SensorRecord record;
      record.rom = {FamilyDS18B20, serial++, 0, 0, 0, 0, 0, 0};
      record.cells[ColName].text = name;
      record.present = present;
      shell->sensors().push_back(record);
    }
    shell->view().UpdateSensorView(ViewRedraw);
  }
  std::vector<std::string> ShownNames() {
    std::vector<std::string> names;
    for (int row = 0; row < window().RowCount(); ++row) names.push_back(window().CellText(row, 0));
    return names;
  }

  WorkDir dir;
  std::unique_ptr<Shell> shell;
};

TEST_F(ShellTest, LoadingAtStartUpSavesNothingAndRequestsNoRescan) {
  WriteFile(file(), HandEditedFile);
  StartShell();
  QTest::qWait(50);
  EXPECT_EQ(Contents(), HandEditedFile) << "the file was rewritten by start-up";
  EXPECT_EQ(shell->settings().rescanRequested.load(), 0);
  EXPECT_EQ(shell->settings().portName.Load(), "/dev/tty.usbserial");
  EXPECT_EQ(shell->settings().interval.load(), 5);
  ASSERT_EQ(shell->settings().knownRoms.size(), 2u);
  EXPECT_EQ(shell->settings().knownRoms[1], (RomCode{40, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Кухня", "Улица"}));
  EXPECT_EQ(window().minSpin()->value(), 3);
  EXPECT_TRUE(controls().log.Get());
  EXPECT_TRUE(controls().lowCpu.Get());
  EXPECT_TRUE(shell->engine().BusOptions().lowCpu);
}

TEST_F(ShellTest, WithoutASettingsFileNoPortIsSelected) {
  StartShell();
  EXPECT_EQ(window().portCombo()->currentIndex(), -1);
  EXPECT_EQ(shell->settings().portName.Load(), "");
  EXPECT_EQ(window().statusField(1)->text(), QString()) << "server disabled";
  EXPECT_EQ(shell->engine().pollTimer(), nullptr);
  EXPECT_FALSE(Saved());
  EXPECT_EQ(window().statusField(0)->text(), Utf8(NoPortHint)) << "where to start";
}

// A path typed into "Порт:" and confirmed with Enter is chosen as an entry is: saved and
// opened; text still being typed is no choice.
TEST_F(ShellTest, APathTypedIntoThePortBoxIsChosenWithEnter) {
  StartShell();
  PortComboBox* combo = window().portCombo();
  combo->setFocus();
  QTest::keyClicks(combo, "/dev/serial/by-id/usb-adapter");
  EXPECT_EQ(controls().port.Get(), "") << "not yet";
  QTest::keyClick(combo, Qt::Key_Return);
  EXPECT_EQ(controls().port.Get(), "/dev/serial/by-id/usb-adapter");
  EXPECT_EQ(shell->settings().portName.Load(), "/dev/serial/by-id/usb-adapter");
  EXPECT_NE(Contents().find("Port = /dev/serial/by-id/usb-adapter\n"), std::string::npos)
      << Contents();
  combo->lineEdit()->selectAll();
  QTest::keyClicks(combo, "/dev/tty.usbserial");
  QTest::keyClick(combo, Qt::Key_Return);
  EXPECT_EQ(controls().port.Get(), "/dev/tty.usbserial") << "a listed entry typed in full";
  EXPECT_NE(Contents().find("Port = /dev/tty.usbserial\n"), std::string::npos) << Contents();
}

// A settings file that cannot be read whole is kept, so nothing of this run is saved: the
// window says so once, over status bar field 0 and in the status bar's tool tip.
TEST_F(ShellTest, AnUnreadSettingsFileIsToldOnce) {
  const QString note = Utf8("Настройки не сохраняются: файл Gradovik.ini не прочитан");
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> arrange;
    bool told;
  } cases[] = {
      {"readable", [](const auto& path) { WriteFile(path, HandEditedFile); }, false},
      {"a folder", [](const auto& path) { std::filesystem::create_directory(path); }, true},
      {"a FIFO", [](const auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, true},
      {"over the size bound",
       [](const auto& path) {
         WriteFile(path, HandEditedFile);
         std::filesystem::resize_file(path, 17u << 20);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(file());
    StartShell();
    QStatusBar* bar = window().statusBar();
    EXPECT_EQ(bar->currentMessage(), c.told ? note : QString());
    EXPECT_EQ(bar->toolTip().count(note), c.told ? 1 : 0);
    window().menuItem(MenuLog)->trigger();  // a command that saves
    EXPECT_EQ(bar->toolTip().count(note), c.told ? 1 : 0) << "told once";
    shell->ShutDown();
    shell.reset();
    std::filesystem::remove_all(file());
  }
}

// An idle server has no tick: the first one stops by itself, and a ready socket alone
// wakes the server that answers.
TEST_F(ShellTest, AReadySocketWakesTheWebServer) {
  uint16_t port = 0;
  int attempt = 0;
  do {
    if (shell) {  // another test took the port meanwhile
      shell->ShutDown();
      shell.reset();
    }
    port = webtest::FreePort();
    WriteFile(file(), "[Server]\nEnable = 1\nPort = " + std::to_string(port) + "\nIPv6 = 0\n");
    StartShell();
  } while (shell->engine().pollTimer() == nullptr && ++attempt < 20);
  ASSERT_NE(shell->engine().pollTimer(), nullptr);
  QTimer& tick = *shell->engine().pollTimer();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tick.isActive(); })) << "an idle server ticks on";
  const int client = webtest::Connect(port);
  ASSERT_GE(client, 0);
  webtest::SendAll(client, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    answer += webtest::PendingBytes(client);
    return answer.size() >= FaviconData().size();
  }));
  close(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 40);
}

// "Настройки…": the web server opens and closes as chosen, the margin and the broker go to
// the file at once, notifications follow their check; Cancel changes nothing.
TEST_F(ShellTest, TheSettingsDialogOpensTheServerAndSavesAtOnce) {
  StartShell();
  QAction* settingsItem = window().menuItem(MenuSettings);
  const auto runDialog = [&](const std::function<void(ProgramSettingsDialog&)>& edit, bool ok) {
    bool shown = false;
    WhenModalShows(window(), [&](QWidget* modal) {
      auto* dialog = qobject_cast<ProgramSettingsDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      shown = true;
      edit(*dialog);
      dialog->findChild<QDialogButtonBox*>()
          ->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
          ->click();
    });
    settingsItem->trigger();
    EXPECT_TRUE(shown);
  };
  const uint16_t port = webtest::FreePort();
  const auto changeAll = [&](ProgramSettingsDialog& dialog) {
    EXPECT_FALSE(dialog.serverCheck()->isChecked());
    EXPECT_EQ(dialog.serverPortSpin()->value(), 80);
    EXPECT_DOUBLE_EQ(dialog.marginSpin()->value(), 0.5);
    EXPECT_TRUE(dialog.notifyCheck()->isChecked());
    dialog.serverCheck()->setChecked(true);
    dialog.serverPortSpin()->setValue(port);
    dialog.marginSpin()->setValue(1.5);
    dialog.mqttCheck()->setChecked(true);
    dialog.mqttHostEdit()->setText("broker.example");
    dialog.notifyCheck()->setChecked(false);
  };
  runDialog(changeAll, false);
  EXPECT_FALSE(Saved()) << "cancelled";
  EXPECT_EQ(shell->engine().pollTimer(), nullptr);

  runDialog(changeAll, true);
  ASSERT_NE(shell->engine().pollTimer(), nullptr) << "the server listens";
  const int client = webtest::Connect(port);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
  EXPECT_EQ(shell->settings().marginTenths.load(), 15);
  EXPECT_FALSE(controls().notify.Get());
  const std::string saved = Contents();
  EXPECT_NE(saved.find("Hysteresis = 1.5\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("[Server]\nEnable = 1\nPort = " + std::to_string(port) + "\n"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("[MQTT]\nEnable = 1\nHost = broker.example\nPort = 1883\n"),
            std::string::npos)
      << saved;

  runDialog([](ProgramSettingsDialog& dialog) { dialog.serverCheck()->setChecked(false); }, true);
  EXPECT_EQ(window().statusField(1)->text(), QString()) << "field 1 empty without a server";
  EXPECT_LT(webtest::Connect(port), 0) << "closed";
}

TEST_F(ShellTest, CommandsThatSaveRewriteTheFileAtOnce) {
  StartShell();
  const struct {
    const char* name;
    std::function<void(MainWindow&)> act;
    const char* line;
  } cases[] = {
      {"log", [](MainWindow& w) { w.menuItem(MenuLog)->trigger(); }, "Log = 1\n"},
      {"interval", [](MainWindow& w) { w.intervalSpin()->setValue(30); }, "Interval = 30\n"},
      {"thermo", [](MainWindow& w) { w.thermoCheck()->click(); }, "ThermoControl = 1\n"},
      {"min", [](MainWindow& w) { w.minSpin()->stepUp(); }, "ThermoMin = 1\n"},
      {"max", [](MainWindow& w) { w.maxSpin()->stepUp(); }, "ThermoMax = 11\n"},
      {"port",
       [](MainWindow& w) {
         w.portCombo()->setCurrentIndex(0);
         emit w.portCombo()->activated(0);
       },
       "Port = /dev/tty.usbserial\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    c.act(window());
    ASSERT_TRUE(Saved()) << c.name;
    EXPECT_NE(Contents().find(c.line), std::string::npos) << c.name << ":\n" << Contents();
  }
  EXPECT_EQ(shell->settings().logEnabled.load(), 1);
  EXPECT_EQ(shell->settings().interval.load(), 30);
  EXPECT_EQ(shell->settings().thermoControl.load(), 1);
  EXPECT_EQ(shell->settings().thermoMin.load(), 1);
  EXPECT_EQ(shell->settings().thermoMax.load(), 11);
  EXPECT_TRUE(controls().log.Get());
  window().menuItem(MenuLog)->trigger();
  EXPECT_FALSE(controls().log.Get());
  EXPECT_EQ(shell->settings().logEnabled.load(), 0);
}

TEST_F(ShellTest, OptionTogglesReachTheFileOnlyAtShutdown) {
  StartShell();
  window().menuItem(MenuLowCpu)->trigger();
  window().menuItem(MenuInvert)->trigger();
  EXPECT_TRUE(controls().lowCpu.Get());
  EXPECT_TRUE(controls().invert.Get());
  EXPECT_EQ(shell->engine().BusOptions(), (MasterOptions{true, true}));
  window().menuItem(MenuInvert)->trigger();
  EXPECT_FALSE(controls().invert.Get());
  EXPECT_FALSE(shell->engine().BusOptions().invertLines) << "cleared again";
  EXPECT_TRUE(shell->engine().BusOptions().lowCpu) << "the other option kept";
  EXPECT_FALSE(Saved());
  EXPECT_TRUE(shell->ShutDown()) << "the idle worker ends in time";
  EXPECT_FALSE(window().isVisible());
  EXPECT_NE(Contents().find("CPU_MinUsage = 1\nInvert = 0\n"), std::string::npos) << Contents();
}

TEST_F(ShellTest, NotificationsAreOnByDefaultAndTheirToggleReachesTheFileAtShutdown) {
  StartShell();
  EXPECT_TRUE(controls().notify.Get());
  window().menuItem(MenuNotify)->trigger();
  EXPECT_FALSE(controls().notify.Get());
  EXPECT_FALSE(Saved());
  EXPECT_TRUE(shell->ShutDown());
  EXPECT_NE(Contents().find("Invert = 0\nNotify = 0\n[Sensors]\n"), std::string::npos)
      << Contents();
}

TEST_F(ShellTest, LimitArrowsKeepTheLimitsOneDegreeApart) {
  StartShell();
  controls().min.Set(9);
  controls().max.Set(10);
  window().minSpin()->stepUp();
  EXPECT_EQ(controls().min.Get(), 9);
  EXPECT_EQ(shell->settings().thermoMin.load(), 9);
  EXPECT_NE(Contents().find("ThermoMin = 9\nThermoMax = 10\n"), std::string::npos);

  controls().min.Set(5);
  controls().max.Set(6);
  window().maxSpin()->stepDown();
  EXPECT_EQ(controls().max.Get(), 6);
  EXPECT_EQ(shell->settings().thermoMax.load(), 6);
  EXPECT_NE(Contents().find("ThermoMin = 5\nThermoMax = 6\n"), std::string::npos);

  // Stepping apart is not corrected.
  window().minSpin()->stepDown();
  window().maxSpin()->stepUp();
  EXPECT_EQ(controls().min.Get(), 4);
  EXPECT_EQ(controls().max.Get(), 7);
}

TEST_F(ShellTest, AboutShowsTheProgramsMessageAndWhereItsFilesAre) {
  StartShell(
      {"/home/u/.config/gradovik/Gradovik.ini", "/x/state/DS18B20_Gradovik.log", "/x/state"});
  QString title, text;
  WhenModalShows(window(), [&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  window().menuItem(MenuAbout)->trigger();
  EXPECT_EQ(title, Utf8("О программе"));
  EXPECT_EQ(text.toStdString(),
            "Мониторинг температуры с использованием DS18x20.\n\n"
            "Файл настроек: /home/u/.config/gradovik/Gradovik.ini\n"
            "Лог-файл: /x/state/DS18B20_Gradovik.log");
  EXPECT_FALSE(Saved());
}

// An installed program that finds settings beside itself but keeps the user's elsewhere.
TEST_F(ShellTest, SettingsReadFromAnotherFileAreSavedToTheUsersOwnAndTheStatusBarSaysSo) {
  const std::string beside = (dir.path() / "beside.ini").string();
  WriteFile(beside, "Interval = 7\n");
  EnginePaths paths = PathsInFolder(dir.path().string());
  paths.settingsSource = beside;
  StartShell(paths);
  EXPECT_EQ(controls().interval.Get(), 7);
  EXPECT_EQ(window().statusBar()->currentMessage().toStdString(),
            "Настройки прочитаны из " + beside + "; изменения сохраняются в " + file().string());
  window().intervalSpin()->stepUp();
  EXPECT_NE(Contents().find("Interval = 8\n"), std::string::npos) << Contents();
  EXPECT_EQ(ReadFile(beside), "Interval = 7\n");
}

// The first in the status bar with the count of the others, each in the tool tip.
TEST_F(ShellTest, SettingsTheLoadDidNotTakeAreToldInTheStatusBar) {
  EnginePaths paths = PathsInFolder(dir.path().string());
  WriteFile(paths.settingsFile, "Interval = -1\nThermoControl = yes\n[General]\n");
  StartShell(paths);
  EXPECT_EQ(controls().interval.Get(), 1);
  const std::string file = paths.settingsFile;
  EXPECT_EQ(window().statusBar()->currentMessage().toStdString(),
            file +
                ":1: Interval = «-1»: нужно целое число от 1 до 65530; взято 1 (и ещё 2 — в "
                "подсказке)");
  const std::string tip = window().statusBar()->toolTip().toStdString();
  EXPECT_NE(tip.find(file + ":2: ThermoControl = «yes»: нужно 0 или 1; взято 0\n" + file +
                     ":3: [General]: неизвестная группа; её ключи не прочитаны"),
            std::string::npos)
      << tip;
}

TEST_F(ShellTest, NoNoticeWhenTheSettingsAreReadWhereTheyAreSaved) {
  StartShell(PathsInFolder(dir.path().string()));
  EXPECT_EQ(window().statusBar()->currentMessage().toStdString(), "");
}

TEST_F(ShellTest, RenameSetsTheNameUnlessTheAnswerIsEmptyOrCancelled) {
  StartShell();
  AddSensors({{"Кухня", 1}, {"Улица", 1}});
  window().sensorList()->setCurrentCell(1, 0);
  const struct {
    const char* answer;
    bool accept;
    const char* name;
  } cases[] = {{"Подвал", false, "Улица"}, {"", true, "Улица"}, {"Подвал", true, "Подвал"}};
  for (const auto& c : cases) {
    QString preset;
    WhenModalShows(window(), [&](QWidget* modal) {
      auto* dialog = qobject_cast<QInputDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), Utf8("Выбор имени датчика"));
      EXPECT_EQ(dialog->labelText(), QString());
      preset = dialog->textValue();
      dialog->setTextValue(Utf8(c.answer));
      c.accept ? dialog->accept() : dialog->reject();
    });
    const std::string before = shell->sensors()[1].cells[ColName].text;
    window().menuItem(MenuRename)->trigger();
    EXPECT_EQ(preset.toStdString(), before);
    EXPECT_EQ(shell->sensors()[1].cells[ColName].text, c.name) << c.answer << c.accept;
    EXPECT_EQ(window().CellText(1, ColName), c.name);
  }
  EXPECT_EQ(shell->sensors()[0].cells[ColName].text, "Кухня");
  EXPECT_FALSE(Saved()) << "renaming does not save";
}

// "Заменить датчик…" on a missing sensor: the new one of its family takes its name, limits,
// notices, place and history, in memory (the day's chart) and in the store (the week's),
// saved at once; the offer is there only where a replacement fits.
TEST_F(ShellTest, ReplacingAMissingSensorKeepsOneSeriesUnderTheNewRom) {
  const RomCode old{FamilyDS18B20, 0x11, 0, 0, 0, 0, 0, 0x5A};
  const RomCode fresh{FamilyDS18B20, 0x22, 0, 0, 0, 0, 0, 0x6B};
  const RomCode other{FamilyDS18S20, 0x33, 0, 0, 0, 0, 0, 0x7C};
  const int64_t hourAgo = (WallClockMs() - 3600 * 1000) / 60000 * 60000;
  {
    HistoryStore store({(dir.path() / HistoryFileName).string(), {}, WallClockMs});
    std::vector<StoredRow> rows;
    for (int m = 0; m < 30; ++m) rows.push_back({old, hourAgo + m * 60000, {}});
    for (StoredRow& row : rows) row.tally.Add(985);  // 61.5625 °C
    store.SubmitMinute(rows);
    ASSERT_TRUE(store.WaitIdle(10000));
  }
  WriteFile(file(),
            "\xEF\xBB\xBF\n[Sensors]\nCount = 2\nID_1 = " + std::to_string(RomNumber(old)) +
                "\nName_1 = Котёл\nMin_1 = 40\nMax_1 = 80\nNotify_1 = 0\nOffset_1 = -0.3\nID_2 = " +
                std::to_string(RomNumber(other)) + "\nName_2 = Улица\n");
  StartShell();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->history().ExtentOf(old).minutes == 30; }));
  // The listed two not found, the new probe and one of another family, all on buses the
  // worker (on no port here) leaves alone.
  for (SensorRecord& listed : shell->sensors()) {
    listed.present = 0;
    listed.bus = 98;
  }
  for (const RomCode& rom : {fresh, RomCode{0x22, 0x44, 0, 0, 0, 0, 0, 0x01}}) {
    SensorRecord& added = shell->sensors().emplace_back();
    added.rom = rom;
    added.cells[ColName].text = "Новый";
    added.present = 1;
    added.bus = 99;
  }
  shell->history().AddReading(fresh, WallClockMs(), 20.5f);
  shell->view().UpdateSensorView(ViewRedraw);

  const auto offered = [&](int row) {
    window().sensorList()->setCurrentCell(row, 0);
    shell->OnControl(SensorListView, SubkindRightClick);
    window().sensorPopup()->hide();
    return window().menuItem(MenuReplace)->isEnabled();
  };
  EXPECT_EQ(offered(0), true) << "the missing boiler";
  EXPECT_EQ(offered(1), false) << "Улица is missing, but no new sensor of its family is there";
  EXPECT_EQ(offered(2), true) << "the new probe";

  window().sensorList()->setCurrentCell(0, 0);
  QStringList offeredItems;
  WhenModalShows(window(), [&](QWidget* modal) {
    auto* dialog = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), Utf8("Заменить датчик"));
    EXPECT_TRUE(dialog->labelText().contains(Utf8("«Котёл»")));
    offeredItems = dialog->comboBoxItems();
    dialog->setTextValue(offeredItems.value(0));
    dialog->accept();
  });
  window().menuItem(MenuReplace)->trigger();
  EXPECT_EQ(offeredItems, QStringList{QString::fromStdString("«Новый» " + RomText(fresh))});

  ASSERT_EQ(shell->sensors().size(), 3u);
  const SensorRecord& moved = shell->sensors()[0];
  EXPECT_EQ(moved.rom, fresh);
  EXPECT_EQ(moved.cells[ColName].text, "Котёл");
  EXPECT_EQ(moved.ownLimits, (OwnLimits{400, 800}));
  EXPECT_FALSE(moved.notify);
  EXPECT_EQ(moved.calibration, Calibration{.offsetTenths = -3});
  EXPECT_EQ(moved.present, 1);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Котёл", "Улица", "Новый"}));
  const std::string saved = Contents();
  EXPECT_NE(
      saved.find("ID_1 = " + std::to_string(RomNumber(fresh)) +
                 "\nName_1 = Котёл\nMin_1 = 40.0\nMax_1 = 80.0\nNotify_1 = 0\nOffset_1 = -0.3\n"),
      std::string::npos)
      << saved;
  EXPECT_EQ(saved.find(std::to_string(RomNumber(old))), std::string::npos);

  EXPECT_EQ(shell->history().ExtentOf(old).minutes, 0u);
  EXPECT_EQ(shell->history().ExtentOf(fresh).minutes, 31u) << "the old day and its own minute";
  ChartWindow* chart = shell->charts().Open(fresh);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(chart));
  for (int hours : {24, 7 * 24}) {
    chart->SetSpanHours(hours);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chart->loading()->isHidden(); })) << hours;
    const QByteArray csv = chart->Csv();
    EXPECT_EQ(csv.count("61.5625"), 3 * 30) << hours << " h: mean, min and max of each minute";
    EXPECT_TRUE(csv.contains("20.5")) << hours;
  }
  std::vector<StoredSeries> stored;
  bool answered = false;
  ASSERT_TRUE(shell->engine().store().QuerySeries(hourAgo - 60000, WallClockMs(), 60000,
                                                  [&](std::vector<StoredSeries> series) {
                                                    stored = std::move(series);
                                                    answered = true;
                                                  }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rom, fresh);
  EXPECT_EQ(stored[0].points.size(), 30u);
}

// "Найти датчик…": the passes go on, one sensor's readings rise fast; its row is selected and
// the rename dialog asks for its name.
TEST_F(ShellTest, FindingTheWarmedSensorSelectsItsRowAndAsksItsName) {
  StartShell();
  AddSensors({{"Кухня", 1}, {"Новый", 1}, {"Улица", 1}});
  for (SensorRecord& record : shell->sensors()) {
    record.bus = 99;  // the worker (on no port here) leaves them alone
    record.reading = {true, 20.0f, true, false};
  }
  window().sensorList()->setCurrentCell(0, 0);
  window().menuItem(MenuFindSensor)->trigger();
  EXPECT_EQ(window().statusBar()->currentMessage(), Utf8("Возьмите датчик в руку…"));
  QString preset;
  WhenModalShows(window(), [&](QWidget* modal) {
    auto* dialog = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    preset = dialog->textValue();
    EXPECT_EQ(window().CurrentRow(), 1) << "the warmed sensor's row, selected";
    EXPECT_TRUE(window().statusBar()->currentMessage().startsWith(Utf8("Это датчик «Новый»")));
    dialog->setTextValue(Utf8("Кладовая"));
    dialog->accept();
  });
  // A pass every 50 ms; the second sensor warms a quarter of a degree each.
  BusStats stats;
  for (int pass = 0; pass < 40 && preset.isEmpty(); ++pass) {
    shell->sensors()[1].reading.celsius = 20.0f + 0.25f * static_cast<float>(pass);
    shell->sensors()[2].reading.celsius = pass % 2 == 0 ? 20.0f : 20.0625f;
    stats.passes = static_cast<uint64_t>(pass + 1);
    static_cast<SnapshotListener&>(shell->warmedSearch()).OnSnapshotMerged(shell->sensors(), stats);
    QTest::qWait(50);
  }
  EXPECT_EQ(preset, Utf8("Новый"));
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Кухня", "Кладовая", "Улица"}));
}

// "Экспорт имён…" and "Импорт имён…": the file the dialog names, the names back in the list,
// the window and the settings file at once, and a message of what changed.
TEST_F(ShellTest, NamesExportedAndImportedThroughTheMenu) {
  StartShell();
  AddSensors({{"Кухня", 1}, {"Улица", 0}});
  shell->sensors()[0].ownLimits = OwnLimits{180, 260};
  const std::string csv = (dir.path() / "names.csv").string();
  ASSERT_EQ(shell->ExportNamesTo(csv, NamesForm::Csv), "");
  const std::string kitchen = RomText(shell->sensors()[0].rom);
  EXPECT_EQ(ReadFile(csv), "rom,name,min,max,offset,points\n" + kitchen + ",Кухня,18.0,26.0,,\n" +
                               RomText(shell->sensors()[1].rom) + ",Улица,,,,\n");
  EXPECT_NE(shell->ExportNamesTo((dir.path() / "no-folder" / "x.csv").string(), NamesForm::Csv),
            "");

  // The alias file of another station names the kitchen; the street line is broken.
  const std::string aliases = (dir.path() / "owfs.conf").string();
  const RomCode rom = shell->sensors()[0].rom;
  char address[16];
  std::snprintf(address, sizeof address, "%02X.%02X%02X%02X%02X%02X%02X", rom[0], rom[1], rom[2],
                rom[3], rom[4], rom[5], rom[6]);
  WriteFile(aliases, std::string(address) + " = Кухня у окна\n10.XYZ = Улица\n");
  QString report;
  WhenModalShows(window(), [&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), Utf8("Импорт имён"));
    WhenModalShows(window(), [&](QWidget* shown) {
      auto* box = qobject_cast<QMessageBox*>(shown);
      ASSERT_NE(box, nullptr);
      report = box->text();
      box->accept();
    });
    dialog->selectFile(QString::fromStdString(aliases));
    static_cast<QDialog*>(dialog)->accept();
  });
  window().menuItem(MenuImportNames)->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !report.isEmpty(); }));
  EXPECT_EQ(report.toStdString(), "«Кухня у окна» " + kitchen +
                                      ": имя «Кухня» → «Кухня у окна»\nстрока 2: не адрес OWFS: "
                                      "«10.XYZ»\n");
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Кухня у окна", "Улица"}));
  EXPECT_EQ(shell->sensors()[0].ownLimits, (OwnLimits{180, 260})) << "an alias names only";
  EXPECT_NE(Contents().find("Name_1 = Кухня у окна\nMin_1 = 18.0\nMax_1 = 26.0\n"),
            std::string::npos)
      << Contents();
  EXPECT_EQ(shell->ImportNamesFrom("/dev/zero"), std::vector<std::string>{"/dev/zero: не файл"});
}

// "Свойства…" from the popup: OK saves the choices at once and hands the limits to the
// worker; Cancel changes nothing.
TEST_F(ShellTest, PropertiesDialogSavesItsChoicesAtOnceAndCancelChangesNothing) {
  WriteFile(file(), HandEditedFile);
  StartShell();
  window().sensorList()->setCurrentCell(1, 0);
  QAction* properties = window().menuItem(MenuProperties);
  ASSERT_TRUE(window().sensorPopup()->actions().contains(properties));
  const auto changeEverything = [](SensorPropertiesDialog& dialog) {
    dialog.nameEdit()->setText(Utf8("Двор"));
    dialog.ownLimitsCheck()->setChecked(true);
    dialog.maxSpin()->setValue(35.0);
    dialog.minSpin()->setValue(-30.5);
    dialog.notifyCheck()->setChecked(false);
  };
  const RomCode street = RomOfNumber(40);

  RunProperties([&](SensorPropertiesDialog& dialog) {
    changeEverything(dialog);
    return false;
  });
  EXPECT_EQ(shell->sensors()[1].cells[ColName].text, "Улица");
  EXPECT_FALSE(shell->sensors()[1].ownLimits.has_value());
  EXPECT_TRUE(shell->sensors()[1].notify);
  EXPECT_EQ(Contents(), HandEditedFile) << "cancelled: not saved";

  RunProperties([&](SensorPropertiesDialog& dialog) {
    EXPECT_EQ(dialog.nameEdit()->text(), Utf8("Улица"));
    EXPECT_EQ(dialog.romEdit()->text().toStdString(), RomText(street));
    EXPECT_TRUE(dialog.romEdit()->isReadOnly());
    EXPECT_FALSE(dialog.ownLimitsCheck()->isChecked());
    EXPECT_FALSE(dialog.minSpin()->isEnabled()) << "no limits of its own";
    EXPECT_EQ(dialog.minSpin()->text(), "3.0 °C") << "thermo control's limits to start from";
    EXPECT_EQ(dialog.maxSpin()->text(), "30.0 °C");
    EXPECT_TRUE(dialog.notifyCheck()->isChecked());
    // What the readings showed of the chip, read only.
    EXPECT_EQ(dialog.genuineLabel()->text().toStdString(),
              GenuineText(shell->sensors()[1].facts.genuine));
    EXPECT_FALSE(dialog.genuineLabel()->text().isEmpty());
    EXPECT_TRUE(dialog.warningLabel()->isHidden());
    changeEverything(dialog);
    EXPECT_TRUE(dialog.minSpin()->isEnabled());
    dialog.minSpin()->setValue(40.0);
    EXPECT_DOUBLE_EQ(dialog.minSpin()->value(), 40.0) << "kept as given";
    EXPECT_FALSE(dialog.okButton()->isEnabled()) << "limits that cross are not taken";
    EXPECT_EQ(dialog.limitsNote()->text(), Utf8("Нижний предел должен быть ниже верхнего"));
    dialog.minSpin()->setValue(-30.5);
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    EXPECT_TRUE(dialog.limitsNote()->isHidden());
    return true;
  });
  EXPECT_EQ(shell->sensors()[1].cells[ColName].text, "Двор");
  EXPECT_EQ(window().CellText(1, ColName), "Двор");
  EXPECT_NE(Contents().find("Name_2 = Двор\nMin_2 = -30.5\nMax_2 = 35.0\nNotify_2 = 0\n[Server]"),
            std::string::npos)
      << Contents();
  uint64_t version = 0;
  SensorLimitTable::Table table;
  ASSERT_TRUE(shell->settings().ownLimits.CopyIfNewer(version, table));
  EXPECT_EQ(table, (SensorLimitTable::Table{{street, OwnLimits{-305, 350}}}))
      << "the worker's copy";

  RunProperties([&](SensorPropertiesDialog& dialog) {
    EXPECT_TRUE(dialog.ownLimitsCheck()->isChecked());
    EXPECT_EQ(dialog.minSpin()->text(), "-30.5 °C");
    EXPECT_EQ(dialog.maxSpin()->text(), "35.0 °C");
    EXPECT_FALSE(dialog.notifyCheck()->isChecked());
    dialog.ownLimitsCheck()->setChecked(false);
    dialog.nameEdit()->clear();  // an empty name keeps the old one, as a rename does
    return true;
  });
  EXPECT_EQ(shell->sensors()[1].cells[ColName].text, "Двор");
  EXPECT_NE(Contents().find("Name_2 = Двор\nNotify_2 = 0\n[Server]"), std::string::npos)
      << Contents();
  ASSERT_TRUE(shell->settings().ownLimits.CopyIfNewer(version, table));
  EXPECT_TRUE(table.empty());
}

// The calibration in "Свойства…": an offset or two points, OK only for one that holds, saved
// at once and handed to the worker; the dialog says that what was recorded stays as it was.
TEST_F(ShellTest, PropertiesDialogSetsTheCalibration) {
  WriteFile(file(), HandEditedFile);
  StartShell();
  window().sensorList()->setCurrentCell(1, 0);
  const RomCode street = RomOfNumber(40);
  const auto calibrations = [&] {
    uint64_t version = 0;
    RomTable<Calibration>::Table table;
    shell->settings().calibrations.CopyIfNewer(version, table);
    return table;
  };

  RunProperties([](SensorPropertiesDialog& dialog) {
    EXPECT_EQ(dialog.calibrationKind()->currentIndex(), 0) << "none";
    EXPECT_FALSE(dialog.offsetSpin()->isEnabled());
    EXPECT_TRUE(dialog.calibrationNote()->isHidden());
    dialog.calibrationKind()->setCurrentIndex(1);
    EXPECT_TRUE(dialog.offsetSpin()->isEnabled());
    EXPECT_FALSE(dialog.okButton()->isEnabled()) << "an offset of 0 is none";
    dialog.offsetSpin()->setValue(1.5);
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    EXPECT_NE(dialog.calibrationNote()->text().toStdString().find("записанные показания остаются"),
              std::string::npos);
    return true;
  });
  EXPECT_EQ(shell->sensors()[1].calibration, (Calibration{.offsetTenths = 15}));
  EXPECT_NE(Contents().find("Name_2 = Улица\nOffset_2 = +1.5\n[Server]"), std::string::npos)
      << Contents();
  EXPECT_EQ(calibrations(), (RomTable<Calibration>::Table{{street, {.offsetTenths = 15}}}));

  RunProperties([](SensorPropertiesDialog& dialog) {
    EXPECT_EQ(dialog.calibrationKind()->currentIndex(), 1);
    EXPECT_EQ(dialog.offsetSpin()->text(), "1.5 °C");
    EXPECT_TRUE(dialog.calibrationNote()->isHidden()) << "unchanged";
    dialog.calibrationKind()->setCurrentIndex(2);
    EXPECT_FALSE(dialog.offsetSpin()->isEnabled());
    dialog.pointSpin(0, false)->setValue(20.0);
    dialog.pointSpin(0, true)->setValue(20.5);
    dialog.pointSpin(1, false)->setValue(20.5);
    dialog.pointSpin(1, true)->setValue(21.0);
    EXPECT_FALSE(dialog.okButton()->isEnabled()) << "points too close";
    EXPECT_FALSE(dialog.calibrationNote()->isHidden());
    dialog.pointSpin(0, false)->setValue(0.2);
    dialog.pointSpin(0, true)->setValue(0.0);
    dialog.pointSpin(1, false)->setValue(99.6);
    dialog.pointSpin(1, true)->setValue(100.0);
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    return true;
  });
  EXPECT_NE(Contents().find("Name_2 = Улица\nPoints_2 = 0.2 -> 0.0, 99.6 -> 100.0\n[Server]"),
            std::string::npos)
      << Contents();

  RunProperties([](SensorPropertiesDialog& dialog) {
    EXPECT_EQ(dialog.calibrationKind()->currentIndex(), 2);
    EXPECT_EQ(dialog.pointSpin(1, true)->text(), "100.0 °C");
    dialog.calibrationKind()->setCurrentIndex(0);
    return true;
  });
  EXPECT_FALSE(shell->sensors()[1].calibration.has_value());
  EXPECT_NE(Contents().find("Name_2 = Улица\n[Server]"), std::string::npos) << Contents();
  EXPECT_TRUE(calibrations().empty());
}

// The resolution in "Свойства…": OK keeps the chosen one (written into the chip by the
// worker), never the EEPROM; "Записать в память датчика" asks first, and only a confirmed
// answer asks the worker to copy it.
TEST_F(ShellTest, PropertiesDialogSetsTheResolutionAndCopiesOnlyWhenConfirmed) {
  WriteFile(file(), HandEditedFile);
  StartShell();
  window().sensorList()->setCurrentCell(1, 0);
  const RomCode street = RomOfNumber(40);  // a DS18B20
  const std::vector<BusDevice> bus{BusDevice{street}};
  const auto answer = [&](QMessageBox::StandardButton button) {
    WhenModalShows(window(), [button](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_NE(box->text().toStdString().find("ограниченное число записей"), std::string::npos);
      box->button(button)->click();
    });
  };

  RunProperties([](SensorPropertiesDialog& dialog) {
    EXPECT_EQ(dialog.resolutionBox()->currentText(), Utf8("как в датчике"));
    EXPECT_EQ(dialog.resolutionBox()->count(), 5) << "as it is, 9 to 12 bits";
    EXPECT_FALSE(dialog.eepromButton()->isEnabled()) << "nothing chosen to copy";
    dialog.resolutionBox()->setCurrentIndex(2);
    EXPECT_EQ(dialog.resolutionBox()->currentText(), Utf8("10 бит: шаг 0.25 °C, до 187.5 мс"));
    return true;
  });
  EXPECT_EQ(shell->sensors()[1].resolution, std::optional<uint8_t>(10));
  EXPECT_NE(Contents().find("Name_2 = Улица\nResolution_2 = 10\n[Server]"), std::string::npos)
      << Contents();
  uint64_t version = 0;
  RomTable<uint8_t>::Table table;
  ASSERT_TRUE(shell->settings().resolutions.CopyIfNewer(version, table));
  EXPECT_EQ(table, (RomTable<uint8_t>::Table{{street, 10}})) << "the worker's copy";
  EXPECT_TRUE(shell->settings().eepromCopies.TakeFor(bus).empty()) << "OK copies nothing";

  RunProperties([&](SensorPropertiesDialog& dialog) {
    EXPECT_EQ(dialog.resolutionBox()->currentIndex(), 2);
    answer(QMessageBox::No);
    dialog.eepromButton()->click();
    EXPECT_TRUE(dialog.isVisible()) << "refused: the dialog stays";
    dialog.resolutionBox()->setCurrentIndex(1);
    answer(QMessageBox::Yes);
    dialog.eepromButton()->click();
    return false;  // the confirmed copy closed it as OK does
  });
  EXPECT_EQ(shell->sensors()[1].resolution, std::optional<uint8_t>(9));
  EXPECT_NE(Contents().find("Resolution_2 = 9\n"), std::string::npos) << Contents();
  EXPECT_EQ(shell->settings().eepromCopies.TakeFor(bus), std::vector<RomCode>{street});
}

// Own limits given while "Термо контроль" is off say in the dialog and in the reading's tip
// that they wait for it; the dialog's check box switches it on.
TEST_F(ShellTest, OwnLimitsWhileThermoControlIsOffSayTheyWaitForIt) {
  std::string file = HandEditedFile;
  file.replace(file.find("ThermoControl=1"), 15, "ThermoControl=0");
  WriteFile(this->file(), file);
  StartShell();
  QAction* properties = window().menuItem(MenuProperties);
  const auto setLimits = [&](bool switchOn) {
    window().sensorList()->setCurrentCell(1, 0);
    WhenModalShows(window(), [&](QWidget* modal) {
      auto* dialog = qobject_cast<SensorPropertiesDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->thermoNote()->isHidden(), !dialog->ownLimitsCheck()->isChecked());
      dialog->ownLimitsCheck()->setChecked(true);
      EXPECT_FALSE(dialog->thermoNote()->isHidden());
      EXPECT_EQ(dialog->thermoNote()->text(), Utf8(OwnLimitsWaitText));
      dialog->thermoOnCheck()->setChecked(switchOn);
      dialog->okButton()->click();
    });
    properties->trigger();
  };
  setLimits(false);
  EXPECT_FALSE(controls().thermo.Get());
  EXPECT_NE(window().CellToolTip(1, ColTemperature).find(OwnLimitsWaitText), std::string::npos);
  setLimits(true);
  EXPECT_TRUE(controls().thermo.Get());
  EXPECT_EQ(shell->settings().thermoControl.load(), 1);
  EXPECT_NE(Contents().find("ThermoControl = 1\n"), std::string::npos) << Contents();
  EXPECT_EQ(window().CellToolTip(1, ColTemperature).find(OwnLimitsWaitText), std::string::npos);
  window().thermoCheck()->click();
  EXPECT_NE(window().CellToolTip(1, ColTemperature).find(OwnLimitsWaitText), std::string::npos)
      << "switched off again";
}

TEST_F(ShellTest, RenameWithoutSelectedRowAsksNothing) {
  StartShell();
  AddSensors({{"Кухня", 1}});
  bool asked = false;
  WhenModalShows(window(), [&](QWidget* modal) {
    asked = true;
    modal->close();
  });
  window().menuItem(MenuRename)->trigger();
  QTest::qWait(30);
  EXPECT_FALSE(asked);
}

TEST_F(ShellTest, DeleteMissingRemovesTheSensorsNotFoundAndRedraws) {
  StartShell();
  AddSensors({{"A", 0}, {"B", 1}, {"C", 0}, {"D", 1}});
  window().menuItem(MenuDeleteMissing)->trigger();
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"B", "D"}));
  shell->sensors()[0].cells[ColName].text = "B2";
  window().menuItem(MenuDeleteMissing)->trigger();
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"B2", "D"})) << "redrawn without removal";
  EXPECT_FALSE(Saved());
}

TEST_F(ShellTest, MoveSensorInBothDirectionsAndDropOnItself) {
  StartShell();
  AddSensors({{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}});
  shell->MoveSensor(0, 2);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"B", "C", "A", "D"}));
  shell->MoveSensor(3, 0);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"D", "B", "C", "A"}));
  shell->MoveSensor(1, 7);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"D", "B", "C", "A"}));
  // No drag has started: a drop moves nothing.
  shell->OnDrop(0);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"D", "B", "C", "A"}));
  EXPECT_FALSE(Saved());
}

TEST_F(ShellTest, DragThatEndsWithoutAMoveForgetsItsSourceRow) {
  StartShell();
  AddSensors({{"A", 1}, {"B", 1}});
  window().sensorList()->setCurrentCell(1, 0);
  // The offscreen platform ends every drag at once without a drop.
  emit window().controlEvent(SensorListView, SubkindDragStart);
  EXPECT_EQ(shell->dragSourceRow(), -1);
  shell->OnDrop(0);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ShellTest, RightClickOpensThePopupOnlyForARow) {
  StartShell();
  AddSensors({{"A", 1}, {"B", 1}});
  QWidget* viewport = window().sensorList()->viewport();
  const QPoint below(10, viewport->height() - 5);
  QContextMenuEvent outside(QContextMenuEvent::Mouse, below, viewport->mapToGlobal(below));
  QApplication::sendEvent(viewport, &outside);
  EXPECT_FALSE(window().sensorPopup()->isVisible()) << "no row selected, no popup";

  const QPoint onRow =
      window().sensorList()->visualItemRect(window().sensorList()->item(1, 0)).center();
  QTest::mousePress(viewport, Qt::RightButton, Qt::NoModifier, onRow);
  QContextMenuEvent click(QContextMenuEvent::Mouse, onRow, viewport->mapToGlobal(onRow));
  QApplication::sendEvent(viewport, &click);
  EXPECT_TRUE(window().sensorPopup()->isVisible());
  EXPECT_EQ(window().CurrentRow(), 1);
  window().sensorPopup()->hide();
}

TEST_F(ShellTest, PortChangeRequestsARescanEvenForTheSameEntry) {
  StartShell();
  // The worker ends first, so that it cannot answer a request before the test looks at it.
  shell->settings().stopRequested.store(1);
  QTest::qWait(300);
  window().portCombo()->setCurrentIndex(0);
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove(file());
    shell->settings().rescanRequested.store(0);
    emit window().portCombo()->activated(0);
    EXPECT_EQ(shell->settings().rescanRequested.load(), 1) << round;
    EXPECT_EQ(shell->settings().portName.Load(), "/dev/tty.usbserial");
    EXPECT_TRUE(Saved()) << round;
  }
}

// An adapter plugged in while the program runs appears when the list is opened again, shown
// by its by-id link. Opening selects, rescans and saves nothing; choosing the new entry, as
// the user does with a click in the open list, does all three.
TEST_F(ShellTest, AnAdapterPluggedInAfterStartCanBeChosen) {
  const struct {
    const char* settings;  // nullptr: no settings file
    QString selected;
  } starts[] = {{nullptr, QString()},
                {"Port = /dev/ttyUSB9\n", Utf8("/dev/ttyUSB9")}};  // not plugged in
  for (const auto& start : starts) {
    const PortFixture fixture;
    fixture.AddSerialPort("ttyS0", "4");
    std::filesystem::remove(file());
    if (start.settings != nullptr) WriteFile(file(), start.settings);
    StartShell();
    PortComboBox& combo = *window().portCombo();
    combo.SetDeviceRoots(fixture.dev().string(), fixture.sys().string());
    const QString adapter =
        QString::fromStdString(fixture.ByIdPath("usb-FTDI_FT232R_A1-if00-port0"));
    for (bool pluggedIn : {false, true}) {
      if (pluggedIn) {
        fixture.AddDevice("ttyUSB0");
        fixture.AddById("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB0");
      }
      combo.showPopup();
      EXPECT_EQ(combo.findText(adapter) >= 0, pluggedIn) << start.selected.toStdString();
      EXPECT_EQ(combo.findText(QString::fromStdString(fixture.DevPath("ttyUSB0"))), -1);
      EXPECT_EQ(combo.currentText(), start.selected);
      if (!pluggedIn) combo.hidePopup();
    }
    QTest::qWait(20);
    EXPECT_EQ(shell->settings().rescanRequested.load(), 0);
    EXPECT_EQ(shell->settings().portName.Load(), start.selected.toStdString());
    EXPECT_EQ(Saved(), start.settings != nullptr);
    if (start.settings != nullptr) {
      EXPECT_EQ(Contents(), start.settings) << "opening saved";
    }

    QAbstractItemView* list = combo.view();
    const QRect entry = list->visualRect(list->model()->index(combo.findText(adapter), 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, entry.center());
    EXPECT_EQ(combo.currentText(), adapter);
    EXPECT_EQ(shell->settings().portName.Load(), adapter.toStdString());
    EXPECT_NE(Contents().find("Port = " + adapter.toStdString() + "\n"), std::string::npos);
    shell->ShutDown();
    shell.reset();
  }
}

TEST_F(ShellTest, ExitAndTheCloseButtonLeaveTheEventLoop) {
  for (const std::function<void(MainWindow&)>& quit : std::vector<std::function<void(MainWindow&)>>{
           [](MainWindow& w) { w.menuItem(MenuExit)->trigger(); },
           [](MainWindow& w) { w.close(); }}) {
    std::filesystem::remove(file());
    StartShell();
    QTimer::singleShot(10, &window(), [this, quit] { quit(window()); });
    shell->Run();  // returns once the loop is left
    EXPECT_FALSE(Saved()) << "leaving the loop alone saves nothing";
    shell->ShutDown();
    EXPECT_TRUE(Saved());
    shell.reset();
  }
}

// The history starts from the log next to the program; both chart items open their chart.
TEST_F(ShellTest, ChartItemsOpenTheChartOfTheSelectedSensorAndOfAllSeededFromTheLog) {
  WriteFile(file(), HandEditedFile);
  const RomCode kitchen = RomOfNumber(3386706919782612264);
  const int64_t now = WallClockMs();
  WriteFile(dir.path() / LogFileName,
            "\xEF\xBB\xBF" + testsupport::LogLine(now - 3 * 3600 * 1000, RomText(kitchen), "19.5") +
                "\n" + testsupport::LogLine(now - 60 * 1000, RomText(kitchen), "20.5") + "\n");
  StartShell();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->history().Latest(kitchen).has_value(); }))
      << "read off the GUI thread";
  EXPECT_EQ(shell->history().Latest(kitchen)->celsius, 20.5f);

  window().sensorList()->setCurrentCell(1, 0);
  window().menuItem(MenuChart)->trigger();
  ASSERT_EQ(shell->charts().open().size(), 1u);
  EXPECT_EQ(shell->charts().open()[0]->only(), shell->sensors()[1].rom);
  EXPECT_EQ(shell->charts().open()[0]->windowTitle(), Utf8("График — Улица"));
  window().menuItem(MenuChartAll)->trigger();
  ASSERT_EQ(shell->charts().open().size(), 2u);
  ChartWindow* all = shell->charts().open()[1];
  EXPECT_FALSE(all->only().has_value());
  EXPECT_EQ(all->SpanHours(), 6) << "the shortest span that holds the three hours of the log";
  ASSERT_EQ(all->view()->data().lines.size(), 2u);
  EXPECT_TRUE(all->legend()->item(0)->text().startsWith(Utf8("Кухня\n20.5 °C, 1 мин назад")))
      << all->legend()->item(0)->text().toStdString();
}

// The whole program on the in-process virtual bus at /dev/ttySIM0.
class VirtualBusShellTest : public ShellTest {
 protected:
  void SetUp() override {
    serial.SetOpenablePath("/dev/ttySIM0");
    OwUsePlatform(serial, SystemClock());
  }
  // The worker uses the bus until the shell has ended it.
  void TearDown() override {
    ShellTest::TearDown();
    shell.reset();
    OwUsePlatform(PosixSerial(), SystemClock());
  }
  void RescanThePort() {
    emit window().portCombo()->activated(window().portCombo()->currentIndex());
  }
  QColor Background(int row, int column) {
    const QBrush brush = window().sensorList()->item(row, column)->background();
    return brush.style() == Qt::NoBrush ? QColor() : brush.color();
  }

  VirtualBus bus{SystemClock()};
  SimSerialService serial{bus};
};

// The worker finds and reads the sensors and the window shows them.
TEST_F(VirtualBusShellTest, ShowsTheSensorsOfTheVirtualBus) {
  const RomCode good = MakeRom(FamilyDS18B20, 0x0005C4B3A2);
  const RomCode damaged = MakeRom(FamilyDS18B20, 0x77);
  const RomCode old = MakeRom(FamilyDS18S20, 0x1234);
  bus.AddDevice({good, 21.5});
  bus.AddDevice({damaged, 30.0});
  bus.AddDevice({old, -10.0, PowerMode::Parasite});
  bus.SetScratchpadCrcDamaged(damaged, true);
  WriteFile(file(), "Port = /dev/ttySIM0\nInterval = 1\n[Sensors]\nCount = 1\nID_1 = " +
                        std::to_string(RomNumber(old)) + "\nName_1 = Веранда\n");
  StartShell();
  // At start-up the worker measures the known sensors only; the port choice searches.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window().CellText(0, ColStatus) == "OK"; }, 10000));
  EXPECT_EQ(window().RowCount(), 1);
  RescanThePort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window().RowCount() == 3; }, 5000));
  EXPECT_EQ(window().CellText(0, ColName), "Веранда");
  EXPECT_EQ(window().CellText(0, ColConnection), "2 вывода ('паразитное' питание)");
  int goodRow = -1, damagedRow = -1;
  for (int row = 1; row < 3; ++row) {
    EXPECT_EQ(window().CellText(row, ColName), "Новый");
    const std::string serialText = window().CellText(row, ColSerial);
    if (serialText == RomText(good)) goodRow = row;
    if (serialText == RomText(damaged)) damagedRow = row;
  }
  ASSERT_GE(goodRow, 0);
  ASSERT_GE(damagedRow, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window().CellText(goodRow, ColStatus) == "OK"; }, 5000));
  EXPECT_EQ(window().CellText(goodRow, ColTemperature), "21.5 °C");
  EXPECT_EQ(window().CellText(0, ColTemperature), "-10.0 °C");
  EXPECT_EQ(window().CellText(damagedRow, ColStatus), "Ошибка CRC");
  EXPECT_EQ(window().sensorList()->item(damagedRow, ColStatus)->background().color(),
            QColor(253, 136, 136));
  EXPECT_FALSE(window().statusField(0)->text().isEmpty());

  EXPECT_TRUE(shell->ShutDown());
  const std::string saved = Contents();
  EXPECT_NE(saved.find("Count = 3\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Name_1 = Веранда\n"), std::string::npos);
}

// "Найти датчики" searches the bus at once: a sensor plugged in after the start-up search is
// listed within seconds, long before the routine search half a minute later, and the
// search itself saves nothing.
TEST_F(VirtualBusShellTest, SearchNowListsASensorPluggedInAfterTheStart) {
  const RomCode kitchen = MakeRom(FamilyDS18B20, 0x0005C4B3A2);
  const RomCode plugged = MakeRom(FamilyDS18B20, 0x0005C4B3A3);
  bus.AddDevice({kitchen, 21.5});
  const std::string settings = "Port = /dev/ttySIM0\nInterval = 1\n[Sensors]\nCount = 1\nID_1 = " +
                               std::to_string(RomNumber(kitchen)) + "\nName_1 = Кухня\n";
  WriteFile(file(), settings);
  StartShell();
  const auto passes = [&] {
    const std::lock_guard lock(shell->shared().mutex);
    return shell->shared().snapshot.stats.passes;
  };
  // Two passes: the start-up search has ended before the sensor comes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return passes() >= 2; }, 10000));
  ASSERT_EQ(window().RowCount(), 1);
  bus.AddDevice({plugged, 4.5});

  QAction* search = window().menuItem(MenuSearch);
  EXPECT_EQ(search->text(), Utf8("Найти датчики"));
  search->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window().RowCount() == 2; }, 5000))
      << "not found by the search asked for";
  EXPECT_EQ(window().CellText(1, ColName), "Новый");
  EXPECT_EQ(window().CellText(1, ColSerial), RomText(plugged));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window().CellText(1, ColStatus) == "OK"; }, 5000));
  EXPECT_EQ(window().CellText(1, ColTemperature), "4.5 °C");
  EXPECT_EQ(window().CellText(0, ColName), "Кухня");
  EXPECT_EQ(shell->settings().rescanRequested.load(), 0) << "the worker took the request";
  EXPECT_EQ(Contents(), settings) << "the search saved";
}

// A cell's colour is its own sensor's state after a drag, a delete and a search-added row,
// also once the worker has cleared the marks of its cells.
TEST_F(VirtualBusShellTest, ColoursFollowTheirSensorsAcrossMovesAndRebuilds) {
  const RomCode kitchen = MakeRom(FamilyDS18B20, 0x0005C4B3A2);
  const RomCode gone = MakeRom(FamilyDS18B20, 0x42);
  RomCode damagedRom = MakeRom(FamilyDS18B20, 0x77);
  damagedRom[7] ^= 0x5A;  // found by the search, listed with its CRC error
  bus.AddDevice({kitchen, 21.5});
  bus.AddDevice({damagedRom, 30.0});
  WriteFile(file(), "Port = /dev/ttySIM0\nInterval = 1\n[Sensors]\nCount = 2\nID_1 = " +
                        std::to_string(RomNumber(kitchen)) + "\nName_1 = Кухня\nID_2 = " +
                        std::to_string(RomNumber(gone)) + "\nName_2 = Улица\n");
  StartShell();
  RescanThePort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window().RowCount() == 3; }, 10000));
  ASSERT_EQ(window().CellText(2, ColName), "Новый") << "the search added the damaged ROM";
  const QColor red(253, 136, 136);
  // Two passes later every mark of the search is cleared in the worker's records.
  const uint64_t passes = [&] {
    const std::lock_guard lock(shell->shared().mutex);
    return shell->shared().snapshot.stats.passes;
  }();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const std::lock_guard lock(shell->shared().mutex);
        return shell->shared().snapshot.stats.passes >= passes + 2;
      },
      10000));
  QTest::qWait(100);  // the last notice delivered
  EXPECT_EQ(Background(2, ColSerial), red);
  EXPECT_EQ(Background(1, ColStatus), red) << window().CellText(1, ColStatus);

  shell->MoveSensor(2, 0);  // what a drop of the last row on the first one does
  ASSERT_EQ(window().CellText(0, ColName), "Новый");
  const struct {
    int row;
    QColor serial;
    QColor status;
  } afterDrag[] = {{0, red, QColor()}, {1, QColor(), QColor()}, {2, QColor(), red}};
  for (const auto& expected : afterDrag) {
    EXPECT_EQ(Background(expected.row, ColSerial), expected.serial) << "row " << expected.row;
    EXPECT_EQ(Background(expected.row, ColStatus), expected.status) << "row " << expected.row;
  }

  shell->OnMenu(MenuDeleteMissing);  // "Улица" goes; the rows are rebuilt
  ASSERT_EQ(window().RowCount(), 2);
  QTest::qWait(1500);  // and a pass merged after it changes nothing
  EXPECT_EQ(window().CellText(0, ColSerial), RomText(damagedRom) + "  ОШИБКА CRC");
  EXPECT_EQ(Background(0, ColSerial), red);
  EXPECT_EQ(Background(1, ColSerial), QColor());
  EXPECT_EQ(Background(1, ColStatus), QColor()) << window().CellText(1, ColStatus);
}

}  // namespace
