// The request framing on arbitrary bytes from a client, with and without a status page and
// monitoring documents. The first input byte chooses their state (bit 0: a page is built
// from the rest of the input, bit 1: the documents are); the second seeds how the rest, the
// client's stream, is cut into reads. The stream goes in twice, on two connections: in one
// read, and in reads of the seeded sizes. Every send is recorded by a fake TCP service. The
// two connections must get the same bytes (framing by bytes, not by reads), every send must
// be exactly one well-formed response, and nothing may be sent after a close.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "web/tcp_server.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr int32_t MaxReadBytes = 4096;
constexpr int32_t Whole = 7, Pieces = 8;  // the two client connections

// The platform seam with no network behind it: every send is taken at once and recorded.
class RecordingTcpServer : public TcpServerService {
 public:
  std::map<int32_t, std::vector<std::string>> sent;
  std::set<int32_t> closed;

  int32_t Listen(uint16_t, bool, const std::string&) override { return 0; }
  void Close(int32_t) override {}
  TcpEvent NextEvent(int32_t) override { return {}; }
  int32_t Receive(int32_t, uint8_t*, int32_t) override { return 0; }
  int32_t Send(int32_t client, const uint8_t* data, int32_t count) override {
    FUZZ_CHECK(client == Whole || client == Pieces);
    FUZZ_CHECK(closed.count(client) == 0);
    FUZZ_CHECK(count >= 0 && (data != nullptr || count == 0));
    sent[client].emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    return count;
  }
  int64_t UnsentBytes(int32_t) override { return 0; }
  bool IsOpen(int32_t client) override { return closed.count(client) == 0; }
  void CloseAfterSending(int32_t client) override { closed.insert(client); }
  void HoldInput(int32_t, bool) override {}
  bool FromLoopback(int32_t) override { return false; }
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

// Takes "prefix value\r\n" off the front of text; false when it is not there.
bool TakeHeaderLine(std::string_view& text, std::string_view prefix, std::string_view& value) {
  if (!text.starts_with(prefix)) return false;
  size_t end = text.find("\r\n");
  if (end == std::string_view::npos) return false;
  value = text.substr(prefix.size(), end - prefix.size());
  text.remove_prefix(end + 2);
  return true;
}

// One response: status line, length, type, the further headers, empty line, then the body:
// exactly Content-Length bytes, or none (the answer to a HEAD).
void CheckOneResponse(std::string_view text, bool pageBuilt, bool documentsBuilt) {
  std::string_view status, length, type, header;
  FUZZ_CHECK(TakeHeaderLine(text, "HTTP/1.1 ", status));
  FUZZ_CHECK(TakeHeaderLine(text, "Content-Length: ", length));
  FUZZ_CHECK(TakeHeaderLine(text, "Content-Type: ", type));
  while (TakeHeaderLine(text, "Allow: ", header) || TakeHeaderLine(text, "Connection: ", header) ||
         TakeHeaderLine(text, "Location: ", header) ||
         TakeHeaderLine(text, "Content-Security-Policy: ", header) ||
         TakeHeaderLine(text, "X-Content-Type-Options: ", header)) {
  }
  FUZZ_CHECK(text.starts_with("\r\n"));
  text.remove_prefix(2);
  FUZZ_CHECK(!length.empty() && length.find_first_not_of("0123456789") == std::string_view::npos);
  FUZZ_CHECK(text.empty() || std::to_string(text.size()) == length);
  FUZZ_CHECK(status == "200 OK" || status == "404 Not Found" || status == "301 Moved Permanently" ||
             status == "500 Internal Server Error" || status == "400 Bad Request" ||
             status == "405 Method Not Allowed" || status == "413 Content Too Large" ||
             status == "431 Request Header Fields Too Large" || status == "501 Not Implemented" ||
             status == "503 Service Unavailable");
  const bool uiFile = type.ends_with("; charset=utf-8") && type != MetricsType;
  FUZZ_CHECK(type == "text/html" || type == "image/x-icon" || type == MetricsType ||
             type == JsonType || uiFile);
  if (status != "200 OK") FUZZ_CHECK(length == "0" && type == "text/html");
  if (status == "500 Internal Server Error") FUZZ_CHECK(!pageBuilt || !documentsBuilt);
  if (text.empty() || uiFile) return;
  if (type == "text/html") FUZZ_CHECK(pageBuilt && text == PageBuffer());
  if (type == MetricsType) FUZZ_CHECK(documentsBuilt && text == MetricsBuffer());
  if (type == JsonType) FUZZ_CHECK(documentsBuilt && text == SensorsJsonBuffer());
  if (type == "image/x-icon") {
    const std::vector<uint8_t>& icon = FaviconData();
    FUZZ_CHECK(text.size() == icon.size() &&
               std::memcmp(text.data(), icon.data(), icon.size()) == 0);
  }
}

// The sizes of the reads, from a small generator seeded by the input: 1 to 4096 bytes,
// mostly short, so that lines and line ends are cut everywhere.
int32_t NextReadSize(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  const uint32_t roll = (state >> 16) & 0x7fff;
  return roll % 4 == 0 ? static_cast<int32_t>(roll % MaxReadBytes) + 1
                       : static_cast<int32_t>(roll % 16) + 1;
}

void Deliver(int32_t client, std::string_view stream, uint32_t seed) {
  // The service hands out no data of a connection it has closed.
  while (!stream.empty() && Service().IsOpen(client)) {
    const auto read = static_cast<size_t>(seed == 0 ? MaxReadBytes * 4 : NextReadSize(seed));
    const std::string_view piece = stream.substr(0, read);
    // A read is at most the receive buffer; the whole stream in one call stands for the
    // same bytes arriving faster than they are read.
    HandleHttpRequest(client, reinterpret_cast<const uint8_t*>(piece.data()),
                      static_cast<int32_t>(piece.size()));
    stream.remove_prefix(piece.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool pageBuilt = (data[0] & 1) != 0;
  const bool documentsBuilt = (data[0] & 2) != 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2),
                                std::min<size_t>(size - 2, 64 * 1024));

  RecordingTcpServer& service = Service();
  WebUsePlatform(service);
  service.sent.clear();
  service.closed.clear();
  if (pageBuilt) {
    BuildPageFrom(stream);
  } else {
    Drop(PageBuffer());
  }
  if (documentsBuilt) {
    BuildDocumentsFrom(stream);
  } else {
    Drop(MetricsBuffer());
    Drop(SensorsJsonBuffer());
  }

  Deliver(Whole, stream, 0);
  Deliver(Pieces, stream, data[1] | 0x100u);
  ForgetHttpConnections();  // what waits for more bytes that never come

  FUZZ_CHECK(service.sent[Whole] == service.sent[Pieces]);
  FUZZ_CHECK(service.closed.count(Whole) == service.closed.count(Pieces));
  for (const std::string& response : service.sent[Whole])
    CheckOneResponse(response, pageBuilt, documentsBuilt);
  return 0;
}
