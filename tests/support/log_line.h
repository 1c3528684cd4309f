#pragma once
// A line of the readings log as the program writes it, for logs made by tests and benchmarks.
#include <cstdint>
#include <string>

namespace testsupport {

// "[dd/mm/yyyy hh:ii:ss]  <rom>  —  <value> °C", stamped at timeMs in local time; no LF.
std::string LogLine(int64_t timeMs, const std::string& romText, const std::string& value);

}  // namespace testsupport
