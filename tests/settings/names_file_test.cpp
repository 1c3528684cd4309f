#include "settings/names_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "monitor/calibration.h"
#include "onewire/onewire.h"
#include "onewire/rom_text.h"
#include "tests/support/temp_dir.h"

namespace {

RomCode Rom(uint8_t family, uint8_t a, uint8_t b) {
  RomCode rom{family, a, b, 0xC4, 0x05, 0x00, 0x00, 0};
  rom[7] = OwCrc8(rom.data(), 7);
  return rom;
}

SensorRecord Sensor(const RomCode& rom, std::string name) {
  SensorRecord record;
  record.rom = rom;
  record.cells[ColName].text = std::move(name);
  return record;
}

// The user's choices of every sensor, to compare lists by.
struct Choices {
  RomCode rom;
  std::string name;
  std::optional<OwnLimits> limits;
  std::optional<Calibration> calibration;
  bool operator==(const Choices&) const = default;
};

std::vector<Choices> ChoicesOf(const SensorList& sensors) {
  std::vector<Choices> all;
  for (const SensorRecord& r : sensors)
    all.push_back({r.rom, r.cells[ColName].text, r.ownLimits, r.calibration});
  return all;
}

SensorList Named() {
  SensorList sensors;
  sensors.push_back(Sensor(Rom(0x28, 0xA2, 0xB3), "Котёл, \"новый\""));
  sensors.back().ownLimits = OwnLimits{400, 805};
  sensors.back().calibration = Calibration{.offsetTenths = -3};
  sensors.push_back(Sensor(Rom(0x10, 0x01, 0x02), "Улица"));
  sensors.back().calibration = TwoPointCalibration({2, 0}, {996, 1000});
  sensors.push_back(Sensor(Rom(0x22, 0x03, 0x04), "Подвал = холодный"));
  sensors.back().ownLimits = OwnLimits{-550, -549};
  return sensors;
}

// The same sensors as found on a bus and never named.
SensorList Unnamed() {
  SensorList sensors = Named();
  for (SensorRecord& r : sensors) {
    r.cells[ColName].text = "Новый";
    r.ownLimits.reset();
    r.calibration.reset();
  }
  return sensors;
}

TEST(NamesFile, EachFormComesBackAsItWentAndTellsWhatChanged) {
  const struct {
    NamesForm form;
    bool choices;  // the form carries limits and calibrations
  } forms[] = {{NamesForm::Csv, true}, {NamesForm::OwfsAliases, false}};
  for (const auto& each : forms) {
    const std::string text = NamesFileText(Named(), each.form);
    const NamesImport import = ParseNamesFile(text);
    EXPECT_EQ(import.problems, std::vector<std::string>{}) << text;
    SensorList sensors = Unnamed();
    const std::vector<std::string> told = ApplyNames(sensors, import);
    std::vector<Choices> expected = ChoicesOf(Named());
    if (!each.choices) expected = ChoicesOf(Unnamed());
    for (size_t i = 0; i < expected.size(); ++i) expected[i].name = Named()[i].cells[ColName].text;
    EXPECT_EQ(ChoicesOf(sensors), expected) << text;
    ASSERT_EQ(told.size(), 3u) << text;
    EXPECT_EQ(told[0].rfind("«Котёл, \"новый\"» " + RomText(Rom(0x28, 0xA2, 0xB3)) +
                                ": имя «Новый» → «Котёл, \"новый\"»",
                            0),
              0u)
        << told[0];
    if (each.choices) {
      EXPECT_NE(told[0].find("пределы общие → 40.0…80.5"), std::string::npos) << told[0];
      EXPECT_NE(told[1].find("калибровка нет → по двум точкам"), std::string::npos) << told[1];
    }
    EXPECT_EQ(ApplyNames(sensors, ParseNamesFile(text)), std::vector<std::string>{})
        << "the second import changes nothing";
  }
  EXPECT_EQ(NamesFileText(Named(), NamesForm::OwfsAliases).substr(0, 28), "28.A2B3C4050000 = Котёл")
      << "the serial in the bytes' order on the wire";
}

// Only the sensors the file names and the list has are touched; one the list lacks is told.
TEST(NamesFile, AnImportNamesOnlyTheListedSensorsItNames) {
  SensorList sensors = Named();
  const RomCode stranger = Rom(0x28, 0x77, 0x77);
  const std::string file = "rom,name,min,max,offset,points\n" + RomText(stranger) + ",Чужой,,,,\n" +
                           RomText(Rom(0x10, 0x01, 0x02)) + ",Двор,,,,\n";
  const std::vector<std::string> told = ApplyNames(sensors, ParseNamesFile(file));
  EXPECT_EQ(told, (std::vector<std::string>{
                      "«Двор» " + RomText(Rom(0x10, 0x01, 0x02)) +
                          ": имя «Улица» → «Двор», калибровка по двум точкам: 0.2 → 0.0, 99.6 → "
                          "100.0 °C → нет",
                      RomText(stranger) + ": нет в списке, не взят"}));
  ASSERT_EQ(sensors.size(), 3u);
  std::vector<Choices> expected = ChoicesOf(Named());
  expected[1].name = "Двор";
  expected[1].calibration.reset();
  EXPECT_EQ(ChoicesOf(sensors), expected);
}

TEST(NamesFile, OwfsAddressesInEachFormOwfsWrites) {
  const RomCode rom = Rom(0x28, 0xA2, 0xB3);
  char crc[3];
  std::snprintf(crc, sizeof crc, "%02X", rom[7]);
  const struct {
    std::string address;
    bool taken;
  } cases[] = {
      {"28.A2B3C4050000", true},
      {"28A2B3C4050000", true},
      {"28.a2b3c4050000", true},
      {"28.A2B3C4050000." + std::string(crc), true},
      {"28.A2B3C4050000" + std::string(crc), true},
      {"28.A2B3C4050000.00", rom[7] == 0},  // the wrong CRC
      {"28.A2B3C405000", false},
      {"28.A2B3C4050000.0", false},
      {"28-A2B3C4050000", false},
      {"/28.A2B3C4050000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SensorList sensors = Named();
    const NamesImport import = ParseNamesFile(c.address + " = Котельная\n");
    EXPECT_EQ(import.sensors.size(), c.taken ? 1u : 0u) << c.address;
    EXPECT_EQ(import.problems.size(), c.taken ? 0u : 1u) << c.address;
    ApplyNames(sensors, import);
    EXPECT_EQ(sensors[0].cells[ColName].text, c.taken ? "Котельная" : "Котёл, \"новый\"")
        << c.address;
  }
}

// Whatever a file holds, the import takes the lines it can, tells the others by number (a
// flood of them by its first), and changes nothing else.
TEST(NamesFile, HostileLinesAreToldAndChangeNothing) {
  const std::string rom = RomText(Rom(0x28, 0xA2, 0xB3));
  const std::string header = "rom,name,min,max,offset,points\n";
  const struct {
    const char* label;
    std::string file;
  } cases[] = {
      {"broken quote", header + rom + ",\"Котёл,,,,\n"},
      {"too many fields", header + rom + ",a,,,,,,,,\n"},
      {"too few fields", header + rom + ",a\n"},
      {"not a rom", header + "28-XYZ,a,,,,\n"},
      {"one limit", header + rom + ",a,40,,,\n"},
      {"crossed limits", header + rom + ",a,80,40,,\n"},
      {"limits beyond the range", header + rom + ",a,-60,40,,\n"},
      {"both calibrations", header + rom + ",a,,,+1.0,\"0.0 -> 0.0, 90.0 -> 90.0\"\n"},
      {"offset beyond", header + rom + ",a,,,+99.0,\n"},
      {"control character", header + rom + ",a\tb,,,,\n"},
      {"invalid utf-8", header + rom + ",\xC3\x28,,,,\n"},
      {"overlong utf-8", header + rom + ",\xC0\xAF,,,,\n"},
      {"surrogate", header + rom + ",\xED\xA0\x80,,,,\n"},
      {"name too long", header + rom + "," + std::string(MaxImportedNameBytes + 1, 'x') + ",,,,\n"},
      {"alias without name", "28.A2B3C4050000 =\n"},
      {"alias without equals", "28.A2B3C4050000 Котёл\n"},
      {"zero bytes", std::string("28.A2B3C4050000 = a\0b\n", 22)},
  };
  for (const auto& c : cases) {
    SensorList sensors = Named();
    const NamesImport import = ParseNamesFile(c.file);
    EXPECT_TRUE(import.sensors.empty()) << c.label;
    ASSERT_EQ(import.problems.size(), 1u) << c.label;
    EXPECT_EQ(import.problems[0].rfind("строка ", 0), 0u) << c.label;
    EXPECT_EQ(ApplyNames(sensors, import), std::vector<std::string>{}) << c.label;
    EXPECT_EQ(ChoicesOf(sensors), ChoicesOf(Named())) << c.label;
  }
  std::mt19937 random(31);
  for (int round = 0; round < 500; ++round) {
    std::string bytes(random() % 4096, '\0');
    for (char& b : bytes) b = static_cast<char>(random() % 6 == 0 ? '\n' : random());
    if (round % 2 == 0) bytes = header + bytes;
    SensorList sensors = Named();
    const NamesImport import = ParseNamesFile(bytes);
    EXPECT_LE(import.problems.size(), 21u);
    ApplyNames(sensors, import);
    EXPECT_EQ(sensors.size(), 3u);
  }
}

TEST(NamesFile, OnlyASmallRegularFileIsRead) {
  testsupport::TempDir dir;
  const std::string small = dir.path() + "/names.csv";
  std::ofstream(small) << "28.A2B3C4050000 = Котёл\n";
  EXPECT_EQ(ReadNamesFile(small).text, "28.A2B3C4050000 = Котёл\n");
  EXPECT_EQ(ReadNamesFile(small).problem, "");
  const std::string big = dir.path() + "/big.csv";
  std::ofstream(big) << std::string(MaxNamesFileBytes + 1, '\n');
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string problem;
  } refused[] = {{big, "больше 1024 КиБ"},
                 {fifo, "не файл"},
                 {"/dev/zero", "не файл"},
                 {dir.path(), "не файл"},
                 {dir.path() + "/missing", "No such file or directory"}};
  for (const auto& c : refused) {
    const NamesFileRead read = ReadNamesFile(c.path);
    EXPECT_EQ(read.problem, c.problem) << c.path;
    EXPECT_EQ(read.text, "") << c.path;
  }
}

}  // namespace
