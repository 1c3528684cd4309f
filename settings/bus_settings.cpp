#include "settings/bus_settings.h"

#include "settings/ini.h"

std::string DefaultBusAddress(BusKind kind) {
  switch (kind) {
    case BusKind::W1:
      return "/sys/bus/w1/devices";
    case BusKind::Owserver:
      return "localhost:4304";
    case BusKind::Serial:
    case BusKind::Ds2480b:
      break;
  }
  return "";
}

bool ParseBusKindName(std::string_view name, BusKind& kind) {
  for (const BusKindName& entry : BusKindNames) {
    if (!SameKey(name, entry.name)) continue;
    kind = entry.kind;
    return true;
  }
  return false;
}

// Both serial kinds drive a serial device: one port is one bus, whatever the kind.
bool SameBus(const BusSetting& a, const BusSetting& b) {
  const auto serialKind = [](BusKind kind) {
    return kind == BusKind::Serial || kind == BusKind::Ds2480b;
  };
  const bool sameKind = a.kind == b.kind || (serialKind(a.kind) && serialKind(b.kind));
  return sameKind && a.address == b.address;
}

std::string BusTitle(const BusSetting& bus) {
  if (!bus.name.empty()) return bus.name;
  return std::string(BusKindText(bus.kind)) + " " + bus.address;
}
