#include "sim/sim_control.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "sim/rom_text.h"

namespace {

using Words = std::vector<std::string_view>;

constexpr uint64_t MaxSerial = (uint64_t{1} << 48) - 1;
constexpr uint64_t MaxLateOneIn = 1'000'000;
constexpr uint64_t MaxLateDelayMs = 10'000;

Words SplitWords(std::string_view line) {
  Words words;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(" \t\r\n", pos);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

std::optional<double> ParseNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, int base) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> ParseHex(std::string_view text) {
  return ParseUnsigned(text, 16);
}

// "60s" or "60": a positive number of seconds.
std::optional<double> ParseSeconds(std::string_view text) {
  if (!text.empty() && text.back() == 's') text.remove_suffix(1);
  auto value = ParseNumber(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// MIN..MAX/PERIODs
bool ParseDrift(std::string_view text, double& low, double& high, double& periodS) {
  const size_t dots = text.find("..");
  const size_t slash = text.find('/');
  if (dots == std::string_view::npos || slash == std::string_view::npos || slash < dots) {
    return false;
  }
  const auto lowValue = ParseNumber(text.substr(0, dots));
  const auto highValue = ParseNumber(text.substr(dots + 2, slash - dots - 2));
  const auto period = ParseSeconds(text.substr(slash + 1));
  if (!lowValue || !highValue || !period) return false;
  low = *lowValue;
  high = *highValue;
  periodS = *period;
  return true;
}

std::optional<PowerMode> ParsePower(std::string_view text) {
  if (text == "external") return PowerMode::External;
  if (text == "parasite") return PowerMode::Parasite;
  return std::nullopt;
}

constexpr uint64_t MaxConversionMs = 10'000;

// genuine|slow|fast or a number of milliseconds: a device's 12-bit conversion time.
std::optional<int32_t> ParseConversion(std::string_view text) {
  if (text == "genuine") return SimGenuineConversionMs;
  if (text == "slow") return SimSlowCloneConversionMs;
  if (text == "fast") return SimFastCloneConversionMs;
  const auto ms = ParseUnsigned(text, 10);
  if (!ms || *ms > MaxConversionMs) return std::nullopt;
  return static_cast<int32_t>(*ms);
}

constexpr const char* ConversionUsage = "conversion must be genuine, slow, fast or 0..10000 (ms)";

std::optional<SimThermocoupleFault> ParseThermocoupleFault(std::string_view text) {
  if (text == "none") return SimThermocoupleFault::None;
  if (text == "open") return SimThermocoupleFault::Open;
  if (text == "gnd") return SimThermocoupleFault::ShortToGround;
  if (text == "vcc") return SimThermocoupleFault::ShortToSupply;
  return std::nullopt;
}

constexpr const char* ThermocoupleFaultUsage = "thermocouple fault must be none, open, gnd or vcc";

std::optional<SimClone> ParseClone(std::string_view text) {
  if (text == "genuine") return SimClone::Genuine;
  if (text == "fixed-byte6") return SimClone::FixedByte6;
  if (text == "no-parasite") return SimClone::NoParasite;
  if (text == "no-eeprom") return SimClone::NoEeprom;
  return std::nullopt;
}

// The kinds a config line or "add" names, and their family codes.
struct Kind {
  std::string_view name;
  uint8_t family;
  bool thermocouple;
};
constexpr Kind Kinds[] = {
    {"ds18b20", SimFamilyDS18B20, false},
    {"ds18s20", SimFamilyDS18S20, false},
    {"ds1822", SimFamilyDS1822, false},
    {"ds1825", SimFamilyDS1825, false},
    {"max31850", SimFamilyDS1825, true},
    {"ds28ea00", SimFamilyDS28EA00, false},
    {"device", 0x01, false},
};

std::optional<bool> ParseOnOff(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

std::optional<LineFault> ParseLineFault(std::string_view text) {
  for (LineFault fault : {LineFault::None, LineFault::NoEcho, LineFault::Shorted,
                          LineFault::LateEcho, LineFault::ShortEcho, LineFault::DoubledEcho}) {
    if (text == LineFaultName(fault)) return fault;
  }
  return std::nullopt;
}

std::string FormatNumber(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string Error(std::string_view message) {
  return "error " + std::string(message);
}

std::string_view KindName(const DeviceSetup& device) {
  for (const Kind& kind : Kinds)
    if (kind.family == device.rom[0] && kind.thermocouple == device.thermocouple) return kind.name;
  return "device";
}

// Splits "key=value"; a word without '=' has an empty value.
std::pair<std::string_view, std::string_view> KeyValue(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos) return {word, {}};
  return {word.substr(0, eq), word.substr(eq + 1)};
}

}  // namespace

std::string_view LineFaultName(LineFault fault) {
  switch (fault) {
    case LineFault::None:
      return "none";
    case LineFault::NoEcho:
      return "no-echo";
    case LineFault::Shorted:
      return "shorted";
    case LineFault::LateEcho:
      return "late";
    case LineFault::ShortEcho:
      return "short";
    case LineFault::DoubledEcho:
      return "doubled";
  }
  return "none";
}

bool SimController::LoadConfig(std::string_view text, std::string& error) {
  int lineNumber = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    line = line.substr(0, line.find('#'));
    const Words words = SplitWords(line);
    if (words.empty()) continue;
    const std::string answer = ConfigLine(words);
    if (answer.rfind("error ", 0) == 0) {
      error = "line " + std::to_string(lineNumber) + ": " + answer.substr(6);
      return false;
    }
  }
  return true;
}

std::string SimController::ConfigLine(const Words& words) {
  if (words[0] == "fault") return SetFault(words);
  if (words[0] == "late-echoes") return SetLateEchoes(words);
  return AddDevice(words, 0);
}

std::string SimController::Execute(std::string_view command) {
  const Words words = SplitWords(command);
  if (words.empty()) return Error("empty command");
  const std::string_view verb = words[0];
  if (verb == "list" && words.size() == 1) return List();
  if (verb == "set") return SetTemperature(words);
  if (verb == "warm") return Warm(words);
  if (verb == "add") return AddDevice(words, 1);
  if (verb == "remove") return RemoveDevice(words);
  if (verb == "absent" || verb == "crc") return SetFlag(words);
  if (verb == "power") return SetPower(words);
  if (verb == "power-cycle") return PowerCycle(words);
  if (verb == "memory") return Memory(words);
  if (verb == "conversion") return SetConversion(words);
  if (verb == "thermocouple") return SetThermocouple(words);
  if (verb == "fault") return SetFault(words);
  if (verb == "late-echoes") return SetLateEchoes(words);
  return Error("unknown command '" + std::string(verb) + "'");
}

std::string SimController::AddDevice(const Words& words, size_t first) {
  constexpr const char* KindsUsage =
      "ds18b20, ds18s20, ds1822, ds1825, max31850, ds28ea00 or device";
  if (first >= words.size()) return Error(std::string("add needs ") + KindsUsage);
  const Kind* kind = nullptr;
  for (const Kind& known : Kinds)
    if (known.name == words[first]) kind = &known;
  if (kind == nullptr) return Error("unknown device kind '" + std::string(words[first]) + "'");
  uint8_t family = kind->family;
  DeviceSetup setup;
  setup.thermocouple = kind->thermocouple;
  Dynamics dynamics;
  std::optional<uint64_t> serial;
  std::optional<RomCode> fullRom;
  for (size_t i = first + 1; i < words.size(); ++i) {
    const auto [key, value] = KeyValue(words[i]);
    const bool bare = key.size() == words[i].size();
    if (bare && key == "absent") {
      setup.absent = true;
    } else if (bare && key == "crc") {
      setup.crcDamaged = true;
    } else if (bare || key == "serial") {
      serial = ParseHex(bare ? key : value);
      if (!serial || *serial > MaxSerial)
        return Error("bad serial number '" + std::string(words[i]) + "'");
    } else if (key == "rom") {
      fullRom = ParseRomText(value);
      if (!fullRom) return Error("bad ROM code '" + std::string(value) + "'");
    } else if (key == "temp") {
      const auto celsius = ParseNumber(value);
      if (!celsius) return Error("bad temperature '" + std::string(value) + "'");
      setup.temperature = *celsius;
    } else if (key == "power") {
      const auto power = ParsePower(value);
      if (!power) return Error("power must be external or parasite");
      setup.power = *power;
    } else if (key == "conversion") {
      const auto ms = ParseConversion(value);
      if (!ms) return Error(ConversionUsage);
      setup.conversionMs = *ms;
    } else if (key == "pins") {
      const auto pins = ParseUnsigned(value, 10);
      if (!pins || *pins > 15) return Error("pins must be 0..15");
      setup.addressPins = static_cast<uint8_t>(*pins);
    } else if (key == "cold") {
      const auto celsius = ParseNumber(value);
      if (!celsius) return Error("bad temperature '" + std::string(value) + "'");
      setup.coldJunction = *celsius;
    } else if (key == "tc-fault") {
      const auto fault = ParseThermocoupleFault(value);
      if (!fault) return Error(ThermocoupleFaultUsage);
      setup.thermocoupleFault = *fault;
    } else if (key == "clone") {
      const auto clone = ParseClone(value);
      if (!clone) return Error("clone must be genuine, fixed-byte6, no-parasite or no-eeprom");
      setup.clone = *clone;
    } else if (key == "family") {
      const auto code = ParseHex(value);
      if (!code || *code > 0xFF) return Error("bad family code '" + std::string(value) + "'");
      family = static_cast<uint8_t>(*code);
    } else if (key == "drift") {
      if (!ParseDrift(value, dynamics.drift.low, dynamics.drift.high, dynamics.drift.periodS)) {
        return Error("drift must be MIN..MAX/PERIODs");
      }
      dynamics.drifting = true;
      setup.temperature = dynamics.drift.low;
    } else if (key == "flap") {
      const auto period = ParseSeconds(value);
      if (!period) return Error("flap must be PERIODs");
      dynamics.flapPeriodS = *period;
    } else {
      return Error("unknown setting '" + std::string(words[i]) + "'");
    }
  }
  if (fullRom) {
    setup.rom = *fullRom;
  } else if (serial) {
    setup.rom = MakeRom(family, *serial);
  } else {
    return Error("a device needs serial=HEX or rom=ROM");
  }
  for (const auto& present : bus_.Devices()) {
    if (present.rom == setup.rom) return Error(SimRomText(setup.rom) + " is already on the bus");
  }
  bus_.AddDevice(setup);
  if (dynamics.drifting || dynamics.flapPeriodS > 0) dynamics_[setup.rom] = dynamics;
  return "ok " + SimRomText(setup.rom);
}

std::string SimController::List() const {
  const auto devices = bus_.Devices();
  std::string answer =
      "ok " + std::to_string(devices.size()) + (devices.size() == 1 ? " device" : " devices");
  const char* separator = ": ";
  for (const auto& device : devices) {
    const uint8_t family = device.rom[0];
    answer += separator + SimRomText(device.rom) + " " + std::string(KindName(device)) + " " +
              (SimThermometerFamily(family) ? FormatNumber(device.temperature) : "-") + " " +
              (device.power == PowerMode::Parasite ? "parasite" : "external");
    if (device.absent) answer += " absent";
    if (device.crcDamaged) answer += " crc";
    if (SimThermometerFamily(family) && device.conversionMs != SimGenuineConversionMs)
      answer += " conversion=" + std::to_string(device.conversionMs);
    const auto it = dynamics_.find(device.rom);
    if (it != dynamics_.end() && it->second.drifting) answer += " drift";
    if (it != dynamics_.end() && it->second.flapPeriodS > 0) answer += " flap";
    separator = "; ";
  }
  return answer;
}

std::string SimController::SetTemperature(const Words& words) {
  if (words.size() != 3) return Error("usage: set ROM TEMP");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  const auto celsius = ParseNumber(words[2]);
  if (!celsius) return Error("bad temperature '" + std::string(words[2]) + "'");
  if (!bus_.SetTemperature(*rom, *celsius)) return Error("no device " + SimRomText(*rom));
  if (auto it = dynamics_.find(*rom); it != dynamics_.end()) {
    it->second.drifting = false;
    it->second.warming = false;
  }
  return "ok";
}

std::string SimController::Warm(const Words& words) {
  if (words.size() != 5) return Error("usage: warm ROM FROM TO TAU");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  const auto from = ParseNumber(words[2]), to = ParseNumber(words[3]), tau = ParseNumber(words[4]);
  if (!from || !to || !tau || *tau <= 0) return Error("usage: warm ROM FROM TO TAU (TAU > 0 s)");
  if (!bus_.SetTemperature(*rom, *from)) return Error("no device " + SimRomText(*rom));
  Dynamics& dynamics = dynamics_[*rom];
  dynamics.drifting = false;
  dynamics.warming = true;
  dynamics.warm = {*from, *to, *tau, -1};
  return "ok";
}

std::string SimController::RemoveDevice(const Words& words) {
  if (words.size() != 2) return Error("usage: remove ROM");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  if (!bus_.RemoveDevice(*rom)) return Error("no device " + SimRomText(*rom));
  dynamics_.erase(*rom);
  return "ok";
}

std::string SimController::SetFlag(const Words& words) {
  if (words.size() != 3) return Error("usage: " + std::string(words[0]) + " ROM on|off");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  const auto on = ParseOnOff(words[2]);
  if (!on) return Error("expected on or off");
  const bool absent = words[0] == "absent";
  const bool found = absent ? bus_.SetAbsent(*rom, *on) : bus_.SetScratchpadCrcDamaged(*rom, *on);
  if (!found) return Error("no device " + SimRomText(*rom));
  if (auto it = dynamics_.find(*rom); absent && it != dynamics_.end()) it->second.flapPeriodS = 0;
  return "ok";
}

std::string SimController::SetPower(const Words& words) {
  if (words.size() != 3) return Error("usage: power ROM external|parasite");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  const auto power = ParsePower(words[2]);
  if (!power) return Error("power must be external or parasite");
  if (!bus_.SetPower(*rom, *power)) return Error("no device " + SimRomText(*rom));
  return "ok";
}

std::string SimController::SetConversion(const Words& words) {
  if (words.size() != 3) return Error("usage: conversion ROM genuine|slow|fast|MS");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  const auto ms = ParseConversion(words[2]);
  if (!ms) return Error(ConversionUsage);
  if (!bus_.SetConversionMs(*rom, *ms)) return Error("no device " + SimRomText(*rom));
  return "ok";
}

std::string SimController::SetThermocouple(const Words& words) {
  if (words.size() != 3) return Error("usage: thermocouple ROM none|open|gnd|vcc");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  const auto fault = ParseThermocoupleFault(words[2]);
  if (!fault) return Error(ThermocoupleFaultUsage);
  if (!bus_.SetThermocoupleFault(*rom, *fault)) return Error("no device " + SimRomText(*rom));
  return "ok";
}

std::string SimController::PowerCycle(const Words& words) {
  if (words.size() != 2) return Error("usage: power-cycle ROM");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  if (!bus_.PowerCycle(*rom)) return Error("no device " + SimRomText(*rom));
  return "ok";
}

// memory ROM: "ok scratchpad=10 eeprom=12 copies=1", the resolutions 0 for a chip without one.
std::string SimController::Memory(const Words& words) {
  if (words.size() != 2) return Error("usage: memory ROM");
  const auto rom = ParseRomText(words[1]);
  if (!rom) return Error("bad ROM code '" + std::string(words[1]) + "'");
  const auto memory = bus_.MemoryOf(*rom);
  if (!memory) return Error("no device " + SimRomText(*rom));
  return "ok scratchpad=" + std::to_string(memory->scratchpadBits) +
         " eeprom=" + std::to_string(memory->eepromBits) +
         " copies=" + std::to_string(memory->eepromCopies);
}

std::string SimController::SetFault(const Words& words) {
  if (words.size() == 1) return "ok " + std::string(LineFaultName(bus_.lineFault()));
  const auto fault = words.size() == 2 ? ParseLineFault(words[1]) : std::nullopt;
  if (!fault) return Error("fault must be none, no-echo, shorted, late, short or doubled");
  bus_.SetLineFault(*fault);
  return "ok";
}

// late-echoes ONE_IN DELAY_MS | late-echoes off | late-echoes (what is set, how many so far)
std::string SimController::SetLateEchoes(const Words& words) {
  if (words.size() == 1) {
    const std::string held = std::to_string(bus_.heldEchoes()) + " held";
    const VirtualBus::LateEchoes late = bus_.lateEchoes();
    if (late.oneIn == 0) return "ok off, " + held;
    return "ok 1 in " + std::to_string(late.oneIn) + " by " + std::to_string(late.delayMs) +
           " ms, " + held;
  }
  if (words.size() == 2 && words[1] == "off") {
    bus_.SetLateEchoes(0, 0);
    return "ok";
  }
  const auto oneIn = words.size() == 3 ? ParseUnsigned(words[1], 10) : std::nullopt;
  const auto delayMs = words.size() == 3 ? ParseUnsigned(words[2], 10) : std::nullopt;
  if (!oneIn || !delayMs || *oneIn == 0 || *oneIn > MaxLateOneIn || *delayMs == 0 ||
      *delayMs > MaxLateDelayMs)
    return Error("usage: late-echoes ONE_IN DELAY_MS (1..1000000, 1..10000) or late-echoes off");
  bus_.SetLateEchoes(static_cast<uint32_t>(*oneIn), static_cast<uint32_t>(*delayMs));
  return "ok";
}

void SimController::Tick(double seconds) {
  for (auto& [rom, dynamics] : dynamics_) {
    if (dynamics.warming) {
      Warming& w = dynamics.warm;
      if (w.startS < 0) w.startS = seconds;
      const double held = std::max(0.0, seconds - w.startS);
      bus_.SetTemperature(rom, w.from + (w.to - w.from) * (1 - std::exp(-held / w.tauS)));
    }
    if (dynamics.drifting) {
      // Up from low to high in the first half of the period, back down in the second.
      const Drift& d = dynamics.drift;
      const double phase = std::fmod(seconds, d.periodS) / d.periodS;
      const double rise = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
      bus_.SetTemperature(rom, d.low + (d.high - d.low) * rise);
    }
    if (dynamics.flapPeriodS > 0) {
      bus_.SetAbsent(rom, static_cast<int64_t>(seconds / dynamics.flapPeriodS) % 2 == 1);
    }
  }
}
