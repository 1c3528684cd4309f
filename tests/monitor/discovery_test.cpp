/*
 * Checks how a bus master is opened, how its bus is searched and how the devices found reach the
 * device list and the snapshot shown to the user. The tests call the worker's steps directly,
 * without running its loop, and pass the fixture itself as the receiver of events, so the search
 * texts land in its log. The device list and the snapshot's records run in parallel: the same
 * index means the same sensor, and each step has to keep them so. Calling SearchDevices directly
 * needs a master that is already open, while OpenPortAndSearch opens it first and searches only if
 * the mode asks for it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "onewire/ds2480b_master.h"
#include "onewire/owserver_master.h"
#include "onewire/w1_master.h"
#include "tests/onewire/serial_fakes.h"
#include "tests/support/temp_dir.h"
#include "worker_harness.h"

namespace {

using DiscoveryTest = WorkerTest;

// Takes the text of every event without filtering by kind, so comparing the whole result also
// catches an extra event, a missing one or a wrong order.
std::vector<std::string> SearchTexts(const std::vector<WorkerEvent>& log) {
  std::vector<std::string> texts;
  for (const WorkerEvent& event : log) texts.push_back(event.searchText);
  return texts;
}

TEST_F(DiscoveryTest, SearchReportsTheCountInItsPluralForm) {
  ASSERT_EQ(master.Open(Port), MasterError::None);
  struct Case {
    int devices;
    const char* message;
  };
  // Russian picks the noun's form by the number's ending: 21 takes the same form as 1, while 2 and
  // 5 each have their own. The counts must rise from case to case, because devices are only ever
  // added to the bus.
  const Case cases[] = {{1, "Найдено 1 '1-Wire' устройство."},
                        {2, "Найдено 2 '1-Wire' устройства."},
                        {5, "Найдено 5 '1-Wire' устройств."},
                        {21, "Найдено 21 '1-Wire' устройство."}};
  std::vector<BusDevice> busList;
  SensorSnapshot snapshot;
  int added = 0;
  // The bus, the list and the snapshot carry over between the cases: the second case adds one
  // sensor to the first, the third adds three. A search that appended to the list instead of
  // replacing it would give 3 entries in the second case, not 2.
  for (const Case& c : cases) {
    while (added < c.devices) AddThermometer(FamilyDS18B20, 0x100 + ++added, 20.0);
    // Without this the texts of the earlier cases would stay in front and the exact comparison
    // below would fail.
    log.clear();
    SearchDevices(master, busList, Port, snapshot, *this);
    EXPECT_EQ(SearchTexts(log),
              (std::vector<std::string>{"Поиск '1-Wire' устройств...", c.message}));
    ASSERT_EQ(busList.size(), static_cast<size_t>(c.devices));
    ASSERT_EQ(snapshot.records.size(), busList.size());
    for (size_t i = 0; i < busList.size(); ++i) {
      EXPECT_EQ(snapshot.records[i].rom, busList[i].rom);
      EXPECT_TRUE(snapshot.records[i].facts.described);
    }
  }
}

// The list and the records start with one entry each while the bus has no device, so the old
// entries must go although nothing replaces them. The empty result is told only through the search
// text; the status still speaks of the opened port.
TEST_F(DiscoveryTest, RescanOfAnEmptyBusClearsTheListsAndMarksBoth) {
  std::vector<BusDevice> busList = {BusDevice{MakeRom(FamilyDS18B20, 7)}};
  SensorSnapshot snapshot;
  snapshot.records.resize(1);
  OpenPortAndSearch(master, portOpen, "/dev/tty.usbserial", busList, snapshot,
                    OpenMode::OpenAndSearch, *this);
  EXPECT_EQ(SearchTexts(log), (std::vector<std::string>{
                                  "Поиск '1-Wire' устройств...",
                                  "На порту /dev/tty.usbserial, '1-Wire' устройства не найдены."}));
  EXPECT_TRUE(busList.empty());
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_EQ(NoticeText(snapshot.status), "Порт открыт");
  EXPECT_EQ(snapshot.changes,
            SnapshotRecordsChanged | SnapshotStatusChanged | SnapshotStatsChanged);
  EXPECT_EQ(snapshot.stats.searches, 1u);
}

// A sensor is on the bus, but the port does not open, so not even the text that starts a search
// may appear. The old list is cleared all the same in this mode, and with no search counted the
// statistics are not marked as changed.
TEST_F(DiscoveryTest, PortThatCannotBeOpenedIsNotSearched) {
  AddThermometer(FamilyDS18B20, 1, 20.0);
  serial.SetOpenablePath("/dev/elsewhere");
  std::vector<BusDevice> busList = {BusDevice{MakeRom(FamilyDS18B20, 7)}};
  SensorSnapshot snapshot;
  snapshot.records.resize(1);
  OpenPortAndSearch(master, portOpen, Port, busList, snapshot, OpenMode::OpenAndSearch, *this);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(busList.empty());
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_EQ(snapshot.status.openProblem.failure, PortOpenFailure::NoSuchDevice);
  EXPECT_EQ(NoticeText(snapshot.status),
            "Порт '/dev/sim0' не найден: адаптер не подключён или имя неверно");
  EXPECT_EQ(snapshot.changes, SnapshotRecordsChanged | SnapshotStatusChanged);
  EXPECT_EQ(snapshot.stats.searches, 0u);
}

// A loopback port that is bound but never listens: a connect to it is refused.
class RefusingPort {
 public:
  // The port number stays zero from the initialiser, which lets the system pick a free port at
  // bind. Only getsockname, called after it, can tell which one was picked, and it comes in
  // network byte order.
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // The socket stays open for the object's whole life, so the port remains taken and no other
  // program can start to listen on it during the test.
  ~RefusingPort() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Every kind of master says through the seam why it did not open, whatever the link of the
// worker's thread last recorded: the passive adapter's failure comes first in the table, so
// a kind that borrowed the link's record would show that one.
TEST_F(DiscoveryTest, EveryKindOfMasterNamesWhyItDidNotOpen) {
  testsupport::TempDir folder;
  // Each simulated service opens just the path it is given, so one can refuse the port while
  // another opens it. On this one the DS2480B master gets its port open but finds a passive
  // adapter behind it, which must be reported as another failure than a missing port.
  SimSerialService passiveOnly(bus, SimSerialService::Pacing::Instant);
  passiveOnly.SetOpenablePath("/dev/sim-passive");
  SimSerialService elsewhere(bus, SimSerialService::Pacing::Instant);
  elsewhere.SetOpenablePath("/dev/elsewhere");
  const RefusingPort refusing;
  serial.SetOpenablePath("/dev/elsewhere");
  struct Case {
    const char* kind;
    std::unique_ptr<BusMaster> master;
    std::string address;
    PortOpenFailure failure;
  };
  // The w1 master must report a path that runs through a file, as /dev/null/w1 does, just like a
  // folder that is absent. The last case opens an existing folder and must show no failure,
  // although the kinds before it have all failed.
  Case cases[] = {
      {"passive, no such port", std::make_unique<SerialLinkMaster>(serial, clock), Port,
       PortOpenFailure::NoSuchDevice},
      {"DS2480B, no such port", std::make_unique<Ds2480bMaster>(elsewhere, clock), Port,
       PortOpenFailure::NoSuchDevice},
      {"DS2480B, a passive adapter on the port",
       std::make_unique<Ds2480bMaster>(passiveOnly, clock), "/dev/sim-passive",
       PortOpenFailure::Other},
      {"w1, no such folder", std::make_unique<W1Master>(), folder.path() + "/none",
       PortOpenFailure::NoSuchDevice},
      {"w1, a file for a folder", std::make_unique<W1Master>(), "/dev/null/w1",
       PortOpenFailure::NoSuchDevice},
      {"owserver, refused", std::make_unique<OwserverMaster>(), refusing.address(),
       PortOpenFailure::Other},
      {"w1, opened", std::make_unique<W1Master>(), folder.path(), PortOpenFailure::None},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<BusDevice> busList;
    SensorSnapshot snapshot;
    // The flag, the list and the snapshot are new for each case, so no result of the previous
    // master can pass for this one's.
    bool open = false;
    OpenPortAndSearch(*c.master, open, c.address, busList, snapshot, OpenMode::OpenOnly, *this);
    // The cause is checked twice: at the master itself and, below, in the status that
    // OpenPortAndSearch copied into the snapshot.
    EXPECT_EQ(c.master->OpenProblem().failure, c.failure);
    if (c.failure == PortOpenFailure::None) {
      EXPECT_EQ(snapshot.status.kind, BusNoticeKind::PortOpened);
    } else {
      EXPECT_EQ(snapshot.status.kind, BusNoticeKind::PortNotOpened);
      EXPECT_EQ(snapshot.status.openProblem.failure, c.failure);
    }
  }
}

// Each cause in its words; one the system did not name keeps the old text.
TEST(PortNotOpenedTextTest, NamesTheCause) {
  // The second field of a problem is the group to join, and it is named only in the message about
  // denied permission.
  const struct {
    PortOpenProblem problem;
    const char* text;
  } cases[] = {
      {{PortOpenFailure::PermissionDenied, "dialout"},
       "Нет доступа к порту '/dev/ttyUSB0': нужно войти в группу dialout"},
      {{PortOpenFailure::PermissionDenied, ""},
       "Нет доступа к порту '/dev/ttyUSB0': нет прав на его открытие"},
      {{PortOpenFailure::NoSuchDevice, ""},
       "Порт '/dev/ttyUSB0' не найден: адаптер не подключён или имя неверно"},
      {{PortOpenFailure::Busy, ""}, "Порт '/dev/ttyUSB0' занят другой программой"},
      {{PortOpenFailure::NotATerminal, ""}, "'/dev/ttyUSB0' — не последовательный порт"},
      {{PortOpenFailure::Other, ""},
       "Не удалось открыть порт '/dev/ttyUSB0'  Возможно он зянят или отстуствует в системе"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoticeText({.kind = BusNoticeKind::PortNotOpened,
                          .port = "/dev/ttyUSB0",
                          .openProblem = c.problem}),
              c.text);
  }
  EXPECT_EQ(NoticeText({.kind = BusNoticeKind::AdapterGone, .port = "/dev/ttyUSB0"}),
            "Адаптер на порту '/dev/ttyUSB0' отключён");
}

// With OpenOnly a failed open leaves the known devices in the list, unlike the search mode, which
// clears it. The records are then built from that list with a closed port, so each known sensor
// still has a row, with an error for its connection.
TEST_F(DiscoveryTest, StartWithUnopenablePortStillBuildsTheKnownRecords) {
  serial.SetOpenablePath("/dev/elsewhere");
  const RomCode known = MakeRom(FamilyDS18B20, 7);
  std::vector<BusDevice> busList = {BusDevice{known}};
  SensorSnapshot snapshot;
  OpenPortAndSearch(master, portOpen, Port, busList, snapshot, OpenMode::OpenOnly, *this);
  ASSERT_EQ(busList.size(), 1u);
  BuildRecords(master, busList, snapshot);
  ASSERT_EQ(snapshot.records.size(), 1u);
  EXPECT_EQ(ConnectionCellText(snapshot.records[0]), "Ошибка");
  EXPECT_EQ(StatusText(snapshot.records[0].facts), "Инициализация");
  EXPECT_TRUE(log.empty());
}

TEST_F(DiscoveryTest, EmptyPortNameClosesTheOpenPortAndFindsNothing) {
  AddThermometer(FamilyDS18B20, 1, 20.0);
  ASSERT_EQ(master.Open(Port), MasterError::None);
  // The port was opened directly on the master, so the flag that OpenPortAndSearch goes by has to
  // be set by hand.
  portOpen = true;
  std::vector<BusDevice> busList;
  SensorSnapshot snapshot;
  // This earlier notice must survive the search that finds nothing, yet the status is still marked
  // as changed. The sensor on the bus must not be found, so the search may not go on over the port
  // that was open before.
  snapshot.status = {BusNoticeKind::SearchFound, 1};
  OpenPortAndSearch(master, portOpen, "", busList, snapshot, OpenMode::OpenAndSearch, *this);
  EXPECT_EQ(SearchTexts(log),
            (std::vector<std::string>{"Поиск '1-Wire' устройств...",
                                      "На порту , '1-Wire' устройства не найдены."}));
  EXPECT_EQ(NoticeText(snapshot.status), "Найдено 1 '1-Wire' устройство.");
  EXPECT_EQ(snapshot.changes,
            SnapshotRecordsChanged | SnapshotStatusChanged | SnapshotStatsChanged);
  EXPECT_TRUE(busList.empty());
}

TEST_F(DiscoveryTest, ShortedBusEndsTheSearchWithNothingFound) {
  AddThermometer(FamilyDS18B20, 1, 20.0);
  ASSERT_EQ(master.Open(Port), MasterError::None);
  // The short comes after the open, so it is the search that meets it. The user gets the same text
  // as for an empty bus.
  bus.SetLineFault(LineFault::Shorted);
  std::vector<BusDevice> busList;
  SensorSnapshot snapshot;
  SearchDevices(master, busList, Port, snapshot, *this);
  EXPECT_TRUE(busList.empty());
  EXPECT_EQ(SearchTexts(log).back(), "На порту /dev/sim0, '1-Wire' устройства не найдены.");

  // Once the short is gone, the same master finds the sensor without being opened again.
  bus.SetLineFault(LineFault::None);
  SearchDevices(master, busList, Port, snapshot, *this);
  EXPECT_EQ(busList.size(), 1u);
}

// A search of 100 sensors: late echoes cost a step each and it still finds all, yet only a
// search without a failed step says it found them all; a line that dies on the way leaves
// what was found and, where the list held them, the devices it did not reach.
struct LateSearchCase {
  const char* name;
  uint32_t lateOneIn;      // 0: no late echoes
  int32_t lineDiesAtByte;  // 0: never; a reset or a slot is one byte on the wire
  bool listedBefore;       // the list held all 100 before the search
  bool clean;
  // Whether the list ends with all 100, counting those it held before: a search that broke off
  // still has this true if every device was listed already.
  bool allFound;
};

class SearchUnderFaults : public DiscoveryTest,
                          public ::testing::WithParamInterface<LateSearchCase> {};

TEST_P(SearchUnderFaults, FindsAllOrSaysItDidNot) {
  const LateSearchCase& c = GetParam();
  CountingSerial counting{serial};
  // Hides the fixture's master, so that every byte of this test passes through the counting
  // wrapper.
  SerialLinkMaster master{counting, clock};
  ASSERT_EQ(master.Open(Port), MasterError::None);
  std::vector<BusDevice> busList;
  for (uint64_t i = 1; i <= 100; ++i) {
    // The multiplier spreads the serial numbers over many bits. Plain 1 to 100 would differ in
    // their lowest seven bits only, and the search would branch nowhere else.
    const RomCode rom = AddThermometer(FamilyDS18B20, i * 0x9E3779B97F4Aull, 20.0);
    if (c.listedBefore) busList.push_back(BusDevice{rom});
  }
  bus.SetLateEchoes(c.lateOneIn, 60);
  // Bytes written before the search are already in the count, so the fault's place is measured
  // from here. With 0 the target is the count already reached, and the cases without a dying line
  // rely on it not striking.
  counting.actAtByte = c.lineDiesAtByte + counting.byteCount;
  counting.afterWrite = [this] { bus.SetLineFault(LineFault::NoEcho); };
  SensorSnapshot snapshot;
  snapshot.status = {BusNoticeKind::PortOpened};
  const SearchOutcome outcome = SearchDevices(master, busList, Port, snapshot, *this);
  EXPECT_EQ(outcome.clean(), c.clean);
  EXPECT_EQ(snapshot.stats.searches, 1u);
  const std::string error = "Ошибка при поиске '1-Wire' устройств";
  EXPECT_EQ(SearchTexts(log),
            (std::vector<std::string>{"Поиск '1-Wire' устройств...",
                                      c.clean ? "Найдено 100 '1-Wire' устройств." : error}));
  EXPECT_EQ(NoticeText(snapshot.status), c.clean ? "Найдено 100 '1-Wire' устройств." : error)
      << "the search's result stays on show";
  EXPECT_EQ(snapshot.records.size(), busList.size());
  std::set<RomCode> unique;
  for (const BusDevice& device : busList) unique.insert(device.rom);
  EXPECT_EQ(unique.size(), busList.size()) << "every device once";
  if (c.allFound) {
    EXPECT_EQ(busList.size(), 100u);
  } else {
    EXPECT_GT(busList.size(), 10u);
    EXPECT_LT(busList.size(), 100u);
  }
  // A search of 100 devices writes about 100 * 201 = 20100 bytes, so one late echo in 1000 gives
  // around 20. Fewer than five would mean that the case passed without really being tried.
  if (c.lateOneIn != 0) {
    EXPECT_GE(bus.heldEchoes(), 5u) << "the fault must have struck";
  }
}

// Finding one device takes a reset, 8 slots for the command and 3 slots for each of the 64 bits: 1
// + 8 + 192 = 201 bytes. The line therefore dies after about 40 of the 100 devices.
INSTANTIATE_TEST_SUITE_P(
    Faults, SearchUnderFaults,
    ::testing::Values(LateSearchCase{"Healthy", 0, 0, false, true, true},
                      LateSearchCase{"LateEchoes", 1000, 0, false, false, true},
                      LateSearchCase{"ManyLateEchoes", 500, 0, false, false, true},
                      LateSearchCase{"LineDiesMidway", 0, 201 * 40, false, false, false},
                      LateSearchCase{"LineDiesMidwayKeepsTheListed", 0, 201 * 40, true, false,
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, FoundDevicesMergeWithoutTouchingTheMeasuredOnes) {
  ASSERT_EQ(master.Open(Port), MasterError::None);
  const RomCode a = AddThermometer(FamilyDS18B20, 1, 20.0);
  const RomCode b = AddThermometer(FamilyDS18B20, 2, 21.0);
  const RomCode gone = MakeRom(FamilyDS18B20, 3);
  const RomCode added = MakeRom(FamilyDS18S20, 4);
  bus.AddDevice(DeviceSetup{added, 5.0});
  std::vector<BusDevice> busList;
  SensorSnapshot snapshot;
  // The known order differs from the order in which the cases report the devices, so a merge that
  // took over the search's order would show.
  for (const RomCode& rom : {b, gone, a}) {
    busList.push_back(BusDevice{rom, 0.0f, BusError});
    SensorRecord& record = snapshot.records.emplace_back();
    record.rom = rom;
    record.facts = {.state = SensorState::Ok, .sixteenths = 200, .verdict = LimitVerdict::Within};
  }
  struct Case {
    const char* name;
    std::vector<RomCode> found;
    bool dropMissing;
    std::vector<RomCode> after;
    bool changed;
  };
  // The cases build on each other and their order matters: the list left by one is the start of
  // the next. The device that left survives the first two, is dropped by the third and is no
  // longer there when the fourth appends the new one at the end.
  const Case cases[] = {
      {"SameDevices", {a, b, gone}, true, {b, gone, a}, false},
      {"UnsettledKeepsAll", {a}, false, {b, gone, a}, false},
      {"SettledDropsTheMissing", {a, b}, true, {b, a}, true},
      {"NewOneAppended", {added, a, b}, true, {b, a, added}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BusDevice> found;
    for (const RomCode& rom : c.found) found.push_back(BusDevice{rom});
    // The flags of the previous case would otherwise remain and spoil the exact comparison below.
    snapshot.changes = 0;
    const bool changed = MergeFoundDevices(master, busList, snapshot, found, c.dropMissing);
    std::vector<RomCode> roms, recordRoms;
    for (const BusDevice& device : busList) roms.push_back(device.rom);
    for (const SensorRecord& record : snapshot.records) recordRoms.push_back(record.rom);
    EXPECT_EQ(roms, c.after);
    EXPECT_EQ(recordRoms, c.after);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(snapshot.changes, c.changed ? SnapshotRecordsChanged : 0);
    for (size_t i = 0; i < busList.size(); ++i) {
      // The devices passed in as found carry no flags, so a BusError still set proves that the old
      // entry was kept and not replaced. Its record holds 200 sixteenths, which is 200 / 16 = 12.5
      // °C, while the new sensor has nothing measured to show yet.
      const bool isNew = busList[i].rom == added;
      // The measured ones keep their flags and their cells; the new one is described.
      EXPECT_EQ(busList[i].flags, isNew ? 0 : BusError);
      EXPECT_EQ(TemperatureCellText(snapshot.records[i].facts), isNew ? "Измерение" : "12.5 °C");
    }
  }
}

}  // namespace
