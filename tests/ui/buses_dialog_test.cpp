// "Шины…" on the offscreen platform: a test of a bus says what the bus has on it, "Найти
// шины" lists what a machine of virtual buses has (a DS2480B told apart by its answer, the
// kernel's folder kept by gradovik-sim) and adds what is ticked, and OK takes only a table
// that can be read as buses.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "engine/bus_survey.h"
#include "onewire/bus_masters.h"
#include "onewire/clock.h"
#include "sim/virtual_bus.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "ui/buses_dialog.h"

namespace {

constexpr const char* ChipPath = "/dev/sim-ds2480b";

QString Utf8(const std::string& text) {
  return QString::fromStdString(text);
}

void SetKind(QTableWidget* table, int row, BusKind kind) {
  auto* combo = static_cast<QComboBox*>(table->cellWidget(row, 0));
  combo->setCurrentIndex(combo->findData(static_cast<int>(kind)));
}

TEST(BusesDialog, TestsFindsAddsAndTakesOnlyBusesThatCanBeRead) {
  testsupport::TempDir folder;
  VirtualBus chipBus{SystemClock()};
  SimSerialService chip(chipBus);
  chip.SetAdapter(SimAdapter::Ds2480b);
  chip.SetOpenablePath(ChipPath);
  const RomCode cellar = MakeRom(0x28, 0x11);
  chipBus.AddDevice({cellar, 8.25, PowerMode::External, false, false, 30});
  const std::string w1 = folder.path() + "/w1";
  testsupport::SimProcess kernel(
      GRADOVIK_SIM_PATH, {"--w1", w1, "--device", "ds18b20 serial=31 temp=-3.25 conversion=fast"});
  ASSERT_TRUE(kernel.ready());
  const RomCode street = MakeRom(0x28, 0x31);

  std::vector<std::string> portsLookedAt;
  int tests = 0;
  BusTester tester = [&chip, &tests](const BusSetting& bus) {
    ++tests;
    return SurveyText(SurveyBus(MakeBusMaster(bus.kind, chip, SystemClock()), bus.address,
                                std::chrono::seconds(10)));
  };
  BusLister lister = [&](const std::vector<std::string>& open) {
    BusSearch search;
    for (const std::string port : {"/dev/ttyUSB9", ChipPath, "/dev/sim-nothing"})
      if (std::find(open.begin(), open.end(), port) == open.end())
        search.serialPorts.push_back(port);
    portsLookedAt = search.serialPorts;
    search.w1Folder = w1;
    search.owserver = "";
    return FindBuses(search, chip, SystemClock());
  };
  BusesDialog dialog(nullptr, {{BusKind::W1, w1, "Улица"}}, "/dev/ttyUSB9", tester, lister);
  dialog.show();
  QTableWidget* table = dialog.table();
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 1)->text(), Utf8(w1));
  EXPECT_EQ(table->item(0, 2)->text(), QString::fromUtf8("Улица"));
  EXPECT_FALSE(dialog.testButton()->isEnabled()) << "no bus selected";

  // The test reads the bus once, off the GUI thread.
  table->selectRow(0);
  ASSERT_TRUE(dialog.testButton()->isEnabled());
  QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return dialog.resultLabel()->text().contains(QString::fromUtf8("Найдено")); }, 20000))
      << dialog.resultLabel()->text().toStdString();
  const std::string found = dialog.resultLabel()->text().toStdString();
  EXPECT_EQ(found, "Улица: Найдено 1 '1-Wire' устройство:\n" + RomText(street) + " — -3.2 °C");

  // Every port but the first bus's is looked at; the chip answers as a DS2480B, the port
  // with nothing behind it is not listed.
  QTest::mouseClick(dialog.findButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.foundList()->isVisible(); }, 20000))
      << dialog.resultLabel()->text().toStdString();
  EXPECT_EQ(portsLookedAt, (std::vector<std::string>{ChipPath, "/dev/sim-nothing"}));
  QListWidget* list = dialog.foundList();
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), QString::fromUtf8("ds2480b /dev/sim-ds2480b — устройств: 1"));
  EXPECT_EQ(list->item(1)->text(),
            Utf8("w1 " + w1 + "/w1_bus_master1") + QString::fromUtf8(" — устройств: 1"));
  list->item(1)->setCheckState(Qt::Unchecked);
  QTest::mouseClick(dialog.addFoundButton(), Qt::LeftButton);
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(dialog.Buses()[1], (BusSetting{BusKind::Ds2480b, ChipPath, ""}));
  EXPECT_FALSE(dialog.foundList()->isVisible());

  // The added bus tests as what it is.
  table->selectRow(1);
  QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return dialog.resultLabel()->text().startsWith(
            Utf8(std::string("ds2480b ") + ChipPath + ": Найдено"));
      },
      20000))
      << dialog.resultLabel()->text().toStdString();
  EXPECT_TRUE(dialog.resultLabel()->text().contains(Utf8(RomText(cellar) + " — 8.2 °C")));

  // A port a running bus has open is not looked at: the list shows what is on it.
  QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
  table->item(2, 1)->setText("/dev/ttyUSB9");
  table->selectRow(2);
  QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
  EXPECT_EQ(dialog.resultLabel()->text(),
            QString::fromUtf8("serial /dev/ttyUSB9: порт открыт этой программой; его датчики — в "
                              "списке окна"));
  EXPECT_EQ(tests, 2);
  table->removeRow(2);

  // A third row, set one wrong way after another: OK keeps the dialog open and says why.
  QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
  ASSERT_EQ(table->rowCount(), 3);
  const struct {
    BusKind kind;
    const char* address;
    const char* problem;
  } wrong[] = {
      {BusKind::Serial, "", "Шина 3: укажите порт"},
      {BusKind::Serial, "/dev/ttyUSB9", "Шина 3: этот порт уже выбран в списке «Порт:»"},
      {BusKind::Serial, ChipPath, "Шина 3: та же шина, что шина 2"},
      {BusKind::Owserver, "localhost:port", "Шина 3: адрес owserver пишется как «узел:порт»"},
  };
  for (const auto& c : wrong) {
    SetKind(table, 2, c.kind);
    table->item(2, 1)->setText(QString::fromUtf8(c.address));
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible()) << c.problem;
    EXPECT_EQ(dialog.resultLabel()->text(), QString::fromUtf8(c.problem));
  }
  // A kind with a usual address offers it in an empty address.
  table->item(2, 1)->setText("");
  SetKind(table, 2, BusKind::W1);
  EXPECT_EQ(table->item(2, 1)->text(), "/sys/bus/w1/devices");
  table->item(2, 1)->setText("");
  SetKind(table, 2, BusKind::Owserver);
  EXPECT_EQ(table->item(2, 1)->text(), "localhost:4304");
  table->item(2, 2)->setText(QString::fromUtf8("  Чердак "));

  // Removing the first row leaves the other two in order; OK takes them.
  table->selectRow(0);
  QTest::mouseClick(dialog.removeButton(), Qt::LeftButton);
  EXPECT_EQ(dialog.Buses(), (BusSettings{{BusKind::Ds2480b, ChipPath, ""},
                                         {BusKind::Owserver, "localhost:4304", "Чердак"}}));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
