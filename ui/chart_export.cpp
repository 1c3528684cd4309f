#include "ui/chart_export.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QThreadPool>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "settings/atomic_file.h"

namespace {

// RFC 4180: a field with a separator, a quote or a line end goes in quotes, its quotes doubled.
void AppendField(QByteArray& out, const QString& text, char separator) {
  QByteArray field = text.toUtf8();
  if (field.contains(separator) || field.contains('"') || field.contains('\n') ||
      field.contains('\r')) {
    field.replace("\"", "\"\"");
    field = '"' + field + '"';
  }
  out += field;
}

// To the nearest 1/16 °C, which a decimal holds exactly: a mean's float noise ("3.0500002")
// goes, the readings themselves stay as they are.
void AppendNumber(QByteArray& out, float value, char decimal) {
  const double stepped = std::nearbyint(static_cast<double>(value) * 16.0) / 16.0;
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, stepped);
  QByteArray number(text, result.ptr - text);
  number.replace('.', decimal);
  out += number;
}

// Rounded towards the past (or the future), also before the epoch.
int64_t FloorDiv(int64_t value, int64_t unit) {
  return value / unit - (value % unit < 0 ? 1 : 0);
}
int64_t CeilDiv(int64_t value, int64_t unit) {
  return -FloorDiv(-value, unit);
}

QString IsoLocalTime(int64_t timeMs) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(timeMs);
  return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

QString WriteFile(const QString& path, const QByteArray& bytes) {
  std::string reason;
  if (ReplaceFileAtomically(path.toStdString(), std::string_view(bytes.data(), bytes.size()),
                            reason))
    return {};
  return QString::fromStdString(reason);
}

}  // namespace

QByteArray CsvOfColumns(const std::vector<CsvColumn>& columns, CsvForm form) {
  QByteArray out("\xEF\xBB\xBF");
  out += QString::fromUtf8("время").toUtf8();
  for (const CsvColumn& column : columns) {
    const QString name =
        column.sensor.name + " " + QString::fromStdString(RomText(column.sensor.rom));
    for (const char* what : {" среднее", " мин", " макс"}) {
      out += form.separator;
      AppendField(out, name + QString::fromUtf8(what), form.separator);
    }
  }
  out += "\r\n";
  // A cursor into each column; a row for the earliest time any cursor is at, taking every
  // column that has it.
  std::vector<size_t> next(columns.size(), 0);
  const auto timeAt = [&](size_t column) -> std::optional<int64_t> {
    const std::vector<CsvPoint>& points = columns[column].points;
    if (next[column] == points.size()) return std::nullopt;
    return points[next[column]].timeMs;
  };
  for (;;) {
    std::optional<int64_t> row;
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::optional<int64_t> time = timeAt(i);
      if (time && (!row || *time < *row)) row = time;
    }
    if (!row) break;
    out += IsoLocalTime(*row).toUtf8();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (timeAt(i) != row) {
        out += QByteArray(3, form.separator);
        continue;
      }
      const CsvPoint& point = columns[i].points[next[i]++];
      for (float value : {point.mean, point.min, point.max}) {
        out += form.separator;
        AppendNumber(out, value, form.decimal);
      }
    }
    out += "\r\n";
  }
  return out;
}

std::vector<CsvColumn> HistoryCsvColumns(const SensorHistory& history,
                                         const std::vector<CsvSensor>& sensors, int64_t fromMs,
                                         int64_t toMs, bool readings) {
  constexpr int64_t Minute = SensorHistory::BucketMs;
  constexpr int64_t Second = 1000;
  std::vector<CsvColumn> columns;
  for (const CsvSensor& sensor : sensors) {
    CsvColumn& column = columns.emplace_back(CsvColumn{sensor, {}});
    // A minute stands at its middle: the one in progress lies up to half a minute ahead.
    const std::vector<HistoryPoint> points =
        history.Series(sensor.rom, fromMs, toMs + Minute / 2, readings ? 0 : Minute, Minute);
    const int64_t readingsFromMs =
        readings ? history.ExtentOf(sensor.rom)
                       .readingsFromMs.value_or(std::numeric_limits<int64_t>::max())
                 : std::numeric_limits<int64_t>::max();
    for (const HistoryPoint& point : points) {
      if (std::isnan(point.mean)) continue;  // a gap mark
      const int64_t unit = point.timeMs >= readingsFromMs ? Second : Minute;
      column.points.push_back(
          {FloorDiv(point.timeMs, unit) * unit, point.mean, point.min, point.max});
    }
  }
  return columns;
}

