#pragma once
// What buses a machine has, for the user to choose from: serial ports with the kind of
// adapter on each (a DS2480B answers its configuration; a passive adapter echoes a reset),
// the kernel's w1 masters, an owserver. Each look is bounded, but the whole takes up to a
// second or so per serial port: call it off the GUI thread.
#include <string>
#include <vector>

#include "onewire/clock.h"
#include "onewire/serial_service.h"

// The kinds of bus master, with the names the settings file gives them.
enum class BusKind { Serial, Ds2480b, W1, Owserver };

struct BusKindName {
  BusKind kind;
  const char* name;
};
inline constexpr BusKindName BusKindNames[] = {
    {BusKind::Serial, "serial"},
    {BusKind::Ds2480b, "ds2480b"},
    {BusKind::W1, "w1"},
    {BusKind::Owserver, "owserver"},
};
const char* BusKindText(BusKind kind);
// False for a name that is none of them.
bool ParseBusKind(const std::string& name, BusKind& kind);

struct FoundBus {
  BusKind kind;
  std::string address;  // what the settings file's Address_n takes
  int devices = -1;     // devices found on it, -1 where not counted
};

struct BusSearch {
  std::vector<std::string> serialPorts;          // paths to try, none a bus has open
  std::string w1Folder = "/sys/bus/w1/devices";  // "" to skip
  std::string owserver = "localhost:4304";       // "" to skip
};

// Serial ports are opened through `serial` and timed on `clock`; a port a bus has open must
// not be among them (the look would disturb it). The devices of a passive adapter are not
// counted: the look only resets its bus.
std::vector<FoundBus> FindBuses(const BusSearch& search, SerialService& serial, Clock& clock);
