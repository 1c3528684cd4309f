// The alert channels against real peers: an HTTPS receiver standing for ntfy, Telegram's API
// and a webhook, an SMTP server with STARTTLS and login, all with a test CA; a channel that
// refuses, one that never answers and one that is slow. The retries run on a virtual clock.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <thread>

#include "channels/channels.h"
#include "monitor/monitor.h"
#include "settings/ini.h"
#include "sim/virtual_bus.h"
#include "tests/channels/receiver.h"
#include "tests/monitor/sensor_passes.h"
#include "tests/support/mosquitto_process.h"

namespace {

using namespace channeltest;
using Texts = std::vector<std::pair<std::string, std::string>>;

AlertChannelsSettings FromTexts(const Texts& texts) {
  AlertChannelsGroup group;
  group.texts = texts;
  return AlertChannelsFrom(group);
}

ChannelTiming QuickTiming() {
  ChannelTiming timing;
  timing.clockCheck = std::chrono::milliseconds(5);
  timing.limits.connect = std::chrono::milliseconds(5000);
  timing.limits.whole = std::chrono::milliseconds(15000);
  return timing;
}

std::string Decoded(const QString& word) {
  const QString prefix = "=?UTF-8?B?";
  if (!word.startsWith(prefix) || !word.endsWith("?=")) return word.toStdString();
  return QByteArray::fromBase64(word.mid(prefix.size(), word.size() - prefix.size() - 2).toLatin1())
      .toStdString();
}

QJsonObject Body(const QJsonObject& record) {
  return QJsonDocument::fromJson(record["body"].toString().toUtf8()).object();
}

bool Contains(const QJsonValue& value, const std::string& part) {
  return value.toString().toStdString().find(part) != std::string::npos;
}

// Waits (real time) until the channels' statuses satisfy done.
template <typename Done>
bool WaitStatus(const AlertChannels& channels, Done done, int timeoutMs = 20000) {
  const auto deadline = Deadline(timeoutMs);
  while (TestClock::now() < deadline) {
    if (done(channels.Statuses())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done(channels.Statuses());
}

// A bus of sensors whose passes the tests write letter by letter (sensor_passes.h), merged
// into the episodes and handed to the channels as the engine does.
class ChannelsTest : public ::testing::Test {
 protected:
  ChannelsTest() {
    CheckLimits(settings_, 0, 28);
    settings_.portName.Store("/dev/ttyUSB0");
    watch_.AddSink(*this->sinkHolder_);
  }

  std::unique_ptr<AlertChannels> Channels(const Texts& texts,
                                          ChannelTiming timing = QuickTiming()) {
    auto channels =
        std::make_unique<AlertChannels>(FromTexts(texts), alerts_, settings_, clock_, timing);
    return channels;
  }

  // One pass: each letter the state of sensor i (A, B, C ...).
  void Pass(AlertChannels& channels, const std::string& letters, uint32_t thenMs = 1000) {
    Pass(std::vector<AlertChannels*>{&channels}, letters, thenMs);
  }
  // The same pass handed to each of several programs' channels.
  void Pass(const std::vector<AlertChannels*>& targets, const std::string& letters,
            uint32_t thenMs = 1000) {
    SensorList list;
    for (size_t i = 0; i < letters.size(); ++i)
      list.push_back(Record(Thermometer(static_cast<uint8_t>(i + 1)),
                            std::string("Морозилка ") + static_cast<char>('A' + i), letters[i]));
    if (letters.find('b') != std::string::npos) {
      ++stats_.failedPasses;
    } else {
      ++stats_.passes;
    }
    sinkHolder_->targets = targets;
    NotePass(list, 0, stats_);
    watch_.OnSnapshotMerged(list, stats_);
    for (AlertChannels* channels : targets) channels->OnSnapshotMerged(list, stats_);
    clock_.SleepMs(static_cast<int32_t>(thenMs));
  }
  void Passes(AlertChannels& channels, const std::string& letters, int count) {
    for (int i = 0; i < count; ++i) Pass(channels, letters);
  }

  // The notices of the episodes go to whichever channels the test passes.
  struct Forward : AlertSink {
    std::vector<AlertChannels*> targets;
    void OnAlertNotice(const AlertNotice& notice) override {
      for (AlertChannels* channels : targets) channels->OnAlertNotice(notice);
    }
  };

  Settings settings_;
  FakeClock clock_{0};
  SensorAlerts alerts_{settings_, clock_};
  AlertWatch watch_{alerts_};
  std::unique_ptr<Forward> sinkHolder_ = std::make_unique<Forward>();
  BusStats stats_;
  TestCa ca_;
  TempDir files_;
};

TEST_F(ChannelsTest, ALimitCrossingReachesEveryKindWithItsOwnRequest) {
  Receiver http({"http", "--cert", ca_.cert(), "--key", ca_.key()});
  WriteText(files_.path() + "/mail-password", "m41l-pass\n");
  Receiver smtp({"smtp", "--cert", ca_.cert(), "--key", ca_.key(), "--user", "bob",
                 "--password-file", files_.path() + "/mail-password"});
  ASSERT_NE(http.port(), 0);
  ASSERT_NE(smtp.port(), 0);
  WriteText(files_.path() + "/bot-token", "123456:AAbbCC\n");
  WriteText(files_.path() + "/hook-token", "h00k\n");
  const std::string base = "https://localhost:" + std::to_string(http.port());
  auto channels = Channels({
      {"Count", "4"},
      {"Kind_1", "ntfy"},
      {"Address_1", base + "/freezer-alerts"},
      {"CAFile_1", ca_.ca()},
      {"Kind_2", "telegram"},
      {"Address_2", base},
      {"CAFile_2", ca_.ca()},
      {"SecretFile_2", files_.path() + "/bot-token"},
      {"To_2", "-1001"},
      {"Kind_3", "webhook"},
      {"Address_3", base + "/hook"},
      {"CAFile_3", ca_.ca()},
      {"SecretFile_3", files_.path() + "/hook-token"},
      {"Headers_3", "X-Station: dacha; X-Two: 2"},
      {"Kind_4", "email"},
      {"Address_4", "smtp://localhost:" + std::to_string(smtp.port())},
      {"CAFile_4", ca_.ca()},
      {"User_4", "bob"},
      {"SecretFile_4", files_.path() + "/mail-password"},
      {"From_4", "gradovik@example.org"},
      {"To_4", "anna@example.org, ivan@example.org"},
  });
  channels->Start();
  Passes(*channels, "oo", 2);
  Passes(*channels, "ho", 3);  // the third one out of its limits raises the alert

  const auto& requests = http.WaitFor(3);
  ASSERT_EQ(requests.size(), 3u);
  const auto find = [&](const std::string& prefix) {
    for (const QJsonObject& r : requests)
      if (r["path"].toString().toStdString().rfind(prefix, 0) == 0) return r;
    return QJsonObject();
  };
  const QJsonObject ntfy = find("/freezer-alerts");
  EXPECT_EQ(ntfy["method"].toString(), "POST");
  const QJsonObject ntfyHeaders = ntfy["headers"].toObject();
  EXPECT_EQ(Decoded(ntfyHeaders["title"].toString()), "Выход за пределы: Морозилка A");
  EXPECT_EQ(ntfyHeaders["priority"].toString(), "4");
  EXPECT_TRUE(Contains(ntfyHeaders["tags"], "warning"));
  EXPECT_TRUE(Contains(ntfy["body"], "Температура 29.1 °C"))
      << ntfy["body"].toString().toStdString();
  EXPECT_TRUE(Contains(ntfy["body"], "Допустимо от 0 до 28 °C"));

  const QJsonObject telegram = find("/bot123456:AAbbCC/sendMessage");
  EXPECT_EQ(telegram["method"].toString(), "POST");
  EXPECT_EQ(telegram["headers"].toObject()["content-type"].toString(), "application/json");
  EXPECT_EQ(Body(telegram)["chat_id"].toString(), "-1001");
  EXPECT_TRUE(Contains(Body(telegram)["text"], "Выход за пределы: Морозилка A\nТемпература 29.1"));

  const QJsonObject hook = find("/hook");
  const QJsonObject hookHeaders = hook["headers"].toObject();
  EXPECT_EQ(hookHeaders["x-station"].toString(), "dacha");
  EXPECT_EQ(hookHeaders["x-two"].toString(), "2");
  EXPECT_EQ(hookHeaders["authorization"].toString(), "Bearer h00k");
  const QJsonObject json = Body(hook);
  EXPECT_EQ(json["rom"].toString().toStdString(), RomText(Thermometer(1)));
  EXPECT_EQ(json["name"].toString(), "Морозилка A");
  EXPECT_EQ(json["kind"].toString(), "limits");
  EXPECT_DOUBLE_EQ(json["temperature"].toDouble(), 29.0625);
  EXPECT_DOUBLE_EQ(json["min"].toDouble(), 0.0);
  EXPECT_DOUBLE_EQ(json["max"].toDouble(), 28.0);
  EXPECT_EQ(json["bus"].toString(), "/dev/ttyUSB0");
  EXPECT_TRUE(json["since"].toString().endsWith("Z"));
  EXPECT_TRUE(Contains(json["text"], "Вне пределов уже"));
  EXPECT_EQ(json["sensors"].toArray().size(), 1);

  const auto& mails = smtp.WaitFor(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["from"].toString(), "gradovik@example.org");
  EXPECT_EQ(mails[0]["to"].toArray().size(), 2);
  EXPECT_EQ(mails[0]["subject"].toString(), "Выход за пределы: Морозилка A");
  EXPECT_TRUE(Contains(mails[0]["text"], "Температура 29.1 °C"));
  EXPECT_TRUE(mails[0]["tls"].toBool());
  EXPECT_EQ(mails[0]["user"].toString(), "bob");

  clock_.SleepMs(60000);       // past the sensor's minute of notices
  Passes(*channels, "oo", 3);  // back: a recovery for each
  EXPECT_EQ(http.WaitFor(6).size(), 6u);
  EXPECT_EQ(smtp.WaitFor(2).size(), 2u);
  EXPECT_TRUE(Contains(smtp.records()[1]["subject"], "Снова в норме: Морозилка A"));
  ASSERT_TRUE(WaitStatus(*channels, [](const std::vector<ChannelStatus>& all) {
    return std::all_of(all.begin(), all.end(), [](const ChannelStatus& s) {
      return s.sent[static_cast<size_t>(NoticeKind::Recovery)] == 1;
    });
  }));
  for (const ChannelStatus& status : channels->Statuses()) {
    EXPECT_EQ(status.state, ChannelState::Sent);
    EXPECT_EQ(status.sent[static_cast<size_t>(NoticeKind::OutOfLimits)], 1u) << status.name;
    EXPECT_EQ(status.attempts, 2u) << status.name;
  }
}

// Without the test CA nothing is trusted, nor a certificate for another name.
TEST_F(ChannelsTest, TlsChecksThePeerAndItsHostName) {
  Receiver http({"http", "--cert", ca_.cert(), "--key", ca_.key()});
  InitDelivery();
  struct Case {
    std::string host;
    bool withCa;
    bool delivered;
  };
  for (const Case& c : {Case{"localhost", true, true}, Case{"localhost", false, false},
                        Case{"127.0.0.1", true, false}}) {
    ChannelSettings channel;
    channel.kind = ChannelKind::Webhook;
    channel.address = "https://" + c.host + ":" + std::to_string(http.port()) + "/hook";
    if (c.withCa) channel.caFile = ca_.ca();
    ChannelMessage message;
    message.title = "Проверка";
    const DeliveryResult result = Deliver(channel, "", message, {}, 0);
    EXPECT_EQ(result.ok, c.delivered) << c.host << " " << c.withCa << ": " << result.reason;
    if (!c.delivered) {
      EXPECT_NE(result.reason.find("TLS"), std::string::npos) << result.reason;
    }
  }
  EXPECT_EQ(http.WaitFor(1, 2000).size(), 1u);
}

// smtps:// speaks TLS from the first byte; a refused login is a failure, its password untold.
TEST_F(ChannelsTest, MailGoesOverTlsFromTheStartAndARefusedLoginFails) {
  WriteText(files_.path() + "/password", "pw\n");
  Receiver smtps({"smtp", "--cert", ca_.cert(), "--key", ca_.key(), "--user", "bob",
                  "--password-file", files_.path() + "/password", "--implicit-tls"});
  InitDelivery();
  ChannelSettings channel;
  channel.kind = ChannelKind::Email;
  channel.address = "smtps://localhost:" + std::to_string(smtps.port());
  channel.caFile = ca_.ca();
  channel.user = "bob";
  channel.from = "a@example.org";
  channel.to = {"b@example.org"};
  ChannelMessage message;
  message.title = "Проверка";
  message.text = "Текст";
  const DeliveryResult sent = Deliver(channel, "pw", message, {}, 0);
  EXPECT_TRUE(sent.ok) << sent.reason;
  ASSERT_EQ(smtps.WaitFor(1).size(), 1u);
  EXPECT_TRUE(smtps.records()[0]["tls"].toBool());
  EXPECT_EQ(smtps.records()[0]["user"].toString(), "bob");
  // The server keeps a refused login waiting: the attempt ends at its bound.
  DeliveryLimits brief;
  brief.connect = std::chrono::milliseconds(2000);
  brief.whole = std::chrono::milliseconds(3000);
  const DeliveryResult wrong = Deliver(channel, "not-the-password", message, brief, 0);
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.reason.find("not-the-password"), std::string::npos) << wrong.reason;
}

// 1 s, 2 s, 4 s ... up to 5 min between attempts, on the virtual clock; after an hour the
// message is lost and nothing more is tried.
TEST_F(ChannelsTest, ARefusingChannelIsRetriedOnTheBackoffAndGivenUpAfterAnHour) {
  Receiver http({"http", "--answer", "status:503"});
  auto channels = Channels({{"Count", "1"},
                            {"Kind_1", "webhook"},
                            {"Address_1", "http://127.0.0.1:" + std::to_string(http.port())}});
  channels->Start();
  ASSERT_TRUE(channels->SendTest(0));
  ASSERT_EQ(http.WaitFor(1).size(), 1u);
  const auto attempts = [&] { return channels->Statuses()[0].attempts; };
  ASSERT_TRUE(
      WaitStatus(*channels, [](const auto& s) { return s[0].state == ChannelState::Failing; }));
  EXPECT_NE(channels->Statuses()[0].result.find("сервер ответил 503; повтор через 1 с"),
            std::string::npos)
      << channels->Statuses()[0].result;
  uint32_t elapsed = 0;
  uint32_t wait = 1000;
  size_t expected = 1;
  while (elapsed + wait < 3600 * 1000) {
    clock_.SleepMs(static_cast<int32_t>(wait - 1));
    if (expected <= 3) {  // one virtual millisecond early, no attempt
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(attempts(), expected);
    }
    clock_.SleepMs(1);
    elapsed += wait;
    ++expected;
    ASSERT_EQ(http.WaitFor(expected).size(), expected) << "after " << elapsed << " ms";
    ASSERT_TRUE(WaitStatus(*channels, [&](const auto& s) {
      return s[0].attempts == expected && s[0].state == ChannelState::Failing;
    }));
    wait = std::min<uint32_t>(wait * 2, 300000);
  }
  EXPECT_EQ(channels->Statuses()[0].lost, 0u);
  clock_.SleepMs(static_cast<int32_t>(3600 * 1000 - elapsed));
  ASSERT_TRUE(WaitStatus(*channels, [](const auto& s) { return s[0].lost == 1; }));
  EXPECT_EQ(channels->QueueLength(), 0u);
  clock_.SleepMs(600000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(http.WaitFor(expected + 1, 100).size(), expected);
  // Every message of one episode went out once: the same id on every attempt.
  for (const QJsonObject& r : http.records())
    EXPECT_EQ(Body(r)["id"], Body(http.records()[0])["id"]);
}

// A server that takes the request and never answers holds its channel only: the passes go on,
// its queue stays within its bound, the other channel delivers, and a stop cuts it off.
TEST_F(ChannelsTest, ANeverAnsweringChannelCostsNothingButItsOwnQueue) {
  Receiver hang({"http", "--answer", "hang"});
  Receiver good({"http"});
  ChannelTiming timing = QuickTiming();
  timing.queueBound = 4;
  timing.limits.whole = std::chrono::milliseconds(600000);  // only the stop ends the wait
  auto channels = Channels({{"Count", "2"},
                            {"Kind_1", "ntfy"},
                            {"Address_1", "http://127.0.0.1:" + std::to_string(hang.port()) + "/t"},
                            {"PerHour_1", "1000"},
                            {"Kind_2", "webhook"},
                            {"Address_2", "http://127.0.0.1:" + std::to_string(good.port())},
                            {"PerHour_2", "1000"}},
                           timing);
  channels->Start();
  for (size_t i = 0; i < 40; ++i) {  // the readings go on meanwhile
    ASSERT_TRUE(channels->SendTest(0));
    ASSERT_TRUE(channels->SendTest(1));
    Pass(*channels, "o");
    ASSERT_EQ(good.WaitFor(i + 1).size(), i + 1u);
  }
  ASSERT_EQ(hang.WaitFor(1).size(), 1u);
  const ChannelStatus stuck = channels->Statuses()[0];
  EXPECT_EQ(stuck.queued, 4u);
  EXPECT_EQ(stuck.lost, 36u);
  EXPECT_EQ(stuck.attempts, 0u);  // the first is still waiting for its answer
  EXPECT_LE(channels->QueueLength(), 2 * timing.queueBound);
  channels->Stop();
  EXPECT_EQ(hang.records().size(), 1u);
}

// The server takes its time to answer, within the bound: each message arrives once.
TEST_F(ChannelsTest, ASlowChannelGetsEachMessageOnce) {
  Receiver slow({"http", "--answer", "slow:1.5"});
  auto channels = Channels({{"Count", "1"},
                            {"Kind_1", "webhook"},
                            {"Address_1", "http://127.0.0.1:" + std::to_string(slow.port())}});
  channels->Start();
  Passes(*channels, "oo", 3);
  Passes(*channels, "hf", 3);
  ASSERT_TRUE(WaitStatus(*channels, [](const auto& s) {
    return s[0].sent[static_cast<size_t>(NoticeKind::OutOfLimits)] == 1 &&
           s[0].sent[static_cast<size_t>(NoticeKind::Failure)] == 1;
  }));
  EXPECT_EQ(slow.WaitFor(3, 500).size(), 2u);
  EXPECT_NE(Body(slow.records()[0])["id"], Body(slow.records()[1])["id"]);
  EXPECT_EQ(channels->Statuses()[0].attempts, 2u);
}

// The token of a refused Telegram channel, a mail password and a webhook's token appear in no
// status nor line; a secret file that cannot be read leaves its channel off with its name.
TEST_F(ChannelsTest, TheSecretAppearsInNoStatusOrError) {
  Receiver http({"http", "--answer", "status:401"});
  const uint16_t closed = FreeLoopbackPort();
  WriteText(files_.path() + "/token", "777:SeCrEt-ToKeN\n");
  auto channels = Channels({
      {"Count", "5"},
      {"Kind_1", "telegram"},
      {"Address_1", "http://127.0.0.1:" + std::to_string(closed)},
      {"SecretFile_1", files_.path() + "/token"},
      {"To_1", "42"},
      {"Kind_2", "email"},
      {"Address_2", "smtp://127.0.0.1:" + std::to_string(closed)},
      {"User_2", "bob"},
      {"SecretFile_2", files_.path() + "/token"},
      {"From_2", "a@b.c"},
      {"To_2", "c@d.e"},
      {"Kind_3", "webhook"},
      {"Address_3", "http://127.0.0.1:" + std::to_string(http.port())},
      {"SecretFile_3", files_.path() + "/token"},
      {"Kind_4", "ntfy"},
      {"Address_4", "https://ntfy.invalid/t"},
      {"SecretFile_4", files_.path() + "/missing"},
      {"Kind_5", "webhook"},
      {"Address_5", "ftp://x"},
  });
  std::vector<std::string> lines;
  std::mutex linesMutex;
  channels->OnStatusChange([&](const ChannelStatus& status) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(ChannelStatusText(status));
  });
  channels->Start();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(channels->SendTest(i));
  ASSERT_TRUE(WaitStatus(*channels, [](const auto& s) {
    return s[0].state == ChannelState::Failing && s[1].state == ChannelState::Failing &&
           s[2].state == ChannelState::Failing && s[3].state == ChannelState::Off;
  }));
  EXPECT_NE(channels->Statuses()[0].result.find("в соединении отказано"), std::string::npos);
  EXPECT_NE(channels->Statuses()[2].result.find("сервер ответил 401"), std::string::npos);
  EXPECT_NE(channels->Statuses()[3].result.find(files_.path() + "/missing"), std::string::npos);
  EXPECT_FALSE(channels->SendTest(3));
  {
    std::lock_guard<std::mutex> lock(linesMutex);
    const std::string told = "уведомления webhook-5 (webhook, ftp://x): выключен — Address_5";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind(told, 0) == 0; }));
  }
  channels->Stop();
  for (const ChannelStatus& status : channels->Statuses())
    lines.push_back(ChannelStatusText(status));
  EXPECT_GE(lines.size(), 8u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("SeCrEt"), std::string::npos) << line;
  }
  EXPECT_EQ(http.WaitFor(1)[0]["headers"].toObject()["authorization"].toString(),
            "Bearer 777:SeCrEt-ToKeN");
}

