#pragma once
// Reading the readings log back: the reading lines at its end, as the log writes them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct LoggedReading {
  std::array<uint8_t, 8> rom{};  // in bus order, as RomCode
  int64_t timeMs = 0;            // the line's local time stamp, as milliseconds since the epoch
  float celsius = 0.0f;
};

// Calls take for each reading line ("[dd/mm/yyyy hh:ii:ss]  28-000005C4B3A2-2F  —  23.5 °C") among
// the last maxBytes of the file at path, oldest first. Lines of another form are skipped, and so
// are the line cut by the start of that window and a last line without its LF (still being
// written). False when the file cannot be read or is no regular file (a FIFO, a device: the
// call never waits for a writer), and when goOn, asked every few thousand lines, says no.
bool ReadLogTail(const std::string& path, size_t maxBytes,
                 const std::function<void(const LoggedReading&)>& take,
                 const std::function<bool()>& goOn = {});
