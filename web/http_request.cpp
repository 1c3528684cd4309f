// The request framer. It reads only as far as the framing needs: the request line, the
// header lines (name, colon, value) and a body of Content-Length bytes. Anything that
// would let two parties disagree on where a request ends (a bare CR, a folded line, two
// different lengths, a transfer coding) is refused rather than guessed at.
#include "web/http_request.h"

#include <algorithm>
#include <optional>

namespace {

constexpr const char* BadRequest = "400 Bad Request";

char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), ToLower);
  return lower;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLower(x) == ToLower(y);
         });
}

// The characters of a token (a method or a header name).
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Visible characters, spaces and tabs, and bytes of UTF-8 and other 8-bit text.
bool IsFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::string_view TrimSpaces(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines of the header block, each without its line end; nothing when a line has a CR
// that does not end it.
std::optional<std::vector<std::string_view>> SplitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    const size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

// Where the header block ends (just after its empty line), or npos when it has not yet.
size_t HeaderBlockEnd(std::string_view input) {
  for (size_t at = input.find('\n'); at != std::string_view::npos; at = input.find('\n', at + 1)) {
    const size_t next = at + 1;
    if (next < input.size() && input[next] == '\n') return next + 1;
    if (next + 1 < input.size() && input[next] == '\r' && input[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

HttpMethod MethodOf(std::string_view name) {
  if (EqualsIgnoringCase(name, "GET")) return HttpMethod::Get;
  if (EqualsIgnoringCase(name, "HEAD")) return HttpMethod::Head;
  if (EqualsIgnoringCase(name, "POST")) return HttpMethod::Post;
  return HttpMethod::Other;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Method, target and version, separated by runs of spaces.
bool ReadRequestLine(std::string_view line, HttpRequest& request) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    words.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (words.size() != 3 || !IsToken(words[0])) return false;
  const std::string_view version = words[2];
  if (!version.starts_with("HTTP/1.") || version.size() != 8 || version[7] < '0' ||
      version[7] > '9')
    return false;
  std::string_view target = words[1];
  if (!IsFieldValue(target) || target.find('\t') != std::string_view::npos) return false;
  request.method = MethodOf(words[0]);
  const size_t question = target.find('?');
  if (question != std::string_view::npos) {
    request.hasQuery = true;
    request.query = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  // An origin-form target loses its slash; the absolute form and the asterisk keep all of
  // it, and so name no document; anything else is no target.
  if (target.starts_with('/')) {
    target.remove_prefix(1);
  } else if (target != "*" && target.find("://") == std::string_view::npos) {
    return false;
  }
  std::optional<std::string> path = PercentDecoded(target);
  if (!path) return false;
  request.path = ToLowerAscii(*path);
  return true;
}

bool ReadHeaderLine(std::string_view line, HttpRequest& request) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  const std::string_view value = TrimSpaces(line.substr(colon + 1));
  if (!IsFieldValue(value)) return false;
  request.headers.emplace_back(ToLowerAscii(line.substr(0, colon)), std::string(value));
  return true;
}

// The body's length from every Content-Length header: they must agree and be plain digits.
std::optional<size_t> BodyLength(const HttpRequest& request) {
  std::optional<size_t> length;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const size_t parsed = std::stoul(value);
    if (length && *length != parsed) return std::nullopt;
    length = parsed;
  }
  return length.value_or(0);
}

HttpFrameResult Refuse(const char* status) {
  HttpFrameResult result;
  result.frame = HttpFrame::Refused;
  result.status = status;
  return result;
}

}  // namespace

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded += text[at];
      continue;
    }
    if (at + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[at + 1]), low = HexValue(text[at + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return decoded;
}

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

HttpFrameResult FrameHttpRequest(std::string_view input) {
  // Empty lines before a request line are allowed (a client's CR LF after a body).
  // They count towards the header block, so that no stream of them is held unbounded.
  const size_t start = std::min(input.find_first_not_of("\r\n"), input.size());
  const size_t blockEnd = HeaderBlockEnd(input.substr(start));
  const size_t headerBytes = blockEnd == std::string_view::npos ? input.size() : start + blockEnd;
  if (headerBytes > HttpMaxHeaderBytes) return Refuse("431 Request Header Fields Too Large");
  if (blockEnd == std::string_view::npos) return {};
  const std::optional<std::vector<std::string_view>> lines =
      SplitLines(input.substr(start, blockEnd));
  if (!lines || lines->size() < 2) return Refuse(BadRequest);

  HttpFrameResult result;
  HttpRequest& request = result.request;
  if (!ReadRequestLine(lines->front(), request)) return Refuse(BadRequest);
  for (size_t i = 1; i + 1 < lines->size(); ++i) {
    if (!ReadHeaderLine((*lines)[i], request)) return Refuse(BadRequest);
  }
  if (std::any_of(request.headers.begin(), request.headers.end(),
                  [](const auto& header) { return header.first == "transfer-encoding"; }))
    return Refuse("501 Not Implemented");
  const std::optional<size_t> length = BodyLength(request);
  if (!length) return Refuse(BadRequest);
  if (*length > HttpMaxBodyBytes) return Refuse("413 Content Too Large");
  const size_t bodyStart = start + blockEnd;
  if (input.size() - bodyStart < *length) return {};
  request.body = std::string(input.substr(bodyStart, *length));
  result.frame = HttpFrame::Complete;
  result.consumed = bodyStart + *length;
  return result;
}