// One message per episode, one reminder after the channel's delay while it lasts (not the
// desktop's own reminder as well), nothing after the recovery's message.
TEST_F(ChannelsTest, AnEpisodeIsToldOnceAndRemindedOnceAfterTheChannelsDelay) {
  Receiver http({"http"});
  auto channels = Channels({{"Count", "1"},
                            {"Kind_1", "webhook"},
                            {"Address_1", "http://127.0.0.1:" + std::to_string(http.port())},
                            {"RepeatMinutes_1", "15"}});
  channels->Start();
  Passes(*channels, "o", 3);
  Passes(*channels, "h", 3);
  ASSERT_EQ(http.WaitFor(1).size(), 1u);
  for (int minute = 0; minute < 14; ++minute) Pass(*channels, "h", 60000);  // the desktop's at 10
  EXPECT_EQ(http.WaitFor(2, 300).size(), 1u);
  clock_.SleepMs(60000);
  Pass(*channels, "h", 60000);
  ASSERT_EQ(http.WaitFor(2).size(), 2u);
  const QJsonObject reminder = Body(http.records()[1]);
  EXPECT_TRUE(reminder["reminder"].toBool());
  EXPECT_TRUE(Contains(reminder["title"], "Всё ещё: Выход за пределы"));
  for (int minute = 0; minute < 30; ++minute) Pass(*channels, "h", 60000);
  Passes(*channels, "o", 3);
  ASSERT_EQ(http.WaitFor(3).size(), 3u);
  EXPECT_EQ(Body(http.records()[2])["kind"].toString(), "recovery");
  Passes(*channels, "o", 30);
  EXPECT_EQ(http.WaitFor(4, 300).size(), 3u);
}

