// Device discovery: (re)opening the port, the ROM search, and one record per device.
#include <string>
#include <vector>

#include "monitor/cells.h"
#include "monitor/monitor.h"

namespace {

const char* TypeText(uint8_t family) {
  switch (family) {
    case FamilyDS18S20:
      return "DS1820 / DS18S20";
    case FamilyDS18B20:
      return "DS18B20";
    default:
      return "Неизвестное устройство";
  }
}

// The power-supply query right after selecting the device; every family is asked.
const char* ConnectionText(const RomCode& rom) {
  if (!OwMatchRom(rom.data(), OwCurrentPort)) return "Ошибка";
  return OwReadPowerSupply(OwCurrentPort) != 0 ? "3 вывода" : "2 вывода ('паразитное' питание)";
}

void DescribeDevice(BusDevice& device, SensorRecord& record, SensorSnapshot& snapshot) {
  record.rom = device.rom;
  const uint8_t family = device.rom[0];
  SetCellText(snapshot, record, ColType, TypeText(family));
  std::string serial = RomText(device.rom);
  if (OwCrc8(device.rom.data(), 7) != device.rom[7]) {
    serial += "  ОШИБКА CRC";
    device.flags |= RomCrcError;
    SetCellColor(snapshot, record, ColSerial, ColorError);
  }
  SetCellText(snapshot, record, ColSerial, std::move(serial));
  SetCellText(snapshot, record, ColConnection, ConnectionText(device.rom));
  if (IsThermometer(family)) {
    SetCellText(snapshot, record, ColTemperature, "Измерение");
    SetCellText(snapshot, record, ColStatus, "Инициализация");
  }
}

// A wire held low reads 0 in every slot, so the search would walk all 2^64 codes; the first
// of them is all zeros, which no device carries (there is no family 0x00).
bool IsCodeOfShortedBus(const RomCode& rom) {
  return rom == RomCode{};
}

}  // namespace

void BuildRecords(std::vector<BusDevice>& busList, SensorSnapshot& snapshot) {
  snapshot.records.clear();
  snapshot.records.reserve(busList.size());
  for (BusDevice& device : busList) {
    snapshot.records.emplace_back();
    DescribeDevice(device, snapshot.records.back(), snapshot);
  }
}

void SearchDevices(std::vector<BusDevice>& busList, const std::string& portName,
                   SensorSnapshot& snapshot, MonitorEvents& events) {
  events.ShowSearchStatus("Поиск '1-Wire' устройств...");
  busList.clear();
  OwSearchReset();
  // Any result but 1 ends the enumeration (normally "no data" after the last device);
  // the devices found so far are kept. A shorted bus ends it too, or it would never end.
  RomCode rom{};
  while (OwSearchNext(rom.data(), OwCurrentPort) == 1 && !IsCodeOfShortedBus(rom)) {
    busList.push_back(BusDevice{rom});
  }
  const auto found = static_cast<int32_t>(busList.size());
  if (found > 0) {
    BuildRecords(busList, snapshot);
    events.ShowSearchStatus("Найдено " + std::to_string(found) + " '1-Wire' " +
                            PluralForm(found, "устройство", "устройства", "устройств") + ".");
    return;
  }
  events.ShowSearchStatus("На порту " + portName + ", '1-Wire' устройства не найдены.");
  snapshot.records.clear();
  snapshot.changes |= SnapshotRecordsChanged | SnapshotStatusChanged;
}

void OpenPortAndSearch(const std::string& portName, std::vector<BusDevice>& busList,
                       SensorSnapshot& snapshot, uint8_t initial, MonitorEvents& events) {
  OwClose(OwCurrentPort);  // closing a port that is not open is harmless
  if (!portName.empty()) {
    if (OwOpen(portName, OwCurrentPort)) {
      SetStatusText(snapshot, "Порт открыт");
    } else {
      SetStatusText(snapshot, "Не удалось открыть порт '" + portName +
                                  "'  Возможно он зянят или отстуствует в системе");
    }
  }
  snapshot.changes |= SnapshotRecordsChanged | SnapshotStatusChanged;
  if (initial == 1) return;  // start-up: the caller builds the records of the known devices
  busList.clear();
  snapshot.records.clear();
  // With an empty name the close decides: after closing an open port the search runs on no
  // port and reports that nothing was found.
  if (OwLastError() == OwErrNone) SearchDevices(busList, portName, snapshot, events);
}
