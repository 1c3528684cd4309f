// The INI reader's tolerance and the writer's exact form, below the settings rules.
#include "settings/ini.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(IniParseTest, HandEditedFormsFindTheirValues) {
  struct Case {
    const char* name;
    std::string text;
    const char* group;
    const char* key;
    const char* expected;  // nullptr: the key must be absent
  };
  const Case cases[] = {
      {"byte order mark", "\xEF\xBB\xBFKey = v", "", "Key", "v"},
      {"no byte order mark", "Key = v", "", "Key", "v"},
      {"no blanks", "Key=v", "", "Key", "v"},
      {"many blanks and tabs", " \tKey \t=\t  v w \t", "", "Key", "v w"},
      {"CR LF", "A = 1\r\nKey = v\r\nB = 2\r\n", "", "Key", "v"},
      {"lone CR stays in the value", "Key = v\rx\n", "", "Key", "v\rx"},
      {"key in other case", "kEY = v", "", "Key", "v"},
      {"group in other case", "[sERVER]\nPort = 8080", "Server", "port", "8080"},
      {"blanks inside brackets", "[ Server ] trailing\nPort = 1", "Server", "Port", "1"},
      {"semicolon comment", "; Key = no\nKey = v", "", "Key", "v"},
      {"hash comment", "  # Key = no\nKey = v", "", "Key", "v"},
      {"garbage lines skipped", "junk\n[unclosed\n= nokey\nKey = v", "", "Key", "v"},
      {"first duplicate wins", "Key = first\nkey = second", "", "Key", "first"},
      {"repeated group keeps first", "[S]\nK = 1\n[T]\n[s]\nK = 2", "S", "K", "1"},
      {"value with equals sign", "Key = a = b", "", "Key", "a = b"},
      {"empty value", "Key =", "", "Key", ""},
      {"ungrouped key not in a group", "Key = v\n[G]", "G", "Key", nullptr},
      {"grouped key not ungrouped", "[G]\nKey = v", "", "Key", nullptr},
      {"unclosed bracket keeps group", "[G]\n[H\nKey = v", "G", "Key", "v"},
      {"byte order mark only at start", "A = 1\n\xEF\xBB\xBFKey = v", "", "Key", nullptr},
  };
  for (const Case& c : cases) {
    IniFile file = IniFile::Parse(c.text);
    const std::string* value = file.Find(c.group, c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr) << c.name;
    } else {
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_EQ(*value, c.expected) << c.name;
    }
  }
}

TEST(IniParseTest, IntegersParseWholeOrGiveTheDefault) {
  struct Case {
    std::string value;
    int64_t expected;  // -777 is the default
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"  42  ", 42},
      {"-32768", -32768},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -777},
      {"-9223372036854775809", -777},
      {"", -777},
      {"+", -777},
      {"-", -777},
      {"+-5", -777},
      {"--5", -777},
      {"12abc", -777},
      {"1 2", -777},
      {"0x10", -777},
      {"1e3", -777},
      {"3.5", -777},
      {std::string("5\0", 2), -777},
  };
  for (const Case& c : cases) {
    IniFile file = IniFile::Parse("N = " + c.value);
    EXPECT_EQ(file.ReadInt64("", "N", -777), c.expected) << '"' << c.value << '"';
  }
  EXPECT_EQ(IniFile::Parse("").ReadInt64("", "N", -777), -777);
  EXPECT_EQ(IniFile::Parse("").ReadText("", "N", "dflt"), "dflt");
}

TEST(IniWriterTest, WritesTheFixedForm) {
  IniWriter writer;
  writer.WriteText("Port", "");
  writer.WriteInt("Low", INT64_MIN);
  writer.BeginGroup("Sensors");
  writer.WriteText("Name_1", "Кухня");
  writer.WriteText("Name_2", "two\r\nlines");
  EXPECT_EQ(writer.Text(),
            "\xEF\xBB\xBF\nPort = \nLow = -9223372036854775808\n[Sensors]\nName_1 = Кухня\n"
            "Name_2 = two  lines\n");

  // What the writer wrote reads back, the key with a line break in it included.
  IniFile file = IniFile::Parse(writer.Text());
  EXPECT_EQ(file.ReadInt64("", "Low", 0), INT64_MIN);
  EXPECT_EQ(file.ReadText("Sensors", "Name_1", ""), "Кухня");
  EXPECT_EQ(file.ReadText("Sensors", "Name_2", ""), "two  lines");
  EXPECT_EQ(file.Find("", "Name_2"), nullptr);
}

TEST(IniParseTest, ArbitraryBytesParseWithoutHarm) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const char alphabet[] = "[]=;#\r\n \tK\0\xEF\xBB\xBF";
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    size_t length = static_cast<size_t>(byte(random)) * 8;
    for (size_t i = 0; i < length; ++i) {
      text += (round % 2) ? static_cast<char>(byte(random)) : alphabet[pick(random)];
    }
    IniFile file = IniFile::Parse(text);
    // A "K" key may or may not be there; if it is, it reads consistently.
    const std::string* value = file.Find("", "K");
    EXPECT_EQ(file.ReadText("", "k", "absent"), value ? *value : "absent");
  }
}

}  // namespace
