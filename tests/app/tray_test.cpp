// The window closed to the notification area, on a real X display (its own Xvfb) with a
// private session bus on which the test is the desktop's tray: a StatusNotifierWatcher that
// takes the program's item and reads its icon as a panel would. Without such a tray the close
// button still ends the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QMutex>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <optional>

#include "app/shell.h"
#include "monitor/sensor_words.h"
#include "onewire/onewire.h"
#include "sim/virtual_bus.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/work_dir.h"
#include "ui/ids.h"

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

testsupport::PrivateBus* sessionBus = nullptr;

}  // namespace

// The panel's side: it keeps the items that register and reads them on a thread of its own,
// since the program answers on its GUI thread while the test waits there.
class StatusNotifierWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  explicit StatusNotifierWatcher(const QString& address)
      : connection_(QDBusConnection::connectToBus(address, QStringLiteral("test-tray"))) {
    registered_ = connection_.registerObject(
                      WatcherPath, this,
                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
                  connection_.registerService(WatcherService);
  }
  ~StatusNotifierWatcher() override {
    connection_.unregisterObject(WatcherPath);
    connection_.unregisterService(WatcherService);
    QDBusConnection::disconnectFromBus(QStringLiteral("test-tray"));
  }
  bool registered() const { return registered_; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    const QMutexLocker lock(&mutex_);
    return items_;
  }

  struct Look {
    QRgb centre = 0;  // of the largest image
    QString toolTip;
  };
  // What the panel shows of the first item, once ReadItem has read it.
  std::optional<Look> look() const {
    const QMutexLocker lock(&mutex_);
    return look_;
  }
  void ForgetLook() {
    const QMutexLocker lock(&mutex_);
    look_.reset();
  }

  // Reads the first item's icon and tool tip, as a panel does when told of a new icon.
  Q_INVOKABLE void ReadItem() {
    const QString item = items().value(0);
    QDBusMessage get = QDBusMessage::createMethodCall(
        item, ItemPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({ItemInterface, QStringLiteral("IconPixmap")});
    const QDBusReply<QDBusVariant> pixmaps = connection_.call(get, QDBus::Block, 5000);
    get.setArguments({ItemInterface, QStringLiteral("ToolTip")});
    const QDBusReply<QDBusVariant> tip = connection_.call(get, QDBus::Block, 5000);
    if (!pixmaps.isValid() || !tip.isValid()) return;
    Look look;
    look.centre = LargestCentre(pixmaps.value().variant().value<QDBusArgument>());
    look.toolTip = TitleOf(tip.value().variant().value<QDBusArgument>());
    const QMutexLocker lock(&mutex_);
    look_ = look;
  }
  // A click on the item.
  Q_INVOKABLE void ClickItem() {
    QDBusMessage activate = QDBusMessage::createMethodCall(
        items().value(0), ItemPath, ItemInterface, QStringLiteral("Activate"));
    activate.setArguments({0, 0});
    connection_.call(activate, QDBus::Block, 5000);
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    const QMutexLocker lock(&mutex_);
    items_ << service;
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  // a(iiay): ARGB32 in network byte order.
  static QRgb LargestCentre(const QDBusArgument& images) {
    int bestWidth = 0;
    QRgb centre = 0;
    images.beginArray();
    while (!images.atEnd()) {
      int width = 0, height = 0;
      QByteArray data;
      images.beginStructure();
      images >> width >> height >> data;
      images.endStructure();
      const qsizetype at = (static_cast<qsizetype>(height / 2) * width + width / 2) * 4;
      if (width <= bestWidth || data.size() < at + 4) continue;
      bestWidth = width;
      const auto byte = [&](qsizetype i) { return static_cast<uint8_t>(data[at + i]); };
      centre = qRgba(byte(1), byte(2), byte(3), byte(0));
    }
    images.endArray();
    return centre;
  }
  // (sa(iiay)ss): icon name, images, title, text.
  static QString TitleOf(const QDBusArgument& tip) {
    QString name, title, text;
    tip.beginStructure();
    tip >> name;
    tip.beginArray();
    while (!tip.atEnd()) {
      int width = 0, height = 0;
      QByteArray data;
      tip.beginStructure();
      tip >> width >> height >> data;
      tip.endStructure();
    }
    tip.endArray();
    tip >> title >> text;
    tip.endStructure();
    return title + text;
  }

  QDBusConnection connection_;
  bool registered_ = false;
  mutable QMutex mutex_;
  QStringList items_;
  std::optional<Look> look_;
};

// A tray host that has its name on the bus and never answers: it belongs to a thread that
// never runs, so no call to it is ever taken.
class DeafWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)

 public:
  explicit DeafWatcher(const QString& address)
      : connection_(QDBusConnection::connectToBus(address, QStringLiteral("deaf-tray"))) {
    registered_ =
        connection_.registerObject(WatcherPath, this, QDBusConnection::ExportAllProperties) &&
        connection_.registerService(WatcherService);
    moveToThread(&never_);
  }
  ~DeafWatcher() override {
    connection_.unregisterObject(WatcherPath);
    connection_.unregisterService(WatcherService);
    QDBusConnection::disconnectFromBus(QStringLiteral("deaf-tray"));
  }
  bool registered() const { return registered_; }
  bool hostRegistered() const { return true; }

 private:
  QDBusConnection connection_;
  QThread never_;  // never started
  bool registered_ = false;
};

