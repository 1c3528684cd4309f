#include "settings/bus_settings.h"

#include "onewire/owserver_master.h"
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

std::string BusListProblem(const BusSettings& buses, const std::string& firstPort) {
  const BusSetting first{BusKind::Serial, firstPort, ""};
  for (size_t i = 0; i < buses.size(); ++i) {
    const std::string which = "Шина " + std::to_string(i + 1) + ": ";
    const BusSetting& bus = buses[i];
    std::string host, port;
    if (bus.address.empty() && DefaultBusAddress(bus.kind).empty()) return which + "укажите порт";
    if (bus.kind == BusKind::Owserver && !ParseOwserverAddress(bus.address, host, port))
      return which + "адрес owserver пишется как «узел:порт»";
    if (!firstPort.empty() && SameBus(bus, first))
      return which + "этот порт уже выбран в списке «Порт:»";
    for (size_t j = 0; j < i; ++j) {
      if (SameBus(bus, buses[j])) return which + "та же шина, что шина " + std::to_string(j + 1);
    }
  }
  return "";
}
