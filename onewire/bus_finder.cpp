#include "onewire/bus_finder.h"

#include <filesystem>

#include "onewire/ds2480b_master.h"
#include "onewire/owserver_master.h"
#include "onewire/w1_master.h"

namespace {

constexpr OwserverTimeouts LookTimeouts{500, 1500, 3000};
constexpr uint32_t EchoWaitMs = 100;

int CountDevices(BusMaster& master) {
  int count = 0;
  master.BeginSearch();
  RomCode rom{};
  while (count < 1000 && !master.SearchDone() &&
         master.NextDevice(rom, 1, nullptr) == MasterError::None) {
    ++count;
  }
  return count;
}

// The passive adapter's reset: one byte at 9600 baud comes back as its echo, changed where
// a device answered with a presence pulse. Nothing comes back from a port with no adapter.
bool EchoesAReset(const std::string& path, SerialService& serial, Clock& clock) {
  const int32_t handle = serial.Open(SerialService::SerialNewHandle, path);
  if (handle == 0) return false;
  bool echoed = false;
  const uint8_t reset = 0xF0;
  if (serial.SetSpeed(handle, 9600) && serial.Write(handle, &reset, 1) == 1) {
    const uint32_t start = clock.NowMs();
    uint8_t echo = 0;
    while (!echoed && clock.NowMs() - start < EchoWaitMs) {
      serial.WaitForInput(handle, 1, 5);
      echoed = serial.Read(handle, &echo, 1) == 1;
    }
  }
  serial.Close(handle);
  return echoed;
}

// A DS2480B first: its master reset brings the chip into step whatever it was left in.
bool LookAtSerialPort(const std::string& path, SerialService& serial, Clock& clock,
                      FoundBus& found) {
  Ds2480bMaster chip(serial, clock);
  if (chip.Open(path) == MasterError::None) {
    found = {BusKind::Ds2480b, path, CountDevices(chip)};
    return true;
  }
  chip.Close();
  if (!EchoesAReset(path, serial, clock)) return false;
  found = {BusKind::Serial, path, -1};
  return true;
}

}  // namespace

const char* BusKindText(BusKind kind) {
  for (const BusKindName& entry : BusKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "";
}

bool ParseBusKind(const std::string& name, BusKind& kind) {
  for (const BusKindName& entry : BusKindNames) {
    if (name == entry.name) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

std::vector<FoundBus> FindBuses(const BusSearch& search, SerialService& serial, Clock& clock) {
  std::vector<FoundBus> buses;
  for (const std::string& path : search.serialPorts) {
    FoundBus found{};
    if (LookAtSerialPort(path, serial, clock, found)) buses.push_back(found);
  }

  std::error_code error;
  if (!search.w1Folder.empty() && std::filesystem::is_directory(search.w1Folder, error)) {
    for (const auto& entry : std::filesystem::directory_iterator(search.w1Folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("w1_bus_master", 0) != 0) continue;
      W1Master master;
      if (master.Open(entry.path().string()) != MasterError::None) continue;
      buses.push_back({BusKind::W1, entry.path().string(), CountDevices(master)});
    }
  }
  if (!search.owserver.empty()) {
    OwserverMaster master(LookTimeouts);
    if (master.Open(search.owserver) == MasterError::None) {
      buses.push_back({BusKind::Owserver, search.owserver, CountDevices(master)});
    }
  }
  return buses;
}
