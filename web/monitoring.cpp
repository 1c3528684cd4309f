// The documents for monitoring systems and scripts: "/metrics" in the Prometheus text
// exposition format 0.0.4 and "/sensors.json". Built with the status page from the same
// rows, served as they are.
#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "web/web.h"

namespace {

std::string metricsBuffer;
std::string sensorsJsonBuffer;

// Per-sensor gauges, each with the labels rom and name; a sensor without a value for a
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
    {"gradovik_sensor_min_celsius",
     "Lower limit the sensor is judged by (its own or thermo control's), while thermo control is "
     "on.",
     [](const SensorRow& row) { return row.min; }},
    {"gradovik_sensor_max_celsius",
     "Upper limit the sensor is judged by (its own or thermo control's), while thermo control is "
     "on.",
     [](const SensorRow& row) { return row.max; }},
};

struct BusMetric {
  const char* name;
  const char* type;
  const char* help;
  double (*value)(const BusFigures&);
};

constexpr BusMetric BusMetrics[] = {
    {"gradovik_sensors_found", "gauge", "Sensors on the bus at the last pass.",
     [](const BusFigures& bus) { return static_cast<double>(bus.sensorsFound); }},
    {"gradovik_passes_total", "counter", "Measurement passes that read the sensors.",
     [](const BusFigures& bus) { return static_cast<double>(bus.passes); }},
    {"gradovik_failed_passes_total", "counter", "Measurement passes that failed before the reads.",
     [](const BusFigures& bus) { return static_cast<double>(bus.failedPasses); }},
    {"gradovik_last_pass_duration_seconds", "gauge",
     "Duration of the last pass, from the conversion's start to the last read.",
     [](const BusFigures& bus) { return bus.lastPassMs / 1000.0; }},
    {"gradovik_searches_total", "counter", "ROM searches of the bus.",
     [](const BusFigures& bus) { return static_cast<double>(bus.searches); }},
};

// The length of the well-formed UTF-8 sequence at the start of text, 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Names come from the settings file as bytes; both formats need UTF-8, so a byte that
// starts no valid sequence becomes U+FFFD. Each character goes to append, which escapes.
template <typename Append>
void ForEachUtf8Character(std::string_view text, Append append) {
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    append(length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(0, length));
    text.remove_prefix(length == 0 ? 1 : length);
  }
}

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

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  ForEachUtf8Character(text, [&](std::string_view c) {
    const unsigned char first = static_cast<unsigned char>(c[0]);
    if (c == "\\" || c == "\"") {
      out += '\\';
      out += c;
    } else if (first < 0x20) {
      constexpr char Hex[] = "0123456789abcdef";
      out += "\\u00";
      out += Hex[first >> 4];
      out += Hex[first & 15];
    } else {
      out += c;
    }
  });
  out += '"';
}

// The shortest text that reads back as the same number; the readings are multiples of
// 1/16 degree and come out as "23.5" or "-10.125".
void AppendNumber(std::string& out, double value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendSensorSample(std::string& out, const char* metric, const SensorRow& row, double value) {
  out += metric;
  out += "{rom=\"";
  AppendLabelValue(out, row.rom);
  out += "\",name=\"";
  AppendLabelValue(out, row.name);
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

std::string MetricsText(const std::vector<SensorRow>& rows, const BusFigures& bus) {
  std::string out;
  for (const SensorGauge& gauge : SensorGauges) {
    AppendFamilyHeader(out, gauge.name, "gauge", gauge.help);
    for (const SensorRow& row : rows) {
      std::optional<double> value = gauge.value(row);
      if (value && std::isfinite(*value)) AppendSensorSample(out, gauge.name, row, *value);
    }
  }
  for (const BusMetric& metric : BusMetrics) {
    AppendFamilyHeader(out, metric.name, metric.type, metric.help);
    out += metric.name;
    out += ' ';
    AppendNumber(out, metric.value(bus));
    out += '\n';
  }
  return out;
}

void AppendJsonField(std::string& out, const char* key, std::string_view text) {
  out += '"';
  out += key;
  out += "\":";
  AppendJsonString(out, text);
  out += ',';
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
