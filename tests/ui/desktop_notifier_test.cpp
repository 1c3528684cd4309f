// The desktop notifications on a private session bus: what reaches a notification service,
// and that without one the GUI thread goes on at once.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>

#include "monitor/monitor.h"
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
    // A watch of its own for each notifier: a sink must outlive the watch it is added to.
    watch.emplace(alerts);
    watch->AddSink(*notifier);
  }
  bool WaitFor(const std::function<bool()>& condition, int ms = 5000) {
    return QTest::qWaitFor(condition, static_cast<int>(ms * Slowdown()));
  }
  // Passes of one sensor at one reading, as merged snapshots.
  void Passes(int count, const SensorRecord& record) { Passes(count, SensorList{record}); }
  void Passes(int count, const SensorList& sensors, int32_t spacingMs = 30000) {
    for (int pass = 0; pass < count; ++pass) {
      clock.SleepMs(spacingMs);
      ++stats.passes;
      SensorList merged = sensors;
      NotePass(merged, 0, stats);
      watch->OnSnapshotMerged(merged, stats);
    }
  }
  // Sensors Д1.. all at the same pass letter, the notices of some off.
  static SensorList Bus(int count, char seen, std::vector<int> silent = {}) {
    SensorList sensors;
    for (int i = 1; i <= count; ++i) {
      sensors.push_back(
          Record(Thermometer(static_cast<uint8_t>(i)), "Д" + std::to_string(i), seen));
      sensors.back().notify = std::find(silent.begin(), silent.end(), i) == silent.end();
    }
    return sensors;
  }
  // Waits for the service to have had `count` calls, then a little longer for any more.
  bool Told(const NotificationService& service, size_t count) {
    if (!WaitFor([&] { return service.calls().size() >= count && notifier->pendingCalls() == 0; }))
      return false;
    QTest::qWait(50);
    return service.calls().size() == count;
  }

  Settings settings;
  FakeClock clock{0};
  BusStats stats;
  SensorAlerts alerts{settings, clock};
  bool enabled = true;
  std::unique_ptr<DesktopNotifier> notifier;
  std::optional<AlertWatch> watch{std::in_place, alerts};
};

// With a service that reads markup in the body, and with one that does not. One service a
// test: a case of its own for each, as Qt's D-Bus thread lets go of a service only later.
class NoticeTextTest : public DesktopNotifierTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoticeTextTest, NoticesReachTheServiceWithTextsUrgencyAndIcon) {
  const bool bodyMarkup = GetParam();
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  NotificationService service(QString::fromStdString(bus.address()), bodyMarkup);
  ASSERT_TRUE(service.registered());
  Connect(bus.address());
  ASSERT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; })) << "capabilities";

  notifier->Notify({.urgent = true,
                    .summary = "Неисправность: Котёл",
                    .body = "Котёл <1> & ко",
                    .critical = true});
  notifier->Notify({.summary = "Снова в норме: Котёл", .body = "Температура 21.5 °C"});
  ASSERT_TRUE(WaitFor([&] { return service.calls().size() == 2; }));
  const NotifyCall& alert = service.calls()[0];
  EXPECT_EQ(alert.appName, "Gradovik");
  EXPECT_EQ(alert.summary, QString::fromUtf8("Неисправность: Котёл"));
  EXPECT_EQ(alert.body,
            QString::fromUtf8(bodyMarkup ? "Котёл &lt;1&gt; &amp; ко" : "Котёл <1> & ко"));
  EXPECT_EQ(alert.urgency, 2);
  EXPECT_EQ(alert.imageSignature, "(iiibiiay)");
  EXPECT_EQ(service.calls()[1].urgency, 1);
  EXPECT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; })) << "answers taken";
}

INSTANTIATE_TEST_SUITE_P(BodyMarkup, NoticeTextTest, ::testing::Bool());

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

