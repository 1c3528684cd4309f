#pragma once
// The words and colours of the facts: the one table every face uses (the window's list and
// status bar, the page and the documents, MQTT, the alerts, the service's journal lines).
#include <cstdint>
#include <string>

#include "monitor/episodes.h"
#include "monitor/registry.h"
#include "monitor/sensor_facts.h"

// Temperature with one decimal (ties to even), a point whatever the locale: "-10.1".
std::string TemperatureText(float celsius);
// "-10.1 °C": the temperature cell, the log line's reading.
std::string ReadingText(float celsius);
// A reading's line in the log, without the time the log puts before it:
// "28-000005C4B3A2-2F  —  -10.1 °C".
std::string ReadingLogLine(const RomCode& rom, float celsius);
// The temperature of a reading's facts, in °C, as the sensor measured it.
inline float RawCelsiusOf(const SensorFacts& facts) {
  return static_cast<float>(facts.sixteenths) / 16.0f;
}
// The same after its calibration: what is shown, judged and published.
inline float CelsiusOf(const SensorFacts& facts) {
  return facts.calibrated.value_or(RawCelsiusOf(facts));
}

// The family's type text; on 0x3B the chip's, once its scratchpad told it.
std::string TypeText(const RomCode& rom, const SensorFacts& facts);
const char* ConnectionText(PowerSupply power);
// As printed on the device, with a warning when its CRC-8 is wrong.
std::string SerialText(const RomCode& rom);

// Type and supply once the worker has described the sensor, else "".
std::string TypeCellText(const SensorRecord& record);
std::string ConnectionCellText(const SensorRecord& record);
// "Холодный спай: 24.5 °C" of a thermocouple converter, else "".
std::string ColdJunctionText(const SensorFacts& facts);
// Why the sensor is taken for a genuine chip, a clone, or neither.
std::string GenuineText(const GenuineVerdict& verdict);
// The warning of a chip on parasite power that its kind does not work on, else "".
std::string ParasiteWarningText(const GenuineVerdict& verdict);

std::string StatusText(const SensorFacts& facts);
int32_t StatusColor(const SensorFacts& facts);
std::string TemperatureCellText(const SensorFacts& facts);
int32_t TemperatureColor(const SensorFacts& facts);
// What the page shows of a sensor: the status where the last pass failed, else the
// temperature cell.
std::string PageText(const SensorRecord& record);

// The list's cells 1 to 5 from the record's facts; the name stays as it is, and type,
// serial and supply only once the worker has described the sensor.
void RenderCells(SensorRecord& record);

// Status bar field 0.
std::string NoticeText(const BusNotice& notice);
// Field 0 over several buses: "Шины: 3, датчиков 42, с ошибками 1" (the last part only
// where there are any).
std::string BusesSummaryText(int32_t buses, int32_t sensors, int32_t faulty);
// " 2" after "Шина" for bus 2 where there are several buses; nothing for 0 (one bus).
std::string BusNumberText(int32_t bus);
// Whether a notice tells of a bus that does not read: a port that did not open, a failed
// pass, an adapter gone, a search that found nothing or failed.
bool NoticeIsTrouble(BusNoticeKind kind);
// Why the port did not open, in words: the window's first-run guidance uses it too.
std::string PortNotOpenedText(const std::string& port, const PortOpenProblem& problem);

// One journal line of an episode: "Неисправность: Погреб — Нет ответа; 28-000005C4B3A2-2F".
std::string EpisodeText(const EpisodeFact& episode);

// The worst of the list's rows, for a face that shows the whole list as one sign (the
// window's icon in the notification area).
enum class ListState : uint8_t {
  Empty,    // no sensor listed
  Fine,     // every row as it should be
  Warning,  // a reading outside its limits
  Error,    // a red row: a failed reading, a sensor not found, a damaged ROM code
};
ListState WorstState(const SensorList& sensors);
const char* ListStateText(ListState state);
// ColorDefault for Empty: nothing to judge.
int32_t ListStateColor(ListState state);
