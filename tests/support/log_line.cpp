#include "tests/support/log_line.h"

#include <cstdio>
#include <ctime>

namespace testsupport {

std::string LogLine(int64_t timeMs, const std::string& romText, const std::string& value) {
  const std::time_t seconds = timeMs / 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];  // room for any int the format could meet
  std::snprintf(stamp, sizeof stamp, "[%02d/%02d/%04d %02d:%02d:%02d]  ", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp + romText + "  —  " + value + " °C";
}

}  // namespace testsupport
