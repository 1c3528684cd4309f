#pragma once
// What the chart hands on: its data as CSV, and files written away from the GUI thread.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include "monitor/history.h"
#include "monitor/registry.h"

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

// The sensors' minutes from fromMs to toMs, the one in progress included, a row per minute
// that any of them has: the local time of the minute's start in ISO 8601 with its offset,
// then the mean, minimum and maximum of each sensor (empty where it has no reading), in the
// thermometers' step of 1/16 °C, so exact. UTF-8 with a byte order mark, as the readings
// log, so that spreadsheets take the names right.
QByteArray ChartCsv(const SensorHistory& history, const std::vector<CsvSensor>& sensors,
                    int64_t fromMs, int64_t toMs, CsvForm form = CommaCsv);

// Writes what produce makes (on a thread of the pool, so it must not touch the GUI thread's
// data) to path through a temporary file renamed over it, so that a failure leaves nothing
// half-written; then calls done on the GUI thread with the reason of a failure (empty on
// success), unless context is gone by then.
void WriteFileInBackground(const QString& path, std::function<QByteArray()> produce,
                           QObject* context, std::function<void(const QString& error)> done);
