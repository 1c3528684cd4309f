#pragma once
// What the worker hands over: facts, numbers and states. The words and colours a face shows
// for them are in sensor_words.h, the one table of them.
#include <cstdint>
#include <optional>
#include <string>

#include "monitor/families.h"
#include "monitor/genuine.h"
#include "onewire/bus_master.h"

// A sensor's state after the last pass that had a word about it. A new state is a new
// enumerator here and a row of the state table in sensor_words.cpp.
enum class SensorState : uint8_t {
  NoReading,   // not measured: another family, or nothing known yet
  Measuring,   // a thermometer just found, not read yet
  Ok,          // read without a fault (the value may still lie outside the sensor's range)
  CrcError,    // the scratchpad's CRC byte is wrong
  NoAnswer,    // nine bytes of ones: selected, yet nobody drove the line (a sensor gone)
  LineLow,     // nine zero bytes: the line was held low for the whole read
  PowerOn,     // the power-on value of a chip that has not converted since it was powered
  Unfinished,  // still converting when the longest conversion was over: nothing to read
  LinkError,   // the select or the read failed on the link (SensorFacts::linkError)
  BusDown,     // the pass failed before the reads (SensorFacts::linkError)
  NotFound,    // listed, but not on the bus
  // A thermocouple converter's faults: its thermocouple open, shorted to ground, to supply.
  ThermocoupleOpen,
  ThermocoupleShortToGround,
  ThermocoupleShortToSupply,
};

// The limits' word on the last reading, kept across passes that read nothing.
enum class LimitVerdict : uint8_t {
  None,        // no reading judged since the sensor was found
  Within,      // within its limits, or thermo control is off
  Outside,     // outside its limits
  OutOfRange,  // outside what the sensor can measure
};

struct SensorFacts {
  SensorState state = SensorState::NoReading;
  MasterError linkError = MasterError::None;  // LinkError, BusDown: what failed
  bool described = false;                     // the worker has given its type, serial and supply
  PowerSupply power = PowerSupply::Unknown;
  int16_t raw = 0;                  // the temperature register as read (Ok)
  int32_t sixteenths = 0;           // the temperature in 1/16 °C as the sensor measured it (Ok)
  std::optional<float> calibrated;  // the temperature after the sensor's calibration (Ok)
  LimitVerdict verdict = LimitVerdict::None;
  std::optional<uint32_t> lastGoodMs;  // the worker clock's count at the last reading
  bool adapterGone = false;            // BusDown: the adapter was unplugged
  // The chip a scratchpad told where its family has two (0x3B); Shared3B until then.
  SensorModel model = SensorModel::Shared3B;
  // A thermocouple converter's own temperature, its cold junction, in 1/16 °C: kept from
  // the last scratchpad that had one, faults included.
  std::optional<int32_t> coldJunctionSixteenths;
  GenuineVerdict genuine;  // genuine chip or clone, by what its readings showed
  // The resolution the chip's scratchpad held at its last read (after the program set the
  // one chosen for it), 9 to 12; 0 until then and for a chip without a choice of one.
  uint8_t resolutionBits = 0;
  bool operator==(const SensorFacts&) const = default;
};

// What the status bar's field 0 tells of the bus.
enum class BusNoticeKind : uint8_t {
  None,
  PortOpened,
  PortNotOpened,  // port: the name that did not open; openProblem: why
  Searching,
  SearchFound,   // devices: how many, after a clean search
  SearchFailed,  // the search was not clean
  NothingFound,  // port: where nothing was found
  PassFailed,    // error: why the conversion could not be started
  AdapterGone,   // port: the pass failed because the adapter behind it was unplugged
  PassSummary,   // devices; faulty and outOfLimits of the last pass
  EepromCopied,  // rom: its scratchpad was copied into its EEPROM, unless error says why not
};

struct BusNotice {
  BusNoticeKind kind = BusNoticeKind::None;
  int32_t devices = 0;
  int32_t faulty = 0;
  int32_t outOfLimits = 0;
  MasterError error = MasterError::None;
  std::string port;
  PortOpenProblem openProblem{};
  RomCode rom{};
  bool operator==(const BusNotice&) const = default;
};
