#include "onewire/bus_masters.h"

#include "onewire/ds2480b_master.h"
#include "onewire/owserver_master.h"
#include "onewire/serial_master.h"
#include "onewire/w1_master.h"

std::unique_ptr<BusMaster> MakeBusMaster(BusKind kind, SerialService& serial, Clock& clock) {
  switch (kind) {
    case BusKind::Serial:
      return std::make_unique<SerialLinkMaster>(serial, clock);
    case BusKind::Ds2480b:
      return std::make_unique<Ds2480bMaster>(serial, clock);
    case BusKind::W1:
      return std::make_unique<W1Master>();
    case BusKind::Owserver:
      break;
  }
  return std::make_unique<OwserverMaster>();
}
