// "Уведомления…" on the offscreen platform: the channels with their last result, and
// "Проверить" reaching a real receiver.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "channels/channels.h"
#include "monitor/registry.h"
#include "onewire/clock.h"
#include "tests/channels/receiver.h"
#include "ui/channels_dialog.h"

namespace {

using namespace channeltest;

TEST(ChannelsDialog, ListsTheChannelsAndTestsTheChosenOne) {
  Receiver http({"http"});
  AlertChannelsGroup group;
  group.texts = {{"Count", "2"},
                 {"Kind_1", "webhook"},
                 {"Name_1", "Дача"},
                 {"Address_1", "http://127.0.0.1:" + std::to_string(http.port()) + "/hook"},
                 {"Kind_2", "telegram"}};
  Settings settings;
  SensorAlerts alerts(settings, SystemClock());
  AlertChannels channels(AlertChannelsFrom(group), alerts, settings, SystemClock());
  channels.Start();
  ChannelsDialog dialog(&channels, nullptr);
  dialog.show();
  QTableWidget* table = dialog.table();
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 0)->text(), QString::fromUtf8("Дача"));
  EXPECT_EQ(table->item(0, 3)->text(), QString::fromUtf8("готов"));
  EXPECT_TRUE(table->item(1, 3)->text().startsWith(QString::fromUtf8("выключен — SecretFile_2")));
  EXPECT_FALSE(dialog.testButton()->isEnabled());

  table->selectRow(0);
  ASSERT_TRUE(dialog.testButton()->isEnabled());
  QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
  const auto& got = http.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const QJsonObject body = QJsonDocument::fromJson(got[0]["body"].toString().toUtf8()).object();
  EXPECT_EQ(body["kind"].toString(), "test");
  EXPECT_EQ(body["title"].toString(), QString::fromUtf8("Проверка уведомлений"));
  // The dialog follows by itself.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return table->item(0, 3)->text().startsWith(QString::fromUtf8("отправлено в ")); },
      10000));
  EXPECT_EQ(table->item(0, 4)->text(), "1");
}

TEST(ChannelsDialog, SaysWhereTheChannelsAreSetWhenThereAreNone) {
  ChannelsDialog dialog(nullptr, nullptr);
  const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_TRUE(labels[0]->text().contains("[Alerts]"));
  EXPECT_EQ(dialog.table()->rowCount(), 0);
  EXPECT_FALSE(dialog.testButton()->isEnabled());
}

}  // namespace
