#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_harness.h"

namespace {

using DiscoveryTest = WorkerTest;

std::vector<std::string> SearchTexts(const std::vector<WorkerEvent>& log) {
  std::vector<std::string> texts;
  for (const WorkerEvent& event : log) texts.push_back(event.searchText);
  return texts;
}

TEST_F(DiscoveryTest, SearchReportsTheCountInItsPluralForm) {
  ASSERT_NE(OwOpen(Port, OwCurrentPort), 0);
  struct Case {
    int devices;
    const char* message;
  };
  const Case cases[] = {{1, "Найдено 1 '1-Wire' устройство."},
                        {2, "Найдено 2 '1-Wire' устройства."},
                        {5, "Найдено 5 '1-Wire' устройств."},
                        {21, "Найдено 21 '1-Wire' устройство."}};
  std::vector<BusDevice> busList;
  SensorSnapshot snapshot;
  int added = 0;
  for (const Case& c : cases) {
    while (added < c.devices) AddThermometer(FamilyDS18B20, 0x100 + ++added, 20.0);
    log.clear();
    SearchDevices(busList, Port, snapshot, *this);
    EXPECT_EQ(SearchTexts(log),
              (std::vector<std::string>{"Поиск '1-Wire' устройств...", c.message}));
    ASSERT_EQ(busList.size(), static_cast<size_t>(c.devices));
    ASSERT_EQ(snapshot.records.size(), busList.size());
    for (size_t i = 0; i < busList.size(); ++i) {
      EXPECT_EQ(snapshot.records[i].rom, busList[i].rom);
      EXPECT_EQ(snapshot.records[i].cells[ColSerial].text, RomText(busList[i].rom));
    }
  }
}

TEST_F(DiscoveryTest, RescanOfAnEmptyBusClearsTheListsAndMarksBoth) {
  std::vector<BusDevice> busList = {BusDevice{MakeRom(FamilyDS18B20, 7)}};
  SensorSnapshot snapshot;
  snapshot.records.resize(1);
  OpenPortAndSearch("/dev/tty.usbserial", busList, snapshot, 0, *this);
  EXPECT_EQ(SearchTexts(log), (std::vector<std::string>{
                                  "Поиск '1-Wire' устройств...",
                                  "На порту /dev/tty.usbserial, '1-Wire' устройства не найдены."}));
  EXPECT_TRUE(busList.empty());
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_EQ(snapshot.statusText, "Порт открыт");
  EXPECT_EQ(snapshot.changes, SnapshotRecordsChanged | SnapshotStatusChanged);
}

TEST_F(DiscoveryTest, PortThatCannotBeOpenedIsNotSearched) {
  AddThermometer(FamilyDS18B20, 1, 20.0);
  serial.SetOpenablePath("/dev/elsewhere");
  std::vector<BusDevice> busList = {BusDevice{MakeRom(FamilyDS18B20, 7)}};
  SensorSnapshot snapshot;
  snapshot.records.resize(1);
  OpenPortAndSearch(Port, busList, snapshot, 0, *this);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(busList.empty());
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_EQ(snapshot.statusText,
            "Не удалось открыть порт '/dev/sim0'  Возможно он зянят или отстуствует в системе");
  EXPECT_EQ(snapshot.changes, SnapshotRecordsChanged | SnapshotStatusChanged);
}

TEST_F(DiscoveryTest, StartWithUnopenablePortStillBuildsTheKnownRecords) {
  serial.SetOpenablePath("/dev/elsewhere");
  const RomCode known = MakeRom(FamilyDS18B20, 7);
  std::vector<BusDevice> busList = {BusDevice{known}};
  SensorSnapshot snapshot;
  OpenPortAndSearch(Port, busList, snapshot, 1, *this);
  ASSERT_EQ(busList.size(), 1u);
  BuildRecords(busList, snapshot);
  ASSERT_EQ(snapshot.records.size(), 1u);
  EXPECT_EQ(snapshot.records[0].cells[ColConnection].text, "Ошибка");
  EXPECT_EQ(snapshot.records[0].cells[ColStatus].text, "Инициализация");
  EXPECT_TRUE(log.empty());
}

TEST_F(DiscoveryTest, EmptyPortNameClosesTheOpenPortAndFindsNothing) {
  AddThermometer(FamilyDS18B20, 1, 20.0);
  ASSERT_NE(OwOpen(Port, OwCurrentPort), 0);
  std::vector<BusDevice> busList;
  SensorSnapshot snapshot;
  snapshot.statusText = "Найдено 1 '1-Wire' устройство.";
  OpenPortAndSearch("", busList, snapshot, 0, *this);
  EXPECT_EQ(SearchTexts(log),
            (std::vector<std::string>{"Поиск '1-Wire' устройств...",
                                      "На порту , '1-Wire' устройства не найдены."}));
  EXPECT_EQ(snapshot.statusText, "Найдено 1 '1-Wire' устройство.");
  EXPECT_EQ(snapshot.changes, SnapshotRecordsChanged | SnapshotStatusChanged);
  EXPECT_TRUE(busList.empty());
}

TEST_F(DiscoveryTest, ShortedBusEndsTheSearchWithNothingFound) {
  AddThermometer(FamilyDS18B20, 1, 20.0);
  ASSERT_NE(OwOpen(Port, OwCurrentPort), 0);
  bus.SetLineFault(LineFault::Shorted);
  std::vector<BusDevice> busList;
  SensorSnapshot snapshot;
  SearchDevices(busList, Port, snapshot, *this);
  EXPECT_TRUE(busList.empty());
  EXPECT_EQ(SearchTexts(log).back(), "На порту /dev/sim0, '1-Wire' устройства не найдены.");

  bus.SetLineFault(LineFault::None);
  SearchDevices(busList, Port, snapshot, *this);
  EXPECT_EQ(busList.size(), 1u);
}

}  // namespace