// Each sensor's notice takes the place of its last one on the desktop: the recovery that of
// its alert, the next alert that of the recovery. Urgency and expiry follow the kind.
TEST_F(DesktopNotifierTest, ASensorsNoticeTakesThePlaceOfItsLastOne) {
  PrivateBus bus;
  NotificationService service(QString::fromStdString(bus.address()), false);
  ASSERT_TRUE(service.registered());
  Connect(bus.address());
  const struct {
    char seen;
    int passes;
    const char* summary;
    int urgency;
    int expireTimeout;
  } steps[] = {
      {'h', AlertPasses, "Выход за пределы: Котёл", 1, -1},
      {'h', 20, "Выход за пределы: Котёл", 2, -1},  // still out ten minutes on
      {'o', AlertPasses, "Снова в норме: Котёл", 1, ShortExpiryMs},
      {'f', AlertPasses, "Неисправность: Котёл", 2, -1},
      {'o', AlertPasses, "Снова в норме: Котёл", 1, ShortExpiryMs},
  };
  size_t calls = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.summary);
    Passes(step.passes, Record(Boiler, "Котёл", step.seen));
    ASSERT_TRUE(Told(service, ++calls));
    const NotifyCall& call = service.calls().back();
    EXPECT_EQ(call.summary, QString::fromUtf8(step.summary));
    EXPECT_EQ(call.urgency, step.urgency);
    EXPECT_EQ(call.expireTimeout, step.expireTimeout);
    EXPECT_EQ(call.replacesId, calls == 1 ? 0u : service.calls().front().id);
  }
  EXPECT_EQ(service.shown(), std::vector<uint>{service.calls().front().id}) << "one notice";
}

// The adapter unplugged with two of five sensors in an episode told seconds ago: one summary
// names all five and takes the place of both their notices; the one when they are back
// takes the place of the summary.
TEST_F(DesktopNotifierTest, AnUnplugGivesOneSummaryInThePlaceOfTheSensorsNotices) {
  PrivateBus bus;
  NotificationService service(QString::fromStdString(bus.address()), false);
  ASSERT_TRUE(service.registered());
  Connect(bus.address());
  SensorList sensors = Bus(5, 'o');
  sensors[0] = Record(Thermometer(1), "Д1", 'h');
  sensors[1] = Record(Thermometer(2), "Д2", 'f');
  Passes(AlertPasses, sensors);
  ASSERT_TRUE(Told(service, 2));
  const uint first = service.calls()[0].id, second = service.calls()[1].id;

  Passes(AlertPasses, Bus(5, 'b'), 1000);
  ASSERT_TRUE(Told(service, 3));
  const NotifyCall& summary = service.calls()[2];
  EXPECT_EQ(summary.summary, QString::fromUtf8("Изменилось состояние 5 датчиков"));
  EXPECT_EQ(summary.body.toStdString(),
            "Неисправны (5): Д1, Д2, Д3, Д4, Д5 — Нет ответа от '1-Wire' устройств");
  EXPECT_EQ(summary.urgency, 2);
  EXPECT_EQ(summary.replacesId, first);
  ASSERT_TRUE(WaitFor([&] { return service.closed() == std::vector<uint>{second}; }));
  EXPECT_EQ(service.shown(), std::vector<uint>{first});

  Passes(AlertPasses, Bus(5, 'o'), 1000);
  ASSERT_TRUE(Told(service, 4));
  EXPECT_EQ(service.calls()[3].body.toStdString(), "Снова в норме (5): Д1, Д2, Д3, Д4, Д5");
  EXPECT_EQ(service.calls()[3].replacesId, first);
  EXPECT_EQ(service.calls()[3].expireTimeout, ShortExpiryMs);
  EXPECT_EQ(service.shown(), std::vector<uint>{first});
}