namespace {

using testsupport::WorkDir;
using testsupport::WriteFile;

QString Utf8(const char* text) {
  return QString::fromUtf8(text);
}

class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    serial.SetOpenablePath("/dev/ttySIM0");
    OwUsePlatform(serial, SystemClock());
  }
  void TearDown() override {
    if (shell) shell->ShutDown();
    shell.reset();
    OwUsePlatform(PosixSerial(), SystemClock());
    if (watcher) {
      // Taken off the bus on its own thread, where it answers.
      QMetaObject::invokeMethod(
          watcher, [this] { delete watcher; }, Qt::BlockingQueuedConnection);
      watcherThread.quit();
      watcherThread.wait();
    }
  }
  // The desktop's tray, before the program's first look for one.
  void StartTray() {
    watcher = new StatusNotifierWatcher(QString::fromStdString(sessionBus->address()));
    ASSERT_TRUE(watcher->registered());
    watcher->moveToThread(&watcherThread);
    watcherThread.start();
  }
  void StartShell(const std::string& settingsFile) {
    WriteFile(dir.path() / "Gradovik.ini", settingsFile);
    shell = std::make_unique<Shell>(SystemClock());
    shell->Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell->window()));
  }
  std::optional<StatusNotifierWatcher::Look> ReadItem() {
    watcher->ForgetLook();
    QMetaObject::invokeMethod(watcher, "ReadItem", Qt::QueuedConnection);
    const bool read = QTest::qWaitFor([&] { return watcher->look().has_value(); }, 5000);
    std::optional<StatusNotifierWatcher::Look> look = watcher->look();
    return read ? look : std::nullopt;
  }
  // Until the panel shows the item in colour.
  bool ShownIn(int32_t color) {
    const QRgb wanted = QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF).rgb();
    return QTest::qWaitFor(
        [&] {
          const std::optional<StatusNotifierWatcher::Look> look = ReadItem();
          return look && look->centre == wanted;
        },
        10000);
  }
  // Runs the event loop the way the program does; true when it returned within limitMs.
  bool RunEndsWithin(int limitMs) {
    QTimer guard;
    bool timedOut = false;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::exit(0);
    });
    guard.start(limitMs);
    shell->Run();
    return !timedOut;
  }

  WorkDir dir;
  VirtualBus bus{SystemClock()};
  SimSerialService serial{bus};
  QThread watcherThread;
  StatusNotifierWatcher* watcher = nullptr;
  std::unique_ptr<Shell> shell;
};

const RomCode Kitchen = MakeRom(FamilyDS18B20, 0x0005C4B3A2);

std::string SettingsWith(const char* window) {
  return "Port = /dev/ttySIM0\nInterval = 1\nThermoControl = 1\nThermoMin = 10\nThermoMax = 30\n"
         "[Sensors]\nCount = 1\nID_1 = " +
         std::to_string(RomNumber(Kitchen)) + "\nName_1 = Кухня\n" + window;
}

