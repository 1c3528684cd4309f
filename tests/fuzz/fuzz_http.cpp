// HandleHttpRequest on arbitrary bytes from a client, with and without a status page and
// monitoring documents. The first input byte chooses their state (bit 0: a page is built
// from the rest of the input, bit 1: the documents are); the rest is the data event. Every
// send is recorded by a fake TCP service, and the recorded bytes must be nothing or
// exactly one well-formed response, in one send.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "web/tcp_server.h"
#include "web/web.h"

namespace {

constexpr int32_t MaxRequestBytes = 4096;
constexpr int32_t Client = 7;

// The platform seam with no network behind it: sends are appended to `sent`.
class RecordingTcpServer : public TcpServerService {
 public:
  std::string sent;
  int32_t sendCalls = 0;

  int32_t Listen(uint16_t, bool) override { return 0; }
  void Close(int32_t) override {}
  TcpEvent NextEvent(int32_t) override { return {}; }
  int32_t Receive(int32_t, uint8_t*, int32_t) override { return 0; }
  int32_t Send(int32_t client, const uint8_t* data, int32_t count) override {
    FUZZ_CHECK(client == Client);
    FUZZ_CHECK(count >= 0 && (data != nullptr || count == 0));
    ++sendCalls;
    sent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    return count;
  }
};

RecordingTcpServer& Service() {
  static RecordingTcpServer service;
  return service;
}

// The built documents have no reset of their own; an empty string is exactly the state
// before the first build (and after a build that ran out of memory), which is what "no
// page" means.
void Drop(const std::string& document) {
  const_cast<std::string&>(document).clear();
}

// A page whose rows carry bytes of the input, so that odd names reach the page builder.
void BuildPageFrom(std::string_view bytes) {
  std::vector<PageRow> rows;
  for (size_t at = 0; at < bytes.size() && rows.size() < 4; at += 16) {
    std::string_view row = bytes.substr(at, 16);
    rows.push_back(
        {std::string(row.substr(0, 8)), std::string(row.substr(std::min<size_t>(8, row.size())))});
  }
  BuildStatusPage(rows);
}

// Documents whose names and statuses carry bytes of the input.
void BuildDocumentsFrom(std::string_view bytes) {
  std::vector<SensorRow> rows;
  for (size_t at = 0; at < bytes.size() && rows.size() < 4; at += 16) {
    SensorRow& row = rows.emplace_back();
    row.name = std::string(bytes.substr(at, 8));
    row.status = std::string(bytes.substr(std::min(bytes.size(), at + 8), 8));
    if (rows.size() % 2 == 1) row.celsius = static_cast<float>(at) / 16;
  }
  BuildMonitoringDocuments(rows, {});
}

constexpr std::string_view MetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view JsonType = "application/json";

bool ContainsGetIgnoringCase(std::string_view line) {
  for (size_t at = 0; at + 3 <= line.size(); ++at) {
    if ((line[at] | 0x20) == 'g' && (line[at + 1] | 0x20) == 'e' && (line[at + 2] | 0x20) == 't')
      return true;
  }
  return false;
}

std::string_view FirstLine(const uint8_t* bytes, int32_t count) {
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  text = text.substr(0, text.find('\0'));
  return text.substr(0, text.find_first_of("\r\n"));
}

// Takes "prefix value\r\n" off the front of text; false when it is not there.
bool TakeHeaderLine(std::string_view& text, std::string_view prefix, std::string_view& value) {
  if (!text.starts_with(prefix)) return false;
  size_t end = text.find("\r\n");
  if (end == std::string_view::npos) return false;
  value = text.substr(prefix.size(), end - prefix.size());
  text.remove_prefix(end + 2);
  return true;
}

// One response: status line, length, type, empty line, then exactly Content-Length bytes.
void CheckOneResponse(std::string_view text, bool pageBuilt, bool documentsBuilt) {
  std::string_view status, length, type;
  FUZZ_CHECK(TakeHeaderLine(text, "HTTP/1.1 ", status));
  FUZZ_CHECK(TakeHeaderLine(text, "Content-Length: ", length));
  FUZZ_CHECK(TakeHeaderLine(text, "Content-Type: ", type));
  FUZZ_CHECK(text.starts_with("\r\n"));
  text.remove_prefix(2);
  FUZZ_CHECK(!length.empty() && length.find_first_not_of("0123456789") == std::string_view::npos);
  FUZZ_CHECK(std::to_string(text.size()) == length);  // the body, and nothing after it
  FUZZ_CHECK(status == "200 OK" || status == "404 Not Found" ||
             status == "500 Internal Server Error");
  FUZZ_CHECK(type == "text/html" || type == "image/x-icon" || type == MetricsType ||
             type == JsonType);
  if (status != "200 OK") FUZZ_CHECK(text.empty() && type == "text/html");
  if (status == "500 Internal Server Error") FUZZ_CHECK(!pageBuilt || !documentsBuilt);
  if (status == "200 OK" && type == "text/html") FUZZ_CHECK(pageBuilt && text == PageBuffer());
  if (type == MetricsType) FUZZ_CHECK(documentsBuilt && text == MetricsBuffer());
  if (type == JsonType) FUZZ_CHECK(documentsBuilt && text == SensorsJsonBuffer());
  if (type == "image/x-icon") {
    const std::vector<uint8_t>& icon = FaviconData();
    FUZZ_CHECK(text.size() == icon.size() &&
               std::memcmp(text.data(), icon.data(), icon.size()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool pageBuilt = (data[0] & 1) != 0;
  const bool documentsBuilt = (data[0] & 2) != 0;
  const uint8_t* request = data + 1;
  const int32_t count = static_cast<int32_t>(std::min<size_t>(size - 1, MaxRequestBytes));

  RecordingTcpServer& service = Service();
  WebUsePlatform(service);
  service.sent.clear();
  service.sendCalls = 0;
  const std::string_view bytes(reinterpret_cast<const char*>(request), count);
  if (pageBuilt) {
    BuildPageFrom(bytes);
  } else {
    Drop(PageBuffer());
  }
  if (documentsBuilt) {
    BuildDocumentsFrom(bytes);
  } else {
    Drop(MetricsBuffer());
    Drop(SensorsJsonBuffer());
  }

  HandleHttpRequest(Client, request, count);

  if (service.sent.empty()) return 0;
  FUZZ_CHECK(ContainsGetIgnoringCase(FirstLine(request, count)));
  FUZZ_CHECK(service.sendCalls == 1);
  CheckOneResponse(service.sent, pageBuilt, documentsBuilt);
  return 0;
}
