// The desktop notifications on a private session bus: what reaches a notification service,
// and that without one the GUI thread goes on at once.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTest>
#include <QTimer>
#include <memory>

#include "sim/virtual_bus.h"
#include "tests/monitor/sensor_passes.h"
#include "tests/support/private_bus.h"
#include "tests/support/sim_process.h"
#include "tests/ui/notification_service.h"
#include "ui/desktop_notifier.h"

namespace {

using testsupport::ActivatableService;
using testsupport::PrivateBus;
using testsupport::Slowdown;

const RomCode Boiler = Thermometer(1);

class DesktopNotifierTest : public ::testing::Test {
 protected:
  DesktopNotifierTest() { CheckLimits(settings, 0, 28); }
  ~DesktopNotifierTest() override {
    notifier.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("test-client"));
  }

  // The notifier on the bus at `address`, its capabilities asked and answered.
  void Connect(const std::string& address, int timeoutMs = NotifyTimeoutMs) {
    notifier = std::make_unique<DesktopNotifier>(
        [this] { return enabled; },
        QDBusConnection::connectToBus(QString::fromStdString(address),
                                      QStringLiteral("test-client")),
        timeoutMs);
    watch.AddSink(*notifier);
  }
  bool WaitFor(const std::function<bool()>& condition, int ms = 5000) {
    return QTest::qWaitFor(condition, static_cast<int>(ms * Slowdown()));
  }
  // Passes of one sensor at one reading, as merged snapshots.
  void Passes(int count, const SensorRecord& record) {
    for (int pass = 0; pass < count; ++pass) {
      clock.SleepMs(30000);
      ++stats.passes;
      watch.OnSnapshotMerged({record}, stats);
    }
  }

  Settings settings;
  FakeClock clock{0};
  BusStats stats;
  SensorAlerts alerts{settings, clock};
  bool enabled = true;
  std::unique_ptr<DesktopNotifier> notifier;
  AlertWatch watch{alerts};
};

TEST_F(DesktopNotifierTest, NoticesReachTheServiceWithTextsUrgencyAndIcon) {
  const struct {
    bool bodyMarkup;
    const char* body;
  } cases[] = {{true, "Котёл &lt;1&gt; &amp; ко"}, {false, "Котёл <1> & ко"}};
  for (const auto& c : cases) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    NotificationService service(QString::fromStdString(bus.address()), c.bodyMarkup);
    ASSERT_TRUE(service.registered());
    Connect(bus.address());
    ASSERT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; })) << "capabilities";

    notifier->Notify({true, "Выход за пределы: Котёл", "Котёл <1> & ко"});
    notifier->Notify({false, "Снова в норме: Котёл", "Температура 21.5 °C"});
    ASSERT_TRUE(WaitFor([&] { return service.calls().size() == 2; }));
    const NotifyCall& alert = service.calls()[0];
    EXPECT_EQ(alert.appName, "Gradovik");
    EXPECT_EQ(alert.summary, QString::fromUtf8("Выход за пределы: Котёл"));
    EXPECT_EQ(alert.body, QString::fromUtf8(c.body)) << c.bodyMarkup;
    EXPECT_EQ(alert.urgency, 2);
    EXPECT_EQ(alert.imageSignature, "(iiibiiay)");
    EXPECT_EQ(service.calls()[1].urgency, 1);
    EXPECT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; })) << "answers taken";
    notifier.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("test-client"));
  }
}

TEST_F(DesktopNotifierTest, EpisodesAreFollowedWithTheCheckMarkOffButNotTold) {
  PrivateBus bus;
  NotificationService service(QString::fromStdString(bus.address()), false);
  ASSERT_TRUE(service.registered());
  Connect(bus.address());
  enabled = false;
  Passes(AlertPasses, Record(Boiler, "Котёл", 'h'));
  EXPECT_EQ(alerts.StateOf(Boiler), AlertState::OutOfLimits);
  enabled = true;
  Passes(AlertPasses, Record(Boiler, "Котёл", 'o'));
  ASSERT_TRUE(WaitFor([&] { return service.calls().size() == 1; }));
  EXPECT_EQ(service.calls()[0].summary, QString::fromUtf8("Снова в норме: Котёл"));
  QTest::qWait(100);
  EXPECT_EQ(service.calls().size(), 1u) << "the alert was not told while switched off";
}

// Without a service the call returns at once; what the bus answers, or its silence until
// the timeout, arrives later while the event loop goes on.
TEST_F(DesktopNotifierTest, WithoutAServiceTheGuiThreadGoesOnAtOnce) {
  constexpr int TimeoutMs = 1000;
  const struct {
    const char* name;
    std::vector<ActivatableService> services;  // empty: no service at all
    bool busRuns;
    bool staysPending;  // the bus starts a service that never claims its name
  } cases[] = {
      {"no session bus", {}, false, false},
      {"a bus without the service", {}, true, false},
      {"a service that never comes up",
       {{"org.freedesktop.Notifications", "/bin/sleep 4"}},
       true,
       true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<PrivateBus> bus;
    std::string address = "unix:path=/nonexistent/gradovik-test-bus";
    if (c.busRuns) {
      bus = std::make_unique<PrivateBus>(c.services, 3000);
      ASSERT_FALSE(bus->address().empty()) << c.name;
      address = bus->address();
    }
    Connect(address, TimeoutMs);
    ASSERT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; }, 3 * TimeoutMs)) << c.name;

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    bool answered = true;
    QObject::connect(notifier.get(), &DesktopNotifier::callFinished,
                     [&](bool ok) { answered = ok; });
    notifier->Notify({true, "Неисправность: Котёл", "Ошибка CRC"});
    EXPECT_EQ(notifier->pendingCalls(), c.busRuns ? 1 : 0)
        << c.name << ": the call returned before any answer";
    if (c.staysPending) {
      // The loop keeps turning while the call waits for its timeout.
      ASSERT_TRUE(WaitFor([&] { return ticks >= 10; })) << c.name;
      EXPECT_EQ(notifier->pendingCalls(), 1) << c.name;
    }
    ASSERT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; }, 3 * TimeoutMs)) << c.name;
    EXPECT_FALSE(c.busRuns && answered) << c.name << ": the call failed, quietly";
    notifier.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("test-client"));
  }
}

}  // namespace
