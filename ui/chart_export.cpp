#include "ui/chart_export.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QThreadPool>
#include <charconv>
#include <cmath>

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

QByteArray ChartCsv(const SensorHistory& history, const std::vector<CsvSensor>& sensors,
                    int64_t fromMs, int64_t toMs, CsvForm form) {
  constexpr int64_t Minute = SensorHistory::BucketMs;
  QByteArray out("\xEF\xBB\xBF");
  out += QString::fromUtf8("время").toUtf8();
  std::vector<std::vector<HistoryPoint>> series;
  for (const CsvSensor& sensor : sensors) {
    const QString column = sensor.name + " " + QString::fromStdString(RomText(sensor.rom));
    for (const char* what : {" среднее", " мин", " макс"}) {
      out += form.separator;
      AppendField(out, column + QString::fromUtf8(what), form.separator);
    }
    // A minute stands at its middle: the one in progress lies up to half a minute ahead.
    series.push_back(history.Series(sensor.rom, fromMs, toMs + Minute / 2, Minute, Minute));
  }
  out += "\r\n";
  // A cursor into each sensor's minutes, past the gap marks; a row for the earliest minute
  // any cursor is at, taking every sensor that has it.
  std::vector<size_t> next(series.size(), 0);
  const auto minuteAt = [&](size_t sensor) -> std::optional<int64_t> {
    const std::vector<HistoryPoint>& points = series[sensor];
    size_t& at = next[sensor];
    while (at < points.size() && std::isnan(points[at].mean)) ++at;
    if (at == points.size()) return std::nullopt;
    return points[at].timeMs / Minute;
  };
  for (;;) {
    std::optional<int64_t> row;
    for (size_t i = 0; i < series.size(); ++i) {
      const std::optional<int64_t> minute = minuteAt(i);
      if (minute && (!row || *minute < *row)) row = minute;
    }
    if (!row) break;
    out += IsoLocalTime(*row * Minute).toUtf8();
    for (size_t i = 0; i < series.size(); ++i) {
      if (minuteAt(i) != row) {
        out += QByteArray(3, form.separator);
        continue;
      }
      const HistoryPoint& point = series[i][next[i]++];
      for (float value : {point.mean, point.min, point.max}) {
        out += form.separator;
        AppendNumber(out, value, form.decimal);
      }
    }
    out += "\r\n";
  }
  return out;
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
