#pragma once
// Reading the readings log back: the reading lines at its end, as the log writes them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// One line (without its LF) in the form above; false for a line of another form. Any order
// of lines is fine; lines of the same hour in a row are the quickest.
bool ParseLogLine(std::string_view line, LoggedReading& reading);

// The size of the regular file at path; -1 when there is none.
int64_t LogFileSize(const std::string& path);

// Reading the log back from its end, a stretch at a time: calls take for each reading line
// that ends within the stretch of at most maxBytes before position `end` (a line's start,
// or the file's end, where a last line without its LF is left out), in file order, and
// returns the position of the first whole line in it: the next stretch's end, 0 at the
// file's start. A line longer than maxBytes is skipped. -1 when the file cannot be read.
int64_t ReadLogBefore(const std::string& path, int64_t end, size_t maxBytes,
                      const std::function<void(const LoggedReading&)>& take);
