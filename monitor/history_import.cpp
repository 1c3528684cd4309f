/*
 * Converts between float temperatures and stored sixteenths of a degree: log lines become readings
 * for import, and stored minute tallies become history minutes.
 */
#include "monitor/history_import.h"

#include "log/log_tail.h"

ImportReader LogImportReader(std::string path, size_t maxBytes) {
  // The closure owns its copy of the path, as it outlives this call.
  return [path = std::move(path), maxBytes](int64_t end, std::vector<ImportedReading>& out) {
    return ReadLogBefore(path, end, maxBytes, [&](const LoggedReading& reading) {
      out.push_back({reading.rom, reading.timeMs, ToSixteenths(reading.celsius)});
    });
  };
}

size_t FillHistoryFromStore(SensorHistory& history, const std::vector<StoredSeries>& series) {
  size_t taken = 0;
  for (const StoredSeries& one : series) {
    for (const StoredPoint& point : one.points) {
      const ReadingTally& tally = point.tally;
      // A stored min of 344 becomes 21.5.
      history.AddMinute(one.rom, point.startMs, tally.min / 16.0f, tally.max / 16.0f,
                        static_cast<float>(tally.sum / 16.0), tally.count);
      ++taken;
    }
  }
  return taken;
}