// Sequences of passes over five sensors, one letter each: no notice of the program is left
// on the desktop telling of an episode that is over. What may stay are recoveries, which
// expire on their own; after an exit or the switch-off nothing stays. A case a test process:
// one notification service each.
enum class SequenceEnd { Running, Exit, SwitchOff };
struct SequenceStep {
  const char* seen;
  int32_t spacingMs;
};
struct NoticeSequence {
  const char* name;
  std::vector<SequenceStep> steps;
  SequenceEnd end;
  std::vector<SequenceStep> after;  // once it has ended
};
const NoticeSequence NoticeSequences[] = {
    {"one_episode", {{"hoooo", 30000}, {"ooooo", 30000}}, SequenceEnd::Running, {}},
    {"unplugged_and_plugged_in_again",
     {{"hfooo", 30000}, {"bbbbb", 1000}, {"ooooo", 1000}},
     SequenceEnd::Running,
     {}},
    {"plugged_in_again_with_one_sensor_failing_which_recovers_later",
     {{"bbbbb", 30000}, {"oooof", 1000}, {"ooooo", 30000}},
     SequenceEnd::Running,
     {}},
    {"plugged_in_again_with_one_sensor_failing_which_recovers_seconds_later",
     {{"bbbbb", 30000}, {"oooof", 1000}, {"ooooo", 1000}},
     SequenceEnd::Running,
     {}},
    {"an_alert_beside_a_failure_of_three_all_over_together",
     {{"hoooo", 30000}, {"hfffo", 30000}, {"ooooo", 30000}},
     SequenceEnd::Running,
     {}},
    {"exit_during_a_failure", {{"hfooo", 30000}}, SequenceEnd::Exit, {}},
    {"switched_off_during_an_alert",
     {{"hoooo", 30000}},
     SequenceEnd::SwitchOff,
     {{"ooooo", 30000}}},
};

class NoticeSequenceTest : public DesktopNotifierTest,
                           public ::testing::WithParamInterface<NoticeSequence> {};

TEST_P(NoticeSequenceTest, NoNoticeIsLeftOpenOnceItsEpisodeIsOver) {
  using End = SequenceEnd;
  using Step = SequenceStep;
  const NoticeSequence& sequence = GetParam();
  PrivateBus bus;
  NotificationService service(QString::fromStdString(bus.address()), false);
  ASSERT_TRUE(service.registered());
  Connect(bus.address());
  const auto run = [&](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SensorList sensors;
      for (int i = 0; i < 5; ++i)
        sensors.push_back(Record(Thermometer(static_cast<uint8_t>(i + 1)),
                                 "Д" + std::to_string(i + 1), step.seen[i]));
      Passes(AlertPasses, sensors, step.spacingMs);
      ASSERT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; })) << step.seen;
    }
  };
  run(sequence.steps);
  ASSERT_FALSE(service.calls().empty());
  if (sequence.end != End::Running) {
    enabled = sequence.end != End::SwitchOff;
    notifier->CloseAll();
    ASSERT_TRUE(WaitFor([&] { return notifier->pendingCalls() == 0; }));
  }
  const size_t calls = service.calls().size();
  run(sequence.after);
  EXPECT_EQ(service.calls().size(), calls) << "nothing told once switched off";
  for (uint id : service.shown()) {
    const auto last = std::find_if(service.calls().rbegin(), service.calls().rend(),
                                   [&](const NotifyCall& call) { return call.id == id; });
    ASSERT_NE(last, service.calls().rend());
    EXPECT_TRUE(sequence.end == End::Running && last->expireTimeout == ShortExpiryMs)
        << "left open: " << last->summary.toStdString() << " / " << last->body.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, NoticeSequenceTest, ::testing::ValuesIn(NoticeSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// A sensor with "Уведомлять" off sends nothing, alone or among others.
TEST_F(DesktopNotifierTest, ASensorWithItsNoticesOffSendsNothing) {
  PrivateBus bus;
  NotificationService service(QString::fromStdString(bus.address()), false);
  ASSERT_TRUE(service.registered());
  Connect(bus.address());
  Passes(AlertPasses, Bus(1, 'f', {1}));
  Passes(AlertPasses, Bus(1, 'o', {1}));
  EXPECT_EQ(alerts.StateOf(Thermometer(1)), AlertState::Normal);
  Passes(AlertPasses, Bus(3, 'f', {2}));
  ASSERT_TRUE(Told(service, 2));
  EXPECT_EQ(service.calls()[0].summary, QString::fromUtf8("Неисправность: Д1"));
  EXPECT_EQ(service.calls()[1].summary, QString::fromUtf8("Неисправность: Д3"));
  EXPECT_EQ(alerts.StateOf(Thermometer(2)), AlertState::Failed) << "followed all the same";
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
    notifier->Notify({.urgent = true, .summary = "Неисправность: Котёл", .body = "Ошибка CRC"});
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