// The icon is there from the start, in the colour of the worst row as the readings change;
// the close button hides the window and the program runs on; a click on the icon brings the
// window back, and "Выход" in the icon's menu ends the program.
TEST_F(TrayTest, ClosingLeavesTheProgramInTheTrayInTheColourOfTheWorstRow) {
  bus.AddDevice({Kitchen, 21.5});
  StartTray();
  StartShell(SettingsWith("[Window]\nTray = 1\n"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->tray().attached(); }, 5000));
  ASSERT_TRUE(shell->tray().available());
  EXPECT_TRUE(shell->window().menuItem(MenuTray)->isChecked());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->items().isEmpty(); }, 10000))
      << "the tray got no item";
  const struct {
    const char* what;
    std::function<void()> change;
    ListState state;
  } steps[] = {
      {"within its limits", [] {}, ListState::Fine},
      {"above them", [&] { bus.SetTemperature(Kitchen, 35.0); }, ListState::Warning},
      {"not found", [&] { bus.RemoveDevice(Kitchen); }, ListState::Error},
      {"back",
       [&] {
         bus.AddDevice({Kitchen, 21.5});
       },
       ListState::Fine},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_TRUE(ShownIn(ListStateColor(step.state))) << step.what;
    const std::optional<StatusNotifierWatcher::Look> look = ReadItem();
    ASSERT_TRUE(look);
    EXPECT_TRUE(look->toolTip.contains(Utf8(ListStateText(step.state))))
        << step.what << ": " << look->toolTip.toStdString();
  }

  shell->window().close();
  EXPECT_FALSE(shell->window().isVisible()) << "closed to the tray";
  QMetaObject::invokeMethod(watcher, "ClickItem", Qt::QueuedConnection);
  EXPECT_TRUE(QTest::qWaitFor([&] { return shell->window().isVisible(); }, 5000))
      << "a click on the icon opens the window";
  shell->window().close();
  QTimer::singleShot(100, [&] {
    const QList<QAction*> actions = shell->tray().menu()->actions();
    ASSERT_EQ(actions.back()->text(), Utf8("Выход"));
    actions.back()->trigger();
  });
  EXPECT_TRUE(RunEndsWithin(5000)) << "the program did not run on until \"Выход\"";
  EXPECT_TRUE(shell->ShutDown());
  EXPECT_FALSE(shell->tray().shown()) << "no icon left after the end";
}

// With the choice on but no notification area, the close button ends the program as it
// always did: a hidden window could not be had back.
TEST_F(TrayTest, WithoutATrayTheCloseButtonStillEndsTheProgram) {
  StartShell(SettingsWith("[Window]\nTray = 1\n"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->tray().attached(); }, 5000));
  ASSERT_FALSE(shell->tray().available());
  QTimer::singleShot(100, [&] { shell->window().close(); });
  EXPECT_TRUE(RunEndsWithin(5000));
}

// Off by default: closing ends the program, and no icon is shown although there is a tray.
TEST_F(TrayTest, OffByDefaultTheCloseButtonEndsTheProgramAndNoIconShows) {
  StartTray();
  StartShell(SettingsWith(""));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->tray().attached(); }, 5000));
  ASSERT_TRUE(shell->tray().available());
  EXPECT_FALSE(shell->window().menuItem(MenuTray)->isChecked());
  QTimer::singleShot(100, [&] { shell->window().close(); });
  EXPECT_TRUE(RunEndsWithin(5000));
  EXPECT_TRUE(watcher->items().isEmpty()) << "an icon was shown";
}

// A tray host that never answers holds up nothing: the window's loop goes on at its pace
// while the host is asked, the program does without an icon, and the close button ends it.
TEST_F(TrayTest, ATrayHostThatNeverAnswersHoldsUpNothing) {
  DeafWatcher deaf(QString::fromStdString(sessionBus->address()));
  ASSERT_TRUE(deaf.registered());
  StartShell(SettingsWith("[Window]\nTray = 1\n"));
  QElapsedTimer sinceTick;
  qint64 longestGapMs = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout,
                   [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
  sinceTick.start();
  tick.start(20);
  QTest::qWait(TrayHostDeadlineMs + 1000);
  tick.stop();
  // Qt's own look would hold the loop for its 25 s default; a tick late by a second is not
  // the machine's load.
  EXPECT_LT(longestGapMs, 1000);
  EXPECT_FALSE(shell->tray().attached()) << "an icon made without an answer";
  QTimer::singleShot(100, [&] { shell->window().close(); });
  EXPECT_TRUE(RunEndsWithin(5000));
}

}  // namespace

// The display and the session bus are the test's own, made before the application.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!testsupport::OnPath("Xvfb")) {
    std::fprintf(stderr, "Xvfb is missing\n");
    return 1;
  }
  int output = -1;
  const pid_t display = testsupport::Spawn(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, "", output);
  std::string number;
  if (display < 0 || !testsupport::ReadUntil(output, "\n", testsupport::Deadline(10000), number)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  testsupport::PrivateBus bus;
  if (bus.address().empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  sessionBus = &bus;
  setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  int result = 1;
  {
    QApplication application(argc, argv);
    result = RUN_ALL_TESTS();
  }
  kill(display, SIGTERM);
  testsupport::Reap(display, testsupport::Deadline(5000));
  return result;
}

#include "tray_test.moc"
