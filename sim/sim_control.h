#pragma once
// What the gradovik-sim program is told: the config file's device and fault lines, the
// control channel's commands, and the demo dynamics (drifting temperatures, flapping
// sensors). Plain text in, one answer line out; nothing here touches the terminal.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/virtual_bus.h"

class SimController {
 public:
  explicit SimController(VirtualBus& bus) : bus_(bus) {}

  // Reads a whole config file's text. Returns false with a message naming the line at
  // the first line it cannot use.
  bool LoadConfig(std::string_view text, std::string& error);
  // One control command; the answer starts with "ok" or "error".
  std::string Execute(std::string_view command);
  // Moves the dynamics to the given time since the start.
  void Tick(double seconds);

 private:
  struct Drift {
    double low = 0;
    double high = 0;
    double periodS = 0;
  };
  // A probe held in a hand: from its temperature towards the hand's, as 1 - e^(-t/tau).
  struct Warming {
    double from = 0;
    double to = 0;
    double tauS = 0;
    double startS = -1;  // the first tick after the command
  };
  struct Dynamics {
    bool drifting = false;
    Drift drift;
    bool warming = false;
    Warming warm;
    double flapPeriodS = 0;  // 0: no flapping
  };

  std::string ConfigLine(const std::vector<std::string_view>& words);
  std::string AddDevice(const std::vector<std::string_view>& words, size_t first);
  std::string List() const;
  std::string SetTemperature(const std::vector<std::string_view>& words);
  std::string Warm(const std::vector<std::string_view>& words);
  std::string RemoveDevice(const std::vector<std::string_view>& words);
  std::string SetFlag(const std::vector<std::string_view>& words);
  std::string SetPower(const std::vector<std::string_view>& words);
  std::string SetConversion(const std::vector<std::string_view>& words);
  std::string PowerCycle(const std::vector<std::string_view>& words);
  std::string Memory(const std::vector<std::string_view>& words);
  std::string SetThermocouple(const std::vector<std::string_view>& words);
  std::string SetFault(const std::vector<std::string_view>& words);
  std::string SetLateEchoes(const std::vector<std::string_view>& words);

  VirtualBus& bus_;
  std::map<RomCode, Dynamics> dynamics_;
};

// Names of the line faults as the config file and the control channel spell them.
std::string_view LineFaultName(LineFault fault);
