// The monitoring documents: their exact form for a small bus, and every name read back
// by the Prometheus client library's parser and by Python's json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/web.h"

extern char** environ;

namespace {

SensorRow Sensor(std::string name, std::optional<float> celsius, std::string status = "OK") {
  SensorRow row;
  row.rom = "28-000005C4B3A2-2F";
  row.name = std::move(name);
  row.type = "DS18B20";
  row.connection = "Внешнее";
  row.status = std::move(status);
  row.celsius = celsius;
  row.ok = celsius.has_value() && row.status == "OK";
  return row;
}

const BusFigures Bus{{{1, 3, 120, 2, 1, 812}, {2, 1, 7, 30, 4, 95}},
                     true,
                     4711,
                     4,
                     7,
                     9,
                     {{"ntfy \"дача\"", {{"limits", 2}, {"recovery", 1}}, 1, 3}},
                     2,
                     5,
                     0};

// The five samples of gradovik_read_errors_total of one sensor, counts in kind order.
std::string ReadErrorLines(const std::string& rom, const std::string& name, const char* bus,
                           const std::string& counts) {
  std::istringstream in(counts);
  std::string out;
  for (const char* kind : {"crc", "no_answer", "exchange", "power_on", "recovered"}) {
    std::string count;
    in >> count;
    out += "gradovik_read_errors_total{rom=\"" + rom + "\",name=\"" + name + "\",bus=\"" + bus +
           "\",kind=\"" + kind + "\"} " + count + "\n";
  }
  return out;
}

TEST(MonitoringDocumentsTest, MetricsGiveEverySensorAndTheBusFigures) {
  SensorRow cold = Sensor("Погреб", -10.125f);
  cold.rom = "28-0000071A2B3C-C9";
  cold.alert = 1;
  cold.errors = {1, 0, 2, 0, 3, 2};
  cold.min = -5.5;  // its own limits
  cold.max = 4;
  SensorRow missing = Sensor("Чердак", {}, "Не найден");
  missing.alert = 2;
  missing.romCrcOk = false;
  missing.min = 0;  // limits are given without a reading too
  missing.max = 28;
  missing.bus = 2;
  BuildMonitoringDocuments({Sensor("Гостиная", 23.5f), cold, missing}, Bus);
  EXPECT_EQ(
      MetricsBuffer(),
      "# HELP gradovik_temperature_celsius Last true reading of the sensor in degrees "
      "Celsius.\n"
      "# TYPE gradovik_temperature_celsius gauge\n"
      "gradovik_temperature_celsius{rom=\"28-000005C4B3A2-2F\",name=\"Гостиная\",bus=\"1\"} 23.5\n"
      "gradovik_temperature_celsius{rom=\"28-0000071A2B3C-C9\",name=\"Погреб\",bus=\"1\"} -10.125\n"
      "# HELP gradovik_sensor_ok 1 when the last pass read the sensor without a fault, else "
      "0.\n"
      "# TYPE gradovik_sensor_ok gauge\n"
      "gradovik_sensor_ok{rom=\"28-000005C4B3A2-2F\",name=\"Гостиная\",bus=\"1\"} 1\n"
      "gradovik_sensor_ok{rom=\"28-0000071A2B3C-C9\",name=\"Погреб\",bus=\"1\"} 1\n"
      "gradovik_sensor_ok{rom=\"28-000005C4B3A2-2F\",name=\"Чердак\",bus=\"2\"} 0\n"
      "# HELP gradovik_sensor_alert Alert episode of the sensor: 0 none, 1 out of its "
      "limits, 2 failed, each for three passes in a row.\n"
      "# TYPE gradovik_sensor_alert gauge\n"
      "gradovik_sensor_alert{rom=\"28-000005C4B3A2-2F\",name=\"Гостиная\",bus=\"1\"} 0\n"
      "gradovik_sensor_alert{rom=\"28-0000071A2B3C-C9\",name=\"Погреб\",bus=\"1\"} 1\n"
      "gradovik_sensor_alert{rom=\"28-000005C4B3A2-2F\",name=\"Чердак\",bus=\"2\"} 2\n"
      "# HELP gradovik_sensor_rom_crc_ok 1 when the sensor's ROM code passes its CRC, else "
      "0.\n"
      "# TYPE gradovik_sensor_rom_crc_ok gauge\n"
      "gradovik_sensor_rom_crc_ok{rom=\"28-000005C4B3A2-2F\",name=\"Гостиная\",bus=\"1\"} 1\n"
      "gradovik_sensor_rom_crc_ok{rom=\"28-0000071A2B3C-C9\",name=\"Погреб\",bus=\"1\"} 1\n"
      "gradovik_sensor_rom_crc_ok{rom=\"28-000005C4B3A2-2F\",name=\"Чердак\",bus=\"2\"} 0\n"
      "# HELP gradovik_sensor_min_celsius Lower limit the sensor is judged by (its own or "
      "thermo control's), while thermo control is on.\n"
      "# TYPE gradovik_sensor_min_celsius gauge\n"
      "gradovik_sensor_min_celsius{rom=\"28-0000071A2B3C-C9\",name=\"Погреб\",bus=\"1\"} -5.5\n"
      "gradovik_sensor_min_celsius{rom=\"28-000005C4B3A2-2F\",name=\"Чердак\",bus=\"2\"} 0\n"
      "# HELP gradovik_sensor_max_celsius Upper limit the sensor is judged by (its own or "
      "thermo control's), while thermo control is on.\n"
      "# TYPE gradovik_sensor_max_celsius gauge\n"
      "gradovik_sensor_max_celsius{rom=\"28-0000071A2B3C-C9\",name=\"Погреб\",bus=\"1\"} 4\n"
      "gradovik_sensor_max_celsius{rom=\"28-000005C4B3A2-2F\",name=\"Чердак\",bus=\"2\"} 28\n"
      "# HELP gradovik_read_errors_total Failed reads of the sensor since start, by kind; "
      "recovered: made good by a second read in the same pass.\n"
      "# TYPE gradovik_read_errors_total counter\n" +
          ReadErrorLines("28-000005C4B3A2-2F", "Гостиная", "1", "0 0 0 0 0") +
          ReadErrorLines("28-0000071A2B3C-C9", "Погреб", "1", "1 0 2 0 2") +
          ReadErrorLines("28-000005C4B3A2-2F", "Чердак", "2", "0 0 0 0 0") +
          "# HELP gradovik_read_retries_total Scratchpads of the sensor read a second time "
          "in the same pass since start.\n"
          "# TYPE gradovik_read_retries_total counter\n"
          "gradovik_read_retries_total{rom=\"28-000005C4B3A2-2F\",name=\"Гостиная\",bus=\"1\"} 0\n"
          "gradovik_read_retries_total{rom=\"28-0000071A2B3C-C9\",name=\"Погреб\",bus=\"1\"} 3\n"
          "gradovik_read_retries_total{rom=\"28-000005C4B3A2-2F\",name=\"Чердак\",bus=\"2\"} 0\n"
          "# HELP gradovik_sensors_found Sensors on the bus at the last pass.\n"
          "# TYPE gradovik_sensors_found gauge\n"
          "gradovik_sensors_found{bus=\"1\"} 3\n"
          "gradovik_sensors_found{bus=\"2\"} 1\n"
          "# HELP gradovik_passes_total Measurement passes that read the sensors.\n"
          "# TYPE gradovik_passes_total counter\n"
          "gradovik_passes_total{bus=\"1\"} 120\n"
          "gradovik_passes_total{bus=\"2\"} 7\n"
          "# HELP gradovik_failed_passes_total Measurement passes that failed before the reads.\n"
          "# TYPE gradovik_failed_passes_total counter\n"
          "gradovik_failed_passes_total{bus=\"1\"} 2\n"
          "gradovik_failed_passes_total{bus=\"2\"} 30\n"
          "# HELP gradovik_last_pass_duration_seconds Duration of the last pass, from the "
          "conversion's start to the last read.\n"
          "# TYPE gradovik_last_pass_duration_seconds gauge\n"
          "gradovik_last_pass_duration_seconds{bus=\"1\"} 0.812\n"
          "gradovik_last_pass_duration_seconds{bus=\"2\"} 0.095\n"
          "# HELP gradovik_searches_total ROM searches of the bus.\n"
          "# TYPE gradovik_searches_total counter\n"
          "gradovik_searches_total{bus=\"1\"} 1\n"
          "gradovik_searches_total{bus=\"2\"} 4\n"
          "# HELP gradovik_mqtt_connected 1 while the MQTT broker has the program connected.\n"
          "# TYPE gradovik_mqtt_connected gauge\n"
          "gradovik_mqtt_connected 1\n"
          "# HELP gradovik_mqtt_messages_total Messages handed to the MQTT broker.\n"
          "# TYPE gradovik_mqtt_messages_total counter\n"
          "gradovik_mqtt_messages_total 4711\n"
          "# HELP gradovik_history_write_failures_total Minutes the history store could not "
          "write (a full disk, a file busy too long).\n"
          "# TYPE gradovik_history_write_failures_total counter\n"
          "gradovik_history_write_failures_total 4\n"
          "# HELP gradovik_history_skipped_readings_total Readings of the log no thermometer "
          "can give, left out of the history store.\n"
          "# TYPE gradovik_history_skipped_readings_total counter\n"
          "gradovik_history_skipped_readings_total 7\n"
          "# HELP gradovik_log_write_failures_total Lines the log could not take (a full disk, "
          "the file size limit, no file to open).\n"
          "# TYPE gradovik_log_write_failures_total counter\n"
          "gradovik_log_write_failures_total 9\n"
          "# HELP gradovik_mqtt_dropped_total Messages the MQTT client could not hand to the "
          "broker, by reason: a topic the broker cannot take, a message over the size limit.\n"
          "# TYPE gradovik_mqtt_dropped_total counter\n"
          "gradovik_mqtt_dropped_total{reason=\"topic\"} 5\n"
          "gradovik_mqtt_dropped_total{reason=\"size\"} 0\n"
          "# HELP gradovik_alerts_sent_total Alert messages the channel's server took, by kind.\n"
          "# TYPE gradovik_alerts_sent_total counter\n"
          "gradovik_alerts_sent_total{channel=\"ntfy \\\"дача\\\"\",kind=\"limits\"} 2\n"
          "gradovik_alerts_sent_total{channel=\"ntfy \\\"дача\\\"\",kind=\"recovery\"} 1\n"
          "# HELP gradovik_alerts_failed_total Alert messages lost: not sent within an hour of "
          "retries, or pushed out of a full queue.\n"
          "# TYPE gradovik_alerts_failed_total counter\n"
          "gradovik_alerts_failed_total{channel=\"ntfy \\\"дача\\\"\"} 1\n"
          "# HELP gradovik_alerts_dropped_total Alert messages not sent because the channel had "
          "its limit an hour.\n"
          "# TYPE gradovik_alerts_dropped_total counter\n"
          "gradovik_alerts_dropped_total{channel=\"ntfy \\\"дача\\\"\"} 3\n"
          "# HELP gradovik_alert_queue_length Alert messages waiting in the channels' queues.\n"
          "# TYPE gradovik_alert_queue_length gauge\n"
          "gradovik_alert_queue_length 2\n");
}

TEST(MonitoringDocumentsTest, JsonHasOneObjectPerSensorInListOrder) {
  SensorRow hot = Sensor("Котёл", 61.0f);
  hot.withinLimits = false;
  hot.errors = {4, 1, 2, 3, 5, 2};
  hot.min = 40.5;
  hot.max = 60;
  hot.readAtMs = 1'780'000'000'999;
  hot.alsoOn = {2, 3};  // the same code on two more buses
  hot.coldJunction = 24.5f;
  hot.genuine = false;
  hot.genuineReason = "клон: \"B\"";
  hot.warning = "на паразитном";
  hot.raw = 60.5f;  // what the sensor measured, before its offset
  hot.calibration = CalibrationFigures{false, 0.5};
  hot.resolution = SensorRow::Resolution{9, 12, 10, 12};  // chosen, not yet on the chip
  SensorRow missing = Sensor("Чердак", {}, "Не найден");
  missing.raw = 12.0f;  // no reading: no raw value either
  missing.calibration = CalibrationFigures{true, 0, {{0.2, 0}, {99.6, 100}}};
  missing.romCrcOk = false;
  missing.notify = false;
  missing.bus = 2;
  BuildMonitoringDocuments({hot, missing}, Bus);
  EXPECT_EQ(
      SensorsJsonBuffer(),
      "[\n"
      "  {\"rom\":\"28-000005C4B3A2-2F\",\"name\":\"Котёл\",\"type\":\"DS18B20\","
      "\"connection\":\"Внешнее\",\"temperature\":61,\"status\":\"OK\","
      "\"withinLimits\":false,\"min\":40.5,\"max\":60,\"readAt\":1780000000,"
      "\"notify\":true,\"bus\":1,\"alsoOnBuses\":[2,3],\"romCrcOk\":true,\"coldJunction\":24.5,"
      "\"genuine\":false,\"genuineReason\":\"клон: \\\"B\\\"\",\"warning\":\"на паразитном\","
      "\"errors\":{\"crc\":"
      "4,\"noAnswer\":1,"
      "\"exchange\":2,\"powerOn\":3,\"recovered\":2,\"retries\":5},"
      "\"raw\":60.5,\"calibration\":{\"offset\":0.5},"
      "\"resolution\":{\"min\":9,\"max\":12,\"chosen\":10,\"held\":12}},\n"
      "  {\"rom\":\"28-000005C4B3A2-2F\",\"name\":\"Чердак\",\"type\":\"DS18B20\","
      "\"connection\":\"Внешнее\",\"temperature\":null,\"status\":\"Не найден\","
      "\"withinLimits\":null,\"min\":null,\"max\":null,\"readAt\":null,"
      "\"notify\":false,\"bus\":2,\"romCrcOk\":false,\"coldJunction\":null,"
      "\"genuine\":null,\"genuineReason\":\"\",\"warning\":null,\"errors\":{"
      "\"crc\":0,\"noAnswer\":0,"
      "\"exchange\":0,\"powerOn\":0,\"recovered\":0,\"retries\":0},"
      "\"raw\":null,\"calibration\":{\"points\":[[0.2,0],[99.6,100]]},"
      "\"resolution\":null}\n"
      "]\n");
  BuildMonitoringDocuments({}, Bus);
  EXPECT_EQ(SensorsJsonBuffer(), "[]\n");
}

std::string Hex(const std::string& text) {
  if (text.empty()) return "-";
  std::string out;
  char digits[3];
  for (unsigned char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

// What read_documents.py prints for the two documents as they stand.
std::string ReadBackWithPython() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("gradovik-documents-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string metrics = dir / "metrics", sensors = dir / "sensors.json",
                    output = dir / "output";
  std::ofstream(metrics, std::ios::binary) << MetricsBuffer();
  std::ofstream(sensors, std::ios::binary) << SensorsJsonBuffer();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {GRADOVIK_DEBIAN_PYTHON, GRADOVIK_READ_DOCUMENTS, metrics.c_str(),
                        sensors.c_str(), nullptr};
  pid_t child;
  int status = -1;
  if (posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    waitpid(child, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  return text.str();
}

// Names are typed by whoever edits the window or the settings file. Bytes that are not
// UTF-8 become U+FFFD, the one change either format makes to a name.
TEST(MonitoringDocumentsTest, ParsersReadBackEveryName) {
  const struct {
    std::string name, readBack;
  } cases[] = {
      {"Кухня \"у окна\"", "Кухня \"у окна\""},
      {"C:\\temp\\n", "C:\\temp\\n"},
      {"две\nстроки\r\n", "две\nстроки\r\n"},
      {"tab\there \x01 \x1f \x7f", "tab\there \x01 \x1f \x7f"},
      {"{rom=\"x\"} 1\n# TYPE", "{rom=\"x\"} 1\n# TYPE"},
      {"ё\xff\xd0", "ё\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80 \xc0\xaf 😀",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD 😀"},
      {"", ""},
  };
  std::vector<SensorRow> rows;
  for (const auto& c : cases) rows.push_back(Sensor(c.name, 20.0625f));
  rows.back().celsius.reset();
  rows.back().ok = false;
  BuildMonitoringDocuments(rows, Bus);

  const std::string rom = Hex("28-000005C4B3A2-2F");
  std::string temperatures, oks, alerts, romChecks, errors, retries, sensors;
  const std::string noErrors =
      " {\"crc\":0,\"exchange\":0,\"noAnswer\":0,\"powerOn\":0,\"recovered\":0,\"retries\":0}\n";
  for (const auto& c : cases) {
    const bool reading = &c != &cases[std::size(cases) - 1];
    if (reading) {
      temperatures +=
          "sample gradovik_temperature_celsius " + rom + " " + Hex(c.readBack) + " 1 20.0625\n";
    }
    oks += "sample gradovik_sensor_ok " + rom + " " + Hex(c.readBack) +
           (reading ? " 1 1.0\n" : " 1 0.0\n");
    alerts += "sample gradovik_sensor_alert " + rom + " " + Hex(c.readBack) + " 1 0.0\n";
    romChecks += "sample gradovik_sensor_rom_crc_ok " + rom + " " + Hex(c.readBack) + " 1 1.0\n";
    for (const char* kind : {"crc", "no_answer", "exchange", "power_on", "recovered"}) {
      errors += "sample gradovik_read_errors_total " + rom + " " + Hex(c.readBack) + " 1 0.0 " +
                kind + "\n";
    }
    retries += "sample gradovik_read_retries_total " + rom + " " + Hex(c.readBack) + " 1 0.0\n";
    sensors += "sensor " + rom + " " + Hex(c.readBack) + " " + Hex("DS18B20") + " " +
               Hex("Внешнее") + " " + Hex("OK") +
               (reading ? " 20.0625 true true" : " null null true") + noErrors;
  }
  const std::string bus =
      "sample gradovik_sensors_found - - 1 3.0\n"
      "sample gradovik_sensors_found - - 2 1.0\n"
      "sample gradovik_passes_total - - 1 120.0\n"
      "sample gradovik_passes_total - - 2 7.0\n"
      "sample gradovik_failed_passes_total - - 1 2.0\n"
      "sample gradovik_failed_passes_total - - 2 30.0\n"
      "sample gradovik_last_pass_duration_seconds - - 1 0.812\n"
      "sample gradovik_last_pass_duration_seconds - - 2 0.095\n"
      "sample gradovik_searches_total - - 1 1.0\n"
      "sample gradovik_searches_total - - 2 4.0\n"
      "sample gradovik_mqtt_connected - - - 1.0\n"
      "sample gradovik_mqtt_messages_total - - - 4711.0\n"
      "sample gradovik_history_write_failures_total - - - 4.0\n"
      "sample gradovik_history_skipped_readings_total - - - 7.0\n"
      "sample gradovik_log_write_failures_total - - - 9.0\n"
      "sample gradovik_mqtt_dropped_total - - - 5.0\n"
      "sample gradovik_mqtt_dropped_total - - - 0.0\n"
      "sample gradovik_alerts_sent_total - - - 2.0 limits\n"
      "sample gradovik_alerts_sent_total - - - 1.0 recovery\n"
      "sample gradovik_alerts_failed_total - - - 1.0\n"
      "sample gradovik_alerts_dropped_total - - - 3.0\n"
      "sample gradovik_alert_queue_length - - - 2.0\n";
  EXPECT_EQ(ReadBackWithPython(),
            temperatures + oks + alerts + romChecks + errors + retries + bus + sensors);
}

}  // namespace
