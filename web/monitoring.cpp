// The documents for monitoring systems and scripts: "/metrics" in the Prometheus text
// exposition format 0.0.4 and "/sensors.json". Built with the status page from the same
// rows, served as they are.
#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "web/json.h"
#include "web/web.h"

namespace {

std::string metricsBuffer;
std::string sensorsJsonBuffer;

// Per-sensor gauges, each with the labels rom, name and bus; a sensor without a value for a
// gauge has no sample of it.
struct SensorGauge {
  const char* name;
  const char* help;
  std::optional<double> (*value)(const SensorRow&);
};

constexpr SensorGauge SensorGauges[] = {
    {"gradovik_temperature_celsius", "Last true reading of the sensor in degrees Celsius.",
     [](const SensorRow& row) -> std::optional<double> { return row.celsius; }},
    {"gradovik_sensor_ok", "1 when the last pass read the sensor without a fault, else 0.",
     [](const SensorRow& row) -> std::optional<double> { return row.ok ? 1 : 0; }},
    {"gradovik_sensor_alert",
     "Alert episode of the sensor: 0 none, 1 out of its limits, 2 failed, each for three passes "
     "in a row.",
     [](const SensorRow& row) -> std::optional<double> { return row.alert; }},
    {"gradovik_sensor_rom_crc_ok", "1 when the sensor's ROM code passes its CRC, else 0.",
     [](const SensorRow& row) -> std::optional<double> { return row.romCrcOk ? 1 : 0; }},
    {"gradovik_sensor_min_celsius",
     "Lower limit the sensor is judged by (its own or thermo control's), while thermo control is "
     "on.",
     [](const SensorRow& row) { return row.min; }},
    {"gradovik_sensor_max_celsius",
     "Upper limit the sensor is judged by (its own or thermo control's), while thermo control is "
     "on.",
     [](const SensorRow& row) { return row.max; }},
};

// The read errors of a sensor by kind: the label of gradovik_read_errors_total and the key
// of the "errors" object of /sensors.json. "recovered" counts the failed reads that a
// second read in the same pass made good.
struct ReadErrorKind {
  const char* label;
  const char* key;
  uint64_t ReadErrorCounts::*count;
};

constexpr ReadErrorKind ReadErrorKinds[] = {
    {"crc", "crc", &ReadErrorCounts::crc},
    {"no_answer", "noAnswer", &ReadErrorCounts::noAnswer},
    {"exchange", "exchange", &ReadErrorCounts::exchange},
    {"power_on", "powerOn", &ReadErrorCounts::powerOn},
    {"recovered", "recovered", &ReadErrorCounts::recovered},
};

// Per-bus figures, each with the label bus.
struct BusLineMetric {
  const char* name;
  const char* type;
  const char* help;
  double (*value)(const BusLineFigures&);
};

constexpr BusLineMetric BusLineMetrics[] = {
    {"gradovik_sensors_found", "gauge", "Sensors on the bus at the last pass.",
     [](const BusLineFigures& bus) { return static_cast<double>(bus.sensorsFound); }},
    {"gradovik_passes_total", "counter", "Measurement passes that read the sensors.",
     [](const BusLineFigures& bus) { return static_cast<double>(bus.passes); }},
    {"gradovik_failed_passes_total", "counter", "Measurement passes that failed before the reads.",
     [](const BusLineFigures& bus) { return static_cast<double>(bus.failedPasses); }},
    {"gradovik_last_pass_duration_seconds", "gauge",
     "Duration of the last pass, from the conversion's start to the last read.",
     [](const BusLineFigures& bus) { return bus.lastPassMs / 1000.0; }},
    {"gradovik_searches_total", "counter", "ROM searches of the bus.",
     [](const BusLineFigures& bus) { return static_cast<double>(bus.searches); }},
};

struct BusMetric {
  const char* name;
  const char* type;
  const char* help;
  double (*value)(const BusFigures&);
};

constexpr BusMetric BusMetrics[] = {
    {"gradovik_mqtt_connected", "gauge", "1 while the MQTT broker has the program connected.",
     [](const BusFigures& bus) { return bus.mqttConnected ? 1.0 : 0.0; }},
    {"gradovik_mqtt_messages_total", "counter", "Messages handed to the MQTT broker.",
     [](const BusFigures& bus) { return static_cast<double>(bus.mqttMessages); }},
    {"gradovik_history_write_failures_total", "counter",
     "Minutes the history store could not write (a full disk, a file busy too long).",
     [](const BusFigures& bus) { return static_cast<double>(bus.historyWriteFailures); }},
    {"gradovik_history_skipped_readings_total", "counter",
     "Readings of the log no thermometer can give, left out of the history store.",
     [](const BusFigures& bus) { return static_cast<double>(bus.historySkippedReadings); }},
    {"gradovik_log_write_failures_total", "counter",
     "Lines the log could not take (a full disk, the file size limit, no file to open).",
     [](const BusFigures& bus) { return static_cast<double>(bus.logWriteFailures); }},
};

// Label values escape backslash, double quote and line feed, nothing else.
void AppendLabelValue(std::string& out, std::string_view text) {
  ForEachUtf8Character(text, [&](std::string_view c) {
    if (c == "\\") {
      out += "\\\\";
    } else if (c == "\"") {
      out += "\\\"";
    } else if (c == "\n") {
      out += "\\n";
    } else {
      out += c;
    }
  });
}

// kind: an extra label, or nullptr.
void AppendSensorSample(std::string& out, const char* metric, const SensorRow& row, double value,
                        const char* kind = nullptr) {
  out += metric;
  out += "{rom=\"";
  AppendLabelValue(out, row.rom);
  out += "\",name=\"";
  AppendLabelValue(out, row.name);
  out += "\",bus=\"";
  AppendInteger(out, row.bus);
  if (kind != nullptr) {
    out += "\",kind=\"";
    out += kind;
  }
  out += "\"} ";
  AppendNumber(out, value);
  out += '\n';
}

void AppendFamilyHeader(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendChannelSample(std::string& out, const char* metric, const AlertChannelFigures& channel,
                         uint64_t value, const std::string* kind = nullptr) {
  out += metric;
  out += "{channel=\"";
  AppendLabelValue(out, channel.name);
  if (kind != nullptr) {
    out += "\",kind=\"";
    AppendLabelValue(out, *kind);
  }
  out += "\"} ";
  AppendNumber(out, static_cast<double>(value));
  out += '\n';
}

void AppendAlertChannels(std::string& out, const BusFigures& bus) {
  AppendFamilyHeader(out, "gradovik_alerts_sent_total", "counter",
                     "Alert messages the channel's server took, by kind.");
  for (const AlertChannelFigures& channel : bus.alertChannels) {
    for (const auto& [kind, count] : channel.sent)
      AppendChannelSample(out, "gradovik_alerts_sent_total", channel, count, &kind);
  }
  AppendFamilyHeader(out, "gradovik_alerts_failed_total", "counter",
                     "Alert messages lost: not sent within an hour of retries, or pushed out of "
                     "a full queue.");
  for (const AlertChannelFigures& channel : bus.alertChannels)
    AppendChannelSample(out, "gradovik_alerts_failed_total", channel, channel.failed);
  AppendFamilyHeader(out, "gradovik_alerts_dropped_total", "counter",
                     "Alert messages not sent because the channel had its limit an hour.");
  for (const AlertChannelFigures& channel : bus.alertChannels)
    AppendChannelSample(out, "gradovik_alerts_dropped_total", channel, channel.dropped);
  AppendFamilyHeader(out, "gradovik_alert_queue_length", "gauge",
                     "Alert messages waiting in the channels' queues.");
  out += "gradovik_alert_queue_length ";
  AppendNumber(out, static_cast<double>(bus.alertQueueLength));
  out += '\n';
}

std::string MetricsText(const std::vector<SensorRow>& rows, const BusFigures& bus) {
  std::string out;
  for (const SensorGauge& gauge : SensorGauges) {
    AppendFamilyHeader(out, gauge.name, "gauge", gauge.help);
    for (const SensorRow& row : rows) {
      std::optional<double> value = gauge.value(row);
      if (value && std::isfinite(*value)) AppendSensorSample(out, gauge.name, row, *value);
    }
  }
  AppendFamilyHeader(out, "gradovik_read_errors_total", "counter",
                     "Failed reads of the sensor since start, by kind; recovered: made good by a "
                     "second read in the same pass.");
  for (const SensorRow& row : rows) {
    for (const ReadErrorKind& kind : ReadErrorKinds) {
      AppendSensorSample(out, "gradovik_read_errors_total", row,
                         static_cast<double>(row.errors.*kind.count), kind.label);
    }
  }
  AppendFamilyHeader(out, "gradovik_read_retries_total", "counter",
                     "Scratchpads of the sensor read a second time in the same pass since start.");
  for (const SensorRow& row : rows)
    AppendSensorSample(out, "gradovik_read_retries_total", row,
                       static_cast<double>(row.errors.retries));
  for (const BusLineMetric& metric : BusLineMetrics) {
    AppendFamilyHeader(out, metric.name, metric.type, metric.help);
    for (const BusLineFigures& line : bus.buses) {
      out += metric.name;
      out += "{bus=\"";
      AppendInteger(out, line.bus);
      out += "\"} ";
      AppendNumber(out, metric.value(line));
      out += '\n';
    }
  }
  for (const BusMetric& metric : BusMetrics) {
    AppendFamilyHeader(out, metric.name, metric.type, metric.help);
    out += metric.name;
    out += ' ';
    AppendNumber(out, metric.value(bus));
    out += '\n';
  }
  AppendFamilyHeader(out, "gradovik_mqtt_dropped_total", "counter",
                     "Messages the MQTT client could not hand to the broker, by reason: a topic "
                     "the broker cannot take, a message over the size limit.");
  for (const auto& [reason, count] :
       {std::pair{"topic", bus.mqttDroppedTopic}, std::pair{"size", bus.mqttDroppedSize}}) {
    out += "gradovik_mqtt_dropped_total{reason=\"";
    out += reason;
    out += "\"} ";
    AppendNumber(out, static_cast<double>(count));
    out += '\n';
  }
  AppendAlertChannels(out, bus);
  return out;
}

void AppendJsonField(std::string& out, const char* key, std::string_view text) {
  out += '"';
  out += key;
  out += "\":";
  AppendJsonString(out, text);
  out += ',';
}

void AppendErrorsObject(std::string& out, const ReadErrorCounts& errors) {
  out += ",\"errors\":{";
  for (const ReadErrorKind& kind : ReadErrorKinds) {
    out += '"';
    out += kind.key;
    out += "\":";
    AppendNumber(out, static_cast<double>(errors.*kind.count));
    out += ',';
  }
  out += "\"retries\":";
  AppendNumber(out, static_cast<double>(errors.retries));
  out += '}';
}

// ',"key":' and the number, or null.
void AppendJsonNumberField(std::string& out, const char* key, const std::optional<double>& value) {
  out += ",\"";
  out += key;
  out += "\":";
  if (value && std::isfinite(*value)) {
    AppendNumber(out, *value);
  } else {
    out += "null";
  }
}

// ',"calibration":' and {"offset": …}, {"points": [[read, true], [read, true]]} or null.
void AppendCalibration(std::string& out, const std::optional<CalibrationFigures>& calibration) {
  out += ",\"calibration\":";
  if (!calibration) {
    out += "null";
    return;
  }
  if (!calibration->twoPoint) {
    out += "{\"offset\":";
    AppendNumber(out, calibration->offset);
    out += '}';
    return;
  }
  out += "{\"points\":[";
  for (int i = 0; i < 2; ++i) {
    out += i == 0 ? "[" : ",[";
    AppendNumber(out, calibration->points[i][0]);
    out += ',';
    AppendNumber(out, calibration->points[i][1]);
    out += ']';
  }
  out += "]}";
}

// ',"resolution":' and {"min": 9, "max": 12, "chosen": 10 or null, "held": 10 or null}, or
// null for a family with one resolution only.
void AppendResolution(std::string& out, const std::optional<SensorRow::Resolution>& resolution) {
  out += ",\"resolution\":";
  if (!resolution) {
    out += "null";
    return;
  }
  const auto bits = [&out](const char* key, uint8_t value, bool first = false) {
    out += first ? "{\"" : ",\"";
    out += key;
    out += "\":";
    if (value == 0) {
      out += "null";
    } else {
      AppendInteger(out, value);
    }
  };
  bits("min", resolution->min, true);
  bits("max", resolution->max);
  bits("chosen", resolution->chosen);
  bits("held", resolution->held);
  out += '}';
}

// One object per sensor, one per line, in the page's order. Without a true reading the
// temperature and whether it is within the limits are null.
std::string SensorsJsonText(const std::vector<SensorRow>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const SensorRow& row = rows[i];
    const bool reading = row.celsius && std::isfinite(*row.celsius);
    out += i == 0 ? "\n  {" : ",\n  {";
    AppendJsonField(out, "rom", row.rom);
    AppendJsonField(out, "name", row.name);
    AppendJsonField(out, "type", row.type);
    AppendJsonField(out, "connection", row.connection);
    out += "\"temperature\":";
    if (reading) {
      AppendNumber(out, *row.celsius);
    } else {
      out += "null";
    }
    out += ',';
    AppendJsonField(out, "status", row.status);
    out += "\"withinLimits\":";
    out += !reading ? "null" : row.withinLimits ? "true" : "false";
    AppendJsonNumberField(out, "min", row.min);
    AppendJsonNumberField(out, "max", row.max);
    out += ",\"readAt\":";
    if (row.readAtMs) {
      AppendInteger(out, *row.readAtMs / 1000);
    } else {
      out += "null";
    }
    out += ",\"notify\":";
    out += row.notify ? "true" : "false";
    out += ",\"bus\":";
    AppendInteger(out, row.bus);
    if (!row.alsoOn.empty()) {  // one code on several buses: listed once, read from "bus"
      out += ",\"alsoOnBuses\":[";
      for (size_t b = 0; b < row.alsoOn.size(); ++b) {
        if (b > 0) out += ',';
        AppendInteger(out, row.alsoOn[b]);
      }
      out += ']';
    }
    out += ",\"romCrcOk\":";
    out += row.romCrcOk ? "true" : "false";
    AppendJsonNumberField(out, "coldJunction", row.coldJunction);
    out += ",\"genuine\":";
    out += !row.genuine ? "null" : *row.genuine ? "true" : "false";
    out += ',';
    AppendJsonField(out, "genuineReason", row.genuineReason);
    out += "\"warning\":";
    if (row.warning.empty()) {
      out += "null";
    } else {
      AppendJsonString(out, row.warning);
    }
    AppendErrorsObject(out, row.errors);
    AppendJsonNumberField(out, "raw", reading ? row.raw : std::nullopt);
    AppendCalibration(out, row.calibration);
    AppendResolution(out, row.resolution);
    out += '}';
  }
  out += rows.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace

void BuildMonitoringDocuments(const std::vector<SensorRow>& rows, const BusFigures& bus) {
  std::string().swap(metricsBuffer);
  std::string().swap(sensorsJsonBuffer);
  try {
    metricsBuffer = MetricsText(rows, bus);
    sensorsJsonBuffer = SensorsJsonText(rows);
  } catch (const std::bad_alloc&) {
    // Like the page: requests get the 500 answer until a later build succeeds.
    std::string().swap(metricsBuffer);
  }
}

const std::string& MetricsBuffer() {
  return metricsBuffer;
}

const std::string& SensorsJsonBuffer() {
  return sensorsJsonBuffer;
}