// Events_n and Sensors_n choose, PerHour_n bounds; the bus going down and no new readings are
// alerts of their own.
TEST_F(ChannelsTest, ChannelsTakeTheirKindsSensorsAndLimit) {
  Receiver http({"http"});
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port());
  auto channels = Channels({{"Count", "4"},
                            {"StaleMinutes", "5"},
                            {"Kind_1", "webhook"},
                            {"Address_1", url + "/failures"},
                            {"Events_1", "failure, bus"},
                            {"Kind_2", "webhook"},
                            {"Address_2", url + "/sensor-b"},
                            {"Sensors_2", RomText(Thermometer(2))},
                            {"Kind_3", "webhook"},
                            {"Address_3", url + "/one"},
                            {"PerHour_3", "1"},
                            {"Kind_4", "webhook"},
                            {"Address_4", url + "/stale"},
                            {"Events_4", "stale"}});
  channels->Start();
  Passes(*channels, "oo", 3);
  Passes(*channels, "ho", 3);  // A out of limits
  Passes(*channels, "hf", 3);  // B failed
  clock_.SleepMs(60000);       // past A's minute of notices
  Passes(*channels, "bb", 3);  // the bus down, and A failed with it
  for (int minute = 0; minute < 6; ++minute) {
    clock_.SleepMs(60000);
    channels->OnTick();  // no pass at all now: the worker is stuck
  }
  const auto& all = http.WaitFor(8);
  std::map<std::string, std::vector<std::string>> kinds;
  for (const QJsonObject& r : all)
    kinds[r["path"].toString().toStdString()].push_back(Body(r)["kind"].toString().toStdString());
  EXPECT_EQ(kinds["/failures"], (std::vector<std::string>{"failure", "failure", "bus"}));
  EXPECT_EQ(kinds["/sensor-b"], (std::vector<std::string>{"failure", "bus", "stale"}));
  EXPECT_EQ(kinds["/one"], (std::vector<std::string>{"limits"}));
  EXPECT_EQ(kinds["/stale"], (std::vector<std::string>{"stale"}));
  EXPECT_EQ(http.WaitFor(9, 300).size(), 8u);
  EXPECT_EQ(channels->Statuses()[2].dropped, 4u);  // failure, summary, bus, stale
  for (const QJsonObject& r : all) {
    if (Body(r)["kind"] == "bus") {
      EXPECT_EQ(Body(r)["title"].toString(), "Шина не отвечает");
    }
    if (Body(r)["kind"] == "stale") {
      EXPECT_EQ(Body(r)["title"].toString(), "Нет новых показаний 5 мин");
    }
  }
}

