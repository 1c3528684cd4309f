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

// How often one failed search step is tried again before the search counts as incomplete.
constexpr int32_t SearchStepRetries = 3;

bool Contains(const std::vector<BusDevice>& list, const RomCode& rom) {
  for (const BusDevice& device : list)
    if (device.rom == rom) return true;
  return false;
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

bool SearchBus(std::vector<BusDevice>& found) {
  found.clear();
  OwSearchReset();
  // A step that fails on the link is tried again from where it began; what ends the
  // enumeration is normally "no data" after the last device. Otherwise the devices found so
  // far are kept. A shorted bus ends it too, or it would never end.
  RomCode rom{};
  while (OwSearchNextRetrying(rom.data(), SearchStepRetries, OwCurrentPort) == 1) {
    if (IsCodeOfShortedBus(rom)) return false;
    found.push_back(BusDevice{rom});
  }
  return OwLastError() == OwErrNoData;
}

bool SearchDevices(std::vector<BusDevice>& busList, const std::string& portName,
                   SensorSnapshot& snapshot, MonitorEvents& events) {
  events.ShowSearchStatus("Поиск '1-Wire' устройств...");
  const bool complete = SearchBus(busList);
  const auto found = static_cast<int32_t>(busList.size());
  if (found > 0) {
    BuildRecords(busList, snapshot);
    if (complete) {
      events.ShowSearchStatus("Найдено " + std::to_string(found) + " '1-Wire' " +
                              PluralForm(found, "устройство", "устройства", "устройств") + ".");
    } else {
      // A count would read as if all were found; the text stays until another replaces it.
      const std::string text = OwErrorText(OwErrSearch);
      events.ShowSearchStatus(text);
      SetStatusText(snapshot, text);
    }
    return complete;
  }
  events.ShowSearchStatus("На порту " + portName + ", '1-Wire' устройства не найдены.");
  snapshot.records.clear();
  snapshot.changes |= SnapshotRecordsChanged | SnapshotStatusChanged;
  return complete;
}

bool MergeFoundDevices(std::vector<BusDevice>& busList, SensorSnapshot& snapshot,
                       const std::vector<BusDevice>& found, bool complete) {
  std::vector<BusDevice> devices;
  std::vector<SensorRecord> records;
  bool changed = false;
  // The devices measured keep their place and their record untouched, so the view shows
  // nothing new for them; only a complete search may tell that one has gone.
  for (size_t i = 0; i < busList.size() && i < snapshot.records.size(); ++i) {
    if (complete && !Contains(found, busList[i].rom)) {
      changed = true;
      continue;
    }
    devices.push_back(busList[i]);
    records.push_back(std::move(snapshot.records[i]));
  }
  for (const BusDevice& device : found) {
    if (Contains(busList, device.rom)) continue;
    devices.push_back(BusDevice{device.rom});
    DescribeDevice(devices.back(), records.emplace_back(), snapshot);
    changed = true;
  }
  busList = std::move(devices);
  snapshot.records = std::move(records);
  if (changed) snapshot.changes |= SnapshotRecordsChanged;
  return changed;
}

bool OpenPortAndSearch(const std::string& portName, std::vector<BusDevice>& busList,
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
  if (initial == 1) return true;  // start-up: the caller builds the records of the known devices
  busList.clear();
  snapshot.records.clear();
  // With an empty name the close decides: after closing an open port the search runs on no
  // port and reports that nothing was found.
  if (OwLastError() != OwErrNone) return true;
  return SearchDevices(busList, portName, snapshot, events);
}
