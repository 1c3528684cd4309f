// The status page: template bytes, row fragments and escaping.
#include <gtest/gtest.h>

#include "web/web.h"

namespace {

// The 20 template lines; line 15 (index 14) holds the table rows.
std::string ExpectedPage(const std::string& rows) {
  const std::vector<std::string> lines = {
      "<html>",
      "<head>",
      "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"/>",
      "  <meta http-equiv=\"Refresh\" content=\"2\"/>",
      "  <title>Gradovik</title>",
      "</head>",
      "<body>",
      "<table style=\"text-align: left; width: 100%;\" border=\"1\"",
      " cellpadding=\"2\" cellspacing=\"2\">",
      "  <tbody>",
      "    <tr>",
      "      <td style=\"text-align: center; font-weight: bold;\">Датчик</td>",
      "      <td style=\"text-align: center; font-weight: bold;\">Температура</td>",
      "    </tr>",
      rows,
      "  </tbody>",
      "</table>",
      "<br>",
      "</body>",
      "</html>",
  };
  std::string page;
  for (size_t i = 0; i < lines.size(); ++i) page += (i == 0 ? "" : "\r\n") + lines[i];
  return page;
}

std::string Row(const std::string& name, const std::string& value) {
  return "<tr><td style=\"text-align: center;\">" + name +
         "</td><td style=\"text-align: center;\">" + value + "</td></tr>";
}

TEST(StatusPageTest, WithoutSensorsTheRowLineIsEmpty) {
  BuildStatusPage({});
  EXPECT_EQ(PageBuffer(), ExpectedPage(""));
}

TEST(StatusPageTest, RowsFollowInDisplayOrderOnOneLine) {
  BuildStatusPage({{"Новый", "23.5 °C"}, {"Подвал", "Не найден"}, {"", ""}});
  EXPECT_EQ(PageBuffer(),
            ExpectedPage(Row("Новый", "23.5 °C") + Row("Подвал", "Не найден") + Row("", "")));
}

TEST(StatusPageTest, EachBuildReplacesThePreviousPage) {
  BuildStatusPage({{"Старый", "1.0 °C"}});
  BuildStatusPage({{"Новый", "2.0 °C"}});
  EXPECT_EQ(PageBuffer(), ExpectedPage(Row("Новый", "2.0 °C")));
}

// Names are typed by whoever edits the window or the settings file; the page goes to
// every browser on the network. Only &, < and > can change element content, so quotes
// stay, and with them the program's own texts.
TEST(StatusPageTest, MarkupInNamesAndValuesIsEscaped) {
  const struct {
    std::string raw, escaped;
  } cases[] = {
      {"<script>alert('x')</script>", "&lt;script&gt;alert('x')&lt;/script&gt;"},
      {"Tom & \"Jerry\"", "Tom &amp; \"Jerry\""},
      {"Нет ответа от '1-Wire' устройств", "Нет ответа от '1-Wire' устройств"},
      {"&amp;", "&amp;amp;"},
      {"<!--TABLE-->", "&lt;!--TABLE--&gt;"},
      {"Печь > 100 °C", "Печь &gt; 100 °C"},
  };
  for (const auto& c : cases) {
    BuildStatusPage({{c.raw, c.raw}});
    EXPECT_EQ(PageBuffer(), ExpectedPage(Row(c.escaped, c.escaped))) << c.raw;
  }
}

}  // namespace
