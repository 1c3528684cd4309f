// The status page: a fixed template whose row marker is replaced by one table row
// per sensor. Built whenever the list view is brought up to date, served as it is.
#include <new>
#include <string>
#include <string_view>

#include "web/web.h"

namespace {

// 20 lines joined by CR LF, no line end after the last.
constexpr std::string_view PageTemplate =
    "<html>\r\n"
    "<head>\r\n"
    "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"/>\r\n"
    "  <meta http-equiv=\"Refresh\" content=\"2\"/>\r\n"
    "  <title>Gradovik</title>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "<table style=\"text-align: left; width: 100%;\" border=\"1\"\r\n"
    " cellpadding=\"2\" cellspacing=\"2\">\r\n"
    "  <tbody>\r\n"
    "    <tr>\r\n"
    "      <td style=\"text-align: center; font-weight: bold;\">Датчик</td>\r\n"
    "      <td style=\"text-align: center; font-weight: bold;\">Температура</td>\r\n"
    "    </tr>\r\n"
    "<!--TABLE-->\r\n"
    "  </tbody>\r\n"
    "</table>\r\n"
    "<br>\r\n"
    "</body>\r\n"
    "</html>";

constexpr std::string_view RowMarker = "<!--TABLE-->";
constexpr std::string_view RowStart = "<tr><td style=\"text-align: center;\">";
constexpr std::string_view CellBreak = "</td><td style=\"text-align: center;\">";
constexpr std::string_view RowEnd = "</td></tr>";

std::string pageBuffer;

// Names come from whoever edits the window or the settings file, and the page goes to
// every browser on the network: markup in them must show as text, not act as markup.
// In element content only these three can do that; quotes stay as they are, so the
// program's own texts ("Нет ответа от '1-Wire' устройств") reach the page unchanged.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// The rows go straight into the page, between the template's text before and after the
// marker.
std::string PageText(const std::vector<PageRow>& rows) {
  const size_t marker = PageTemplate.find(RowMarker);
  std::string page(PageTemplate.substr(0, marker));
  for (const PageRow& row : rows) {
    page += RowStart;
    AppendEscaped(page, row.name);
    page += CellBreak;
    AppendEscaped(page, row.value);
    page += RowEnd;
  }
  page += PageTemplate.substr(marker + RowMarker.size());
  return page;
}

}  // namespace

void BuildStatusPage(const std::vector<PageRow>& rows) {
  std::string().swap(pageBuffer);  // the old page's memory goes before the new one is built
  try {
    pageBuffer = PageText(rows);
  } catch (const std::bad_alloc&) {
    // No page until a later build succeeds; requests for it get the 500 answer.
  }
}

const std::string& PageBuffer() {
  return pageBuffer;
}
