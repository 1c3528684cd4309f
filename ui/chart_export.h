#pragma once
// What the chart hands on: its data as CSV, and files written away from the GUI thread.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include "monitor/history.h"
#include "monitor/registry.h"
#include "store/history_store.h"

struct CsvSensor {
  RomCode rom{};
  QString name;
};

// Between the fields and in the numbers: a comma and a point, or, for spreadsheets that
// read a comma as the decimal sign (a Russian one), a semicolon and a comma.
struct CsvForm {
  char separator = ',';
  char decimal = '.';
};
inline constexpr CsvForm CommaCsv{',', '.'};
inline constexpr CsvForm SemicolonCsv{';', ','};

// One point of a sensor's column: the readings of the time from timeMs on (a reading's own
// second, a minute or an hour).
struct CsvPoint {
  int64_t timeMs = 0;
  float mean = 0.0f;
  float min = 0.0f;
  float max = 0.0f;
};

struct CsvColumn {
  CsvSensor sensor;
  std::vector<CsvPoint> points;  // in time order
};

// A row per time that any column has a point at, in time order, taking every column's point
// of that time: the local time in ISO 8601 with its offset, then the mean, minimum and
// maximum of each sensor (empty where it has none), in the thermometers' step of 1/16 °C, so
// exact. UTF-8 with a byte order mark, as the readings log, so that spreadsheets take the
// names right.
QByteArray CsvOfColumns(const std::vector<CsvColumn>& columns, CsvForm form = CommaCsv);

// The history's minutes of the sensors from fromMs to toMs, the one in progress included;
// with readings, from where the history keeps every reading on, each reading to its second
// instead (a reading is its own mean, minimum and maximum).
std::vector<CsvColumn> HistoryCsvColumns(const SensorHistory& history,
                                         const std::vector<CsvSensor>& sensors, int64_t fromMs,
                                         int64_t toMs, bool readings);

// What a row stands for beyond the history's day: a minute up to a week shown, an hour beyond.
int64_t StoredCsvBinMs(int64_t timeShownMs);

// The sensors in bins of binMs from fromMs (a multiple of binMs) to toMs: the store's bins
// before the history's day, the history's minutes from the first bin it holds whole on, so
// that nothing is counted twice and the minutes the store has not written yet are there.
std::vector<CsvColumn> StoredCsvColumns(const std::vector<StoredSeries>& stored,
                                        const SensorHistory& history,
                                        const std::vector<CsvSensor>& sensors, int64_t fromMs,
                                        int64_t toMs, int64_t binMs);

// The history's CSV of HistoryCsvColumns.
QByteArray ChartCsv(const SensorHistory& history, const std::vector<CsvSensor>& sensors,
                    int64_t fromMs, int64_t toMs, CsvForm form = CommaCsv, bool readings = false);

// Writes what produce makes (on a thread of the pool, so it must not touch the GUI thread's
// data) to path through a temporary file renamed over it, so that a failure leaves nothing
// half-written; then calls done on the GUI thread with the reason of a failure (empty on
// success), unless context is gone by then.
void WriteFileInBackground(const QString& path, std::function<QByteArray()> produce,
                           QObject* context, std::function<void(const QString& error)> done);
