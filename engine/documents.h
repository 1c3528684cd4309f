#pragma once
// The rows of the status page and of the monitoring documents, from the merged sensor list.
#include <utility>
#include <vector>

#include "monitor/alerts.h"
#include "monitor/history.h"
#include "monitor/registry.h"
#include "web/web.h"

// One status page row per record: the temperature when the last pass read the sensor
// without a fault, the status text otherwise.
std::vector<PageRow> BuildPageRows(const SensorList& sensors);

// The rows of the monitoring documents, in the same order: a temperature only where the
// last reading is a true one, "ok" where it is and the sensor did not fail;
// the alert state of each sensor when alerts are followed; the limits each sensor is judged
// by when settings are given.
// With a history, the time of each sensor's last true reading.
std::vector<SensorRow> BuildSensorRows(const SensorList& sensors,
                                       const SensorAlerts* alerts = nullptr,
                                       const Settings* settings = nullptr,
                                       const SensorHistory* history = nullptr);
// The bus figures of the documents: each bus's worker's counts and the sensors marked present
// on it; each bus by its number.
BusFigures BuildBusFigures(const SensorList& sensors,
                           const std::vector<std::pair<uint8_t, BusStats>>& buses);
