// The requests' bytes where no server shows a fault: names that are not UTF-8, line breaks
// in settings that would start a header of their own, a mail's date under a locale with
// names of its own.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include <QJsonDocument>
#include <QJsonObject>

#include "channels/messages.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ChannelMessages, EveryRequestStaysWellFormedWhateverTheNamesHold) {
  ChannelSettings channel;
  channel.address = "https://hooks.example/x";
  channel.from = "a@b.c\r\nBcc: spy@example.org";
  channel.to = {"d@e.f"};
  ChannelMessage message;
  message.kind = NoticeKind::Failure;
  message.title = "Неисправность: \"Кухня\"\xff";
  message.text = "Ошибка CRC\nПоследнее показание 12 мин назад";
  message.sensors.push_back({"28-000005C4B3A2-2F", "Кухня\"\\\x01", std::nullopt, 2.0, 8.0});
  const ChannelRequest hook = WebhookRequest(channel, "", message);
  QJsonParseError error{};
  const QJsonObject json =
      QJsonDocument::fromJson(QByteArray::fromStdString(hook.body), &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << hook.body;
  EXPECT_EQ(json["name"].toString(), QString::fromUtf8("Кухня\"\\\x01"));
  EXPECT_TRUE(json["temperature"].isNull());
  EXPECT_EQ(json["kind"].toString(), "failure");
  EXPECT_EQ(json["title"].toString(), QString::fromUtf8("Неисправность: \"Кухня\"\xEF\xBF\xBD"));

  const std::string mail = MailText(channel, message, 0);
  EXPECT_EQ(mail.find("\r\nBcc:"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_EQ(EncodedWord("Plain ASCII"), "Plain ASCII");
  EXPECT_EQ(WithoutSecret("bot123:abc/sendMessage and 123:abc", "123:abc"),
            "bot***/sendMessage and ***");
}

// The month of 2027-01-03 as strftime names it under the process locale.
std::string LocaleMonth() {
  const time_t sunday = 1798992300;
  tm parts{};
  gmtime_r(&sunday, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%b", &parts);
  return text;
}

// The Russian locale for LC_TIME: the system's, or one made in folder from the system's
// locale sources; false when neither can be had.
bool UseRussianTime(const std::string& folder) {
  if (std::setlocale(LC_TIME, "ru_RU.UTF-8") != nullptr) return true;
  const std::string made = folder + "/ru_RU.UTF-8";
  const std::string command = "localedef -i ru_RU -f UTF-8 '" + made + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  setenv("LOCPATH", folder.c_str(), 1);
  return std::setlocale(LC_TIME, "ru_RU.UTF-8") != nullptr;
}

std::string DateLine(int64_t unixMs) {
  ChannelSettings channel;
  channel.from = "a@b.c";
  channel.to = {"d@e.f"};
  const std::string mail = MailText(channel, ChannelMessage{}, unixMs);
  if (mail.rfind("Date: ", 0) != 0) return "";  // its first line
  return mail.substr(6, mail.find("\r\n") - 6);
}

// A mail's Date header has mail's English names whatever the locale the program runs under
// (the window program takes the user's).
TEST(ChannelMessages, TheMailsDateHasEnglishNamesUnderARussianLocale) {
  testsupport::TempDir folder;
  if (!UseRussianTime(folder.path())) GTEST_SKIP() << "no Russian locale can be had here";
  EXPECT_NE(LocaleMonth(), "Jan") << "the locale names the months in Russian";
  const struct {
    int64_t unixMs;
    const char* date;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {1798992300000, "Sun, 03 Jan 2027 16:05:00 +0000"},
      {1810339201000, "Sat, 15 May 2027 00:00:01 +0000"},
      {1812369600000, "Mon, 07 Jun 2027 12:00:00 +0000"},
      {1830240547999, "Fri, 31 Dec 2027 08:09:07 +0000"},
      {1835481599000, "Tue, 29 Feb 2028 23:59:59 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateLine(c.unixMs), c.date) << c.unixMs;
  std::setlocale(LC_TIME, "C");
  unsetenv("LOCPATH");
}

}  // namespace
