// The [Alerts] group: each channel's keys checked into settings, what a bad value leaves off
// and why, and the group written back as read (none when the file had none).
#include "settings/alert_channels.h"

#include <gtest/gtest.h>

#include "settings/ini.h"

namespace {

AlertChannelsSettings From(const std::string& groupText) {
  AlertChannelsGroup group;
  LoadAlertChannelsGroup(IniFile::Parse("[Alerts]\n" + groupText), group);
  return AlertChannelsFrom(group);
}

TEST(AlertChannelsSettings, EachKindTakesItsKeysOrSaysWhatIsMissing) {
  struct Case {
    const char* channel;  // the keys of channel 1
    const char* problem;  // "" when it holds
  };
  const Case cases[] = {
      {"Kind_1 = ntfy\nAddress_1 = https://ntfy.sh/dacha", ""},
      {"Kind_1 = telegram\nSecretFile_1 = /etc/t\nTo_1 = -100", ""},
      {"Kind_1 = telegram\nTo_1 = -100", "SecretFile_1: нужен файл с токеном бота"},
      {"Kind_1 = telegram\nSecretFile_1 = /etc/t\nTo_1 = 1, 2", "To_1: нужен один chat id"},
      {"Kind_1 = email\nAddress_1 = smtps://mail:465\nFrom_1 = a@b\nTo_1 = c@d", ""},
      {"Kind_1 = email\nAddress_1 = https://mail\nFrom_1 = a@b\nTo_1 = c@d",
       "Address_1 = «https://mail»: нужен адрес smtp://узел:порт или smtps://узел:порт"},
      {"Kind_1 = email\nAddress_1 = smtp://mail:25\nFrom_1 = a@b\nTo_1 = c@d\nUser_1 = bob",
       "SecretFile_1: нужен файл с паролем для User_1"},
      {"Kind_1 = webhook\nAddress_1 = ftp://x",
       "Address_1 = «ftp://x»: нужен адрес http:// или https://"},
      {"Kind_1 = webhook\nAddress_1 = http://x\nHeaders_1 = X-A: 1; bad header: 2",
       "Headers_1: нужно «Имя: значение», несколько через «;»"},
      {"Kind_1 = webhook\nAddress_1 = http://x\nEvents_1 = limits, test",
       "Events_1 = «test»: нужны limits, failure, recovery, summary, stale, bus"},
      {"Kind_1 = webhook\nAddress_1 = http://x\nPerHour_1 = -1",
       "PerHour_1: нужно целое число от 0 до 3600"},
      {"Kind_1 = sms", "Kind_1 = «sms»: нужно email, ntfy, telegram или webhook"},
  };
  for (const Case& c : cases) {
    const AlertChannelsSettings s = From(std::string("Count = 1\n") + c.channel);
    ASSERT_EQ(s.channels.size(), 1u) << c.channel;
    EXPECT_EQ(s.channels[0].problem, c.problem) << c.channel;
  }
}

TEST(AlertChannelsSettings, ValuesAndDefaults) {
  const AlertChannelsSettings s = From(
      "Count = 2\nStaleMinutes = 30\n"
      "Kind_1 = telegram\nSecretFile_1 = /etc/t\nTo_1 = 42\n"
      "Kind_2 = webhook\nName_2 = Дача\nAddress_2 = http://x/y\nHeaders_2 = X-A: 1 ; X-B:2\n"
      "Events_2 = failure,bus\nSensors_2 = 28-000005c4b3a2-2f\nRepeatMinutes_2 = 0\n"
      "PerHour_2 = 5\n");
  ASSERT_EQ(s.channels.size(), 2u);
  EXPECT_EQ(s.staleMinutes, 30u);
  const ChannelSettings& telegram = s.channels[0];
  EXPECT_EQ(telegram.name, "telegram-1");
  EXPECT_EQ(telegram.address, "https://api.telegram.org");
  EXPECT_EQ(telegram.repeatMinutes, 10u);
  EXPECT_EQ(telegram.perHour, 20u);
  EXPECT_TRUE(telegram.events.empty());
  const ChannelSettings& hook = s.channels[1];
  EXPECT_EQ(hook.name, "Дача");
  EXPECT_EQ(hook.headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"X-B", "2"}}));
  EXPECT_EQ(hook.events, (std::set<NoticeKind>{NoticeKind::Failure, NoticeKind::BusDown}));
  EXPECT_EQ(hook.sensors, std::set<std::string>{"28-000005C4B3A2-2F"});
  EXPECT_EQ(hook.repeatMinutes, 0u);
  EXPECT_EQ(hook.perHour, 5u);
  EXPECT_EQ(hook.problem, "");
}

TEST(AlertChannelsSettings, TheGroupIsWrittenBackAsReadAndNotAtAllWhenAbsent) {
  AlertChannelsGroup group;
  LoadAlertChannelsGroup(IniFile::Parse("[Server]\nEnable = 1\n"), group);
  IniWriter none;
  SaveAlertChannelsGroup(group, none);
  EXPECT_EQ(none.Text(), IniWriter().Text());

  // Also a value the program refuses, and a channel key beyond Count is not kept.
  LoadAlertChannelsGroup(IniFile::Parse("[alerts]\nKind_1 = sms\nCOUNT = 1\nTo_2 = x\n"), group);
  IniWriter writer;
  SaveAlertChannelsGroup(group, writer);
  EXPECT_EQ(writer.Text(), IniWriter().Text() + "[Alerts]\nCount = 1\nKind_1 = sms\n");
  EXPECT_TRUE(IsAlertChannelsKey("secretfile_16"));
  EXPECT_FALSE(IsAlertChannelsKey("SecretFile_17"));
  EXPECT_FALSE(IsAlertChannelsKey("SecretFile_01"));
  EXPECT_FALSE(IsAlertChannelsKey("Password_1"));
}

}  // namespace