// Two programs with the same channels on one machine: the first one sends; the second takes
// over once the first has gone.
TEST_F(ChannelsTest, OnlyOneProgramSendsThroughTheSameChannels) {
  Receiver http({"http"});
  const Texts texts = {{"Count", "1"},
                       {"Kind_1", "webhook"},
                       {"Address_1", "http://127.0.0.1:" + std::to_string(http.port())}};
  auto first = Channels(texts);
  auto second = Channels(texts);
  first->Start();
  second->Start();
  EXPECT_EQ(first->Statuses()[0].state, ChannelState::Ready);
  EXPECT_EQ(second->Statuses()[0].state, ChannelState::Standby);
  for (int i = 0; i < 3; ++i) Pass({first.get(), second.get()}, "o");
  for (int i = 0; i < 3; ++i) Pass({first.get(), second.get()}, "h");
  ASSERT_EQ(http.WaitFor(1).size(), 1u);
  EXPECT_EQ(http.WaitFor(2, 300).size(), 1u);
  first.reset();
  clock_.SleepMs(60000);
  for (int i = 0; i < 3; ++i) Pass({second.get()}, "o");
  ASSERT_EQ(http.WaitFor(2).size(), 2u);
  EXPECT_TRUE(WaitStatus(*second, [](const auto& s) { return s[0].state == ChannelState::Sent; }));
}

}  // namespace
