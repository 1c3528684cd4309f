#pragma once
// The further buses of the settings file's group [Buses]: a kind of master, its address and
// a name of the user's. The ungrouped "Port" stays the first bus, a passive adapter, before
// them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "onewire/bus_finder.h"

struct BusSetting {
  BusKind kind = BusKind::Serial;
  std::string address;  // a serial device, a w1 devices or master folder, host:port
  std::string name;     // the user's; may be empty
  bool operator==(const BusSetting&) const = default;
};
using BusSettings = std::vector<BusSetting>;

// More are not read: each bus has a worker thread of its own.
inline constexpr size_t MostFurtherBuses = 32;

// The address of a kind whose Address_n is left out; "" for a kind that needs one.
std::string DefaultBusAddress(BusKind kind);
// The kind's name in the file, any ASCII case; false for none of them.
bool ParseBusKindName(std::string_view name, BusKind& kind);
// The same bus: one master on one address (two workers on one wire would fight over it).
bool SameBus(const BusSetting& a, const BusSetting& b);
// Why the list cannot be taken as the buses after firstPort's (a serial bus without a
// port, an owserver address that is no "host:port", a bus twice or the first bus again),
// "Шина n: …" for the first that cannot; "" when it can.
std::string BusListProblem(const BusSettings& buses, const std::string& firstPort);
// How a face names the bus: the user's name, else its kind and address.
std::string BusTitle(const BusSetting& bus);