int64_t StoredCsvBinMs(int64_t timeShownMs) {
  constexpr int64_t Week = 7 * HistoryStore::DayMs;
  return timeShownMs <= Week + HistoryStore::MinuteMs ? HistoryStore::MinuteMs
                                                      : HistoryStore::HourMs;
}

namespace {

CsvPoint CsvPointOf(int64_t timeMs, const ReadingTally& tally) {
  return {timeMs, static_cast<float>(tally.MeanCelsius()), tally.min / 16.0f, tally.max / 16.0f};
}

// A minute of the history as the store keeps one.
ReadingTally TallyOf(const HistoryPoint& minute) {
  return {minute.count, ToSixteenths(minute.min), ToSixteenths(minute.max),
          std::llround(static_cast<double>(minute.mean) * minute.count * 16)};
}

}  // namespace

std::vector<CsvColumn> StoredCsvColumns(const std::vector<StoredSeries>& stored,
                                        const SensorHistory& history,
                                        const std::vector<CsvSensor>& sensors, int64_t fromMs,
                                        int64_t toMs, int64_t binMs) {
  constexpr int64_t Minute = SensorHistory::BucketMs;
  std::vector<CsvColumn> columns;
  for (const CsvSensor& sensor : sensors) {
    std::map<int64_t, ReadingTally> bins;  // by their start
    const SensorHistory::Extent extent = history.ExtentOf(sensor.rom);
    const int64_t historyFromMs = extent.minutes > 0
                                      ? fromMs + CeilDiv(extent.oldestMs - fromMs, binMs) * binMs
                                      : std::numeric_limits<int64_t>::max();
    for (const StoredSeries& series : stored) {
      if (series.rom != sensor.rom) continue;
      for (const StoredPoint& point : series.points) {
        const int64_t start = fromMs + FloorDiv(point.startMs - fromMs, binMs) * binMs;
        if (start < historyFromMs && point.startMs <= toMs) bins[start].Add(point.tally);
      }
    }
    if (historyFromMs <= toMs) {
      for (const HistoryPoint& minute :
           history.Series(sensor.rom, historyFromMs, toMs + Minute / 2, Minute, Minute)) {
        if (std::isnan(minute.mean)) continue;
        bins[fromMs + FloorDiv(minute.timeMs - fromMs, binMs) * binMs].Add(TallyOf(minute));
      }
    }
    CsvColumn& column = columns.emplace_back(CsvColumn{sensor, {}});
    for (const auto& [start, tally] : bins) column.points.push_back(CsvPointOf(start, tally));
  }
  return columns;
}

QByteArray ChartCsv(const SensorHistory& history, const std::vector<CsvSensor>& sensors,
                    int64_t fromMs, int64_t toMs, CsvForm form, bool readings) {
  return CsvOfColumns(HistoryCsvColumns(history, sensors, fromMs, toMs, readings), form);
}

void WriteFileInBackground(const QString& path, std::function<QByteArray()> produce,
                           QObject* context, std::function<void(const QString& error)> done) {
  QPointer<QObject> guard(context);
  QThreadPool::globalInstance()->start(
      [path, produce = std::move(produce), guard, done = std::move(done)] {
        const QString error = WriteFile(path, produce());
        // At quit the application waits for this pool after it has let go of its instance:
        // the file is written, and nobody is left to tell.
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) return;
        // The pointer is only looked at on the GUI thread, where context lives and dies.
        QMetaObject::invokeMethod(
            application,
            [guard, done, error] {
              if (guard) done(error);
            },
            Qt::QueuedConnection);
      });
}
