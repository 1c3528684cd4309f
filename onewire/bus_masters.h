#pragma once
// A bus master of each kind the settings name.
#include <memory>

#include "onewire/bus_finder.h"
#include "onewire/bus_master.h"

class Clock;
class SerialService;

// The serial kinds open their ports through serial and time them on clock; the others
// reach the kernel's folder or the network themselves.
std::unique_ptr<BusMaster> MakeBusMaster(BusKind kind, SerialService& serial, Clock& clock);
