#pragma once
// Framing of HTTP/1.1 requests by their bytes: where one request ends and the next begins
// on a kept-alive connection, whatever the reads cut them into. Plain functions on the
// bytes received so far; no state of their own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The header block (request line and header lines with their line ends) and the body a
// request may have; beyond either the request is refused and the connection closed.
inline constexpr size_t HttpMaxHeaderBytes = 8 * 1024;
inline constexpr size_t HttpMaxBodyBytes = 8 * 1024;
// What all connections together may hold of requests still on their way (a whole request
// is answered as soon as it is read, so only these stay).
inline constexpr size_t HttpMaxHeldInputBytes = 4 * 1024 * 1024;

enum class HttpMethod { Get, Head, Post, Other };

struct HttpRequest {
  HttpMethod method = HttpMethod::Other;
  std::string path;   // percent-decoded, lower-cased, without the leading slash
  std::string query;  // after the first '?', as sent; empty when there is none
  bool hasQuery = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The value of the first header of that (lower-case) name; empty when there is none.
  std::string_view Header(std::string_view name) const;
};

enum class HttpFrame {
  Incomplete,  // more bytes are needed; nothing was taken
  Complete,    // one request, taken off the front
  Refused,     // the bytes cannot be framed: answer `status` and close the connection
};

struct HttpFrameResult {
  HttpFrame frame = HttpFrame::Incomplete;
  size_t consumed = 0;  // bytes of the input the request took (Complete only)
  HttpRequest request;
  const char* status = "";  // for Refused: the status line's text, such as "400 Bad Request"
};

// The first request at the front of input. A line ends with LF, optionally preceded by CR;
// elements of the request line are separated by one or more spaces; the method is compared
// without regard to case. A body is framed by Content-Length; Transfer-Encoding is not
// taken.
HttpFrameResult FrameHttpRequest(std::string_view input);

// Text with its %XX escapes decoded; nothing for a broken escape or an escaped zero byte.
std::optional<std::string> PercentDecoded(std::string_view text);
