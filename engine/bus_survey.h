#pragma once
// One look at a bus for a tool that lists its devices: the port opened, every device found
// and read once by the measurement worker, without the log, the history store, the web
// server or a broker.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitor/registry.h"
#include "monitor/sensor_facts.h"
#include "onewire/bus_master.h"

struct BusSurvey {
  BusNotice notice;                   // the last thing the search said (a port not opened...)
  std::vector<SensorRecord> records;  // the devices in search order, with their facts
  bool measured = false;              // a pass has read them (else the limit ran out)
};

// On a serial master of its own with the given options. Returns within limit and a pass
// step: a worker stuck in an exchange past it is left to the process end.
BusSurvey SurveyBus(const std::string& port, MasterOptions options,
                    std::chrono::milliseconds limit);

// The same on any master, opened at address.
BusSurvey SurveyBus(std::unique_ptr<BusMaster> master, const std::string& address,
                    std::chrono::milliseconds limit);

// What a look at a bus found, for a person: why it did not open or found nothing, else the
// count and a line per device with its reading (or why there is none).
std::string SurveyText(const BusSurvey& survey);

// A line per device, tab-separated: the ROM code as /sensors.json spells it, the ID as the
// settings file writes it, the family, the power and the reading (or why there is none).
std::string SurveyLine(const SensorRecord& record);
