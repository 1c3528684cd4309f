// The requests' bytes where no server shows a fault: names that are not UTF-8, line breaks
// in settings that would start a header of their own.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "channels/messages.h"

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

}  // namespace
