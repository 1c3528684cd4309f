// The main window on the offscreen platform: layout, texts, ids, the controls' behaviour
// and the adapters the rest of the program uses.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/event_queue.h"
#include "tests/support/port_fixture.h"
#include "ui/ids.h"
#include "ui/main_window.h"
#include "ui/sensor_dialog.h"
#include "ui/translations.h"
#include "ui/widgets.h"

namespace {

using testsupport::PortFixture;

QString Utf8(const char* text) {
  return QString::fromUtf8(text);
}

// A widget's rectangle in the window's coordinates.
QRect InWindow(const QWidget* widget) {
  return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

void ExpectLayout(MainWindow& window) {
  const QRect box = InWindow(window.limitsBox());
  const QRect list = InWindow(window.sensorList());
  const QRect bar = InWindow(window.statusBar());
  EXPECT_EQ(window.width(), window.minimumWidth()) << "never narrower than the controls";
  EXPECT_GT(window.maximumWidth(), window.width()) << "it grows";
  EXPECT_EQ(window.height(), 400);
  EXPECT_EQ(box.right() + 1 + 2, window.width()) << "as wide as the row of controls";
  EXPECT_EQ(list.left(), 2);
  EXPECT_EQ(list.width(), window.width() - 4);
  EXPECT_EQ(list.top(), box.bottom() + 1 + 2) << "2 pixels below the limits box";
  EXPECT_EQ(list.bottom() + 1 + 2, bar.top()) << "2 pixels above the status bar";
  // The controls follow each other from left to right and every label shows its text.
  int previousRight = 0;
  for (QWidget* widget : std::vector<QWidget*>{window.portCombo(), window.intervalSpin(),
                                               window.thermoCheck(), window.limitsBox()}) {
    EXPECT_GE(InWindow(widget).left(), previousRight);
    previousRight = InWindow(widget).right() + 1;
  }
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
        << label->text().toStdString();
  }
  EXPECT_GE(window.thermoCheck()->width(), window.thermoCheck()->sizeHint().width());
}

TEST(MainWindowLayout, ListViewFillsTheWindowBetweenTheControlsAndTheStatusBar) {
  MainWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ExpectLayout(window);
  EXPECT_FALSE(window.statusBar()->isSizeGripEnabled());
}

TEST(MainWindowLayout, WindowWidthFollowsTheNaturalWidthsOfTheLabels) {
  const QFont original = QApplication::font();
  int narrow = 0;
  {
    MainWindow window;
    narrow = window.width();
  }
  QFont large = original;
  large.setPointSizeF(original.pointSizeF() * 1.5);
  QApplication::setFont(large);
  MainWindow wide;
  wide.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&wide));
  QApplication::setFont(original);
  EXPECT_GT(wide.width(), narrow);
  ExpectLayout(wide);
}

// The window opens at its own size and grows: the list view and the status bar take what it
// gains, it never gets narrower than the controls, and the size the user gave it comes back.
TEST(MainWindowLayout, AResizedWindowGrowsItsListAndComesBackAtItsSize) {
  SettingsControls::WindowSize stored;
  QSize opening;
  {
    MainWindow window;
    SettingsControls bound;
    window.BindControls(bound);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    opening = window.size();
    EXPECT_EQ(bound.windowSize.Get(), SettingsControls::WindowSize{}) << "its opening size";
    window.resize(opening + QSize(300, 200));
    QTRY_COMPARE(window.size(), opening + QSize(300, 200));
    const QRect list = InWindow(window.sensorList());
    EXPECT_EQ(list.width(), window.width() - 4);
    QTRY_COMPARE(InWindow(window.sensorList()).bottom() + 1 + 2,
                 InWindow(window.statusBar()).top());
    EXPECT_EQ(window.statusBar()->width(), window.width());
    EXPECT_GT(window.statusField(0)->width(), 300) << "field 0 takes the room";
    stored = bound.windowSize.Get();
    EXPECT_EQ(stored,
              (SettingsControls::WindowSize{opening.width() + 300, opening.height() + 200, false}));
    window.resize(100, 100);
    QTRY_COMPARE(window.width(), opening.width());
  }
  MainWindow again;
  SettingsControls againBound;
  again.BindControls(againBound);
  again.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
  againBound.windowSize.Set(stored);
  QTRY_COMPARE(again.size(), opening + QSize(300, 200));
  QTRY_COMPARE(InWindow(again.sensorList()).width(), again.width() - 4);
  againBound.windowSize.Set({0, 0, true});
  QTRY_VERIFY(again.isMaximized());
  EXPECT_TRUE(againBound.windowSize.Get().maximised);
}

TEST(MainWindowTexts, MenusPopupAndIds) {
  MainWindow window;
  EXPECT_EQ(window.windowTitle(), Utf8("DS18B20 Gradovik v1.3"));
  EXPECT_FALSE(window.windowIcon().isNull()) << "the icon of the status page";
  const QList<QAction*> menus = window.menuBar()->actions();
  ASSERT_EQ(menus.size(), 4);
  EXPECT_EQ(menus[0]->text(), Utf8("Файл"));
  EXPECT_EQ(menus[1]->text(), Utf8("Режим"));
  EXPECT_EQ(menus[2]->text(), Utf8("Вид"));
  EXPECT_EQ(menus[3]->text(), Utf8("Справка"));
  const QList<QAction*> file = menus[0]->menu()->actions();
  ASSERT_EQ(file.size(), 5);
  EXPECT_EQ(file[0], window.menuItem(MenuLog));
  EXPECT_EQ(file[1], window.menuItem(MenuExportNames));
  EXPECT_EQ(file[2], window.menuItem(MenuImportNames));
  EXPECT_TRUE(file[3]->isSeparator());
  EXPECT_EQ(file[4], window.menuItem(MenuExit));
  EXPECT_EQ(menus[1]->menu()->actions(),
            (QList<QAction*>{window.menuItem(MenuLowCpu), window.menuItem(MenuInvert),
                             window.menuItem(MenuNotify), window.menuItem(MenuChannels),
                             window.menuItem(MenuSearch), window.menuItem(MenuFindSensor),
                             window.menuItem(MenuBuses), window.menuItem(MenuSettings)}));
  EXPECT_EQ(menus[2]->menu()->actions(),
            (QList<QAction*>{window.menuItem(MenuChartAll), window.menuItem(MenuTray)}));
  EXPECT_EQ(menus[3]->menu()->actions(), QList<QAction*>{window.menuItem(MenuAbout)});
  EXPECT_EQ(window.sensorPopup()->actions(),
            (QList<QAction*>{window.menuItem(MenuRename), window.menuItem(MenuDeleteMissing),
                             window.menuItem(MenuChart), window.menuItem(MenuProperties),
                             window.menuItem(MenuReplace)}));

  const struct {
    int id;
    const char* text;
    bool checkable;
  } items[] = {{MenuLog, "Записывать в лог-файл", true},
               {MenuExit, "Выход", false},
               {MenuLowCpu, "Снизить нагрузку на CPU", true},
               {MenuInvert, "Инвертировать DTR и RTS", true},
               {MenuNotify, "Уведомлять о выходе за пределы", true},
               {MenuAbout, "О программе", false},
               {MenuRename, "Переименовать", false},
               {MenuDeleteMissing, "Удалить не найденные", false},
               {MenuChart, "График", false},
               {MenuChartAll, "График всех датчиков", false},
               {MenuProperties, "Свойства…", false},
               {MenuChannels, "Уведомления…", false},
               {MenuSearch, "Найти датчики", false},
               {MenuBuses, "Шины…", false},
               {MenuSettings, "Настройки…", false},
               {MenuReplace, "Заменить датчик…", false},
               {MenuExportNames, "Экспорт имён…", false},
               {MenuImportNames, "Импорт имён…", false},
               {MenuTray, "Свернуть в область уведомлений", true},
               {MenuFindSensor, "Найти датчик…", false}};
  for (const auto& item : items) {
    QAction* action = window.menuItem(item.id);
    EXPECT_EQ(action->text(), Utf8(item.text));
    EXPECT_EQ(action->data().toInt(), item.id);
    EXPECT_EQ(action->isCheckable(), item.checkable) << item.text;
    EXPECT_FALSE(action->isChecked());
  }
}

TEST(MainWindowTexts, ControlsInTheirInitialState) {
  MainWindow window;
  SettingsControls bound;
  window.BindControls(bound);
  EXPECT_EQ(window.portCombo()->itemText(0), Utf8("/dev/tty.usbserial"));
  EXPECT_EQ(window.portCombo()->currentIndex(), -1) << "filling selects nothing";
  EXPECT_EQ(bound.port.Get(), "");
  EXPECT_TRUE(window.portCombo()->isEditable()) << "a path may be typed";
  EXPECT_EQ(window.intervalSpin()->minimum(), 1);
  EXPECT_EQ(window.intervalSpin()->maximum(), 65530);
  EXPECT_EQ(window.intervalSpin()->value(), 1);
  EXPECT_EQ(window.intervalSpin()->toolTip(), Utf8("Интервал в секундах опроса датчиков"));
  EXPECT_EQ(window.thermoCheck()->text(), Utf8("Термо контроль"));
  EXPECT_FALSE(window.thermoCheck()->isChecked());
  EXPECT_EQ(window.minSpin()->value(), -55);
  EXPECT_EQ(window.maxSpin()->value(), -55);
  EXPECT_EQ(window.minSpin()->toolTip(), Utf8("Минимальная допустимая температура"));
  EXPECT_EQ(window.maxSpin()->toolTip(), Utf8("Максимальная допустимая температура"));
  QStringList labels;
  for (QLabel* label : window.findChildren<QLabel*>()) labels << label->text();
  for (const char* text : {"Порт:", "Интервал опроса:", "Мин:", "Макс:"}) {
    EXPECT_TRUE(labels.contains(Utf8(text))) << text;
  }
  EXPECT_TRUE(window.minSpin()->parentWidget() == window.limitsBox());
  EXPECT_EQ(window.statusField(0)->text(), QString());
  EXPECT_EQ(window.statusField(1)->text(), QString());

  SensorTableWidget* list = window.sensorList();
  const struct {
    const char* title;
    int width;
  } columns[] = {{"Имя", 120},         {"Тип", 100},         {"Серийный номер", 170},
                 {"Подключение", 100}, {"Температура", 100}, {"Статус", 120}};
  ASSERT_EQ(list->columnCount(), 6);
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(list->horizontalHeaderItem(c)->text(), Utf8(columns[c].title));
    EXPECT_EQ(list->columnWidth(c), columns[c].width);
  }
  EXPECT_EQ(list->rowCount(), 0);
  EXPECT_TRUE(list->showGrid());
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_FALSE(list->horizontalHeader()->sectionsMovable());
  EXPECT_TRUE(list->acceptDrops());
}

TEST(MainWindowControls, SelectPortAddsAPortThatIsNotListed) {
  MainWindow window;
  SettingsControls bound;
  window.BindControls(bound);
  const int listed = window.portCombo()->count();
  bound.port.Set("/dev/tty.usbserial");
  EXPECT_EQ(window.portCombo()->currentIndex(), 0);
  bound.port.Set("/tmp/gradovik-sim");
  EXPECT_EQ(bound.port.Get(), "/tmp/gradovik-sim");
  EXPECT_EQ(window.portCombo()->count(), listed + 1);
  bound.port.Set("/tmp/gradovik-sim");
  EXPECT_EQ(window.portCombo()->count(), listed + 1) << "no second entry";
  bound.port.Set("");
  EXPECT_EQ(window.portCombo()->currentIndex(), -1);
  EXPECT_EQ(bound.port.Get(), "");
}

QStringList Entries(const QComboBox& combo) {
  QStringList entries;
  for (int i = 0; i < combo.count(); ++i) entries << combo.itemText(i);
  return entries;
}

// Each step changes the devices or the selection, then opens and closes the list: what is
// plugged in now is listed, the selected entry and the stored port stay even when their
// device is gone, and opening chooses nothing.
TEST(PortComboBox, OpeningRefillsTheListKeepingTheSelectionAndTheStoredPort) {
  const PortFixture fixture;
  fixture.AddDevice("ttyUSB0");
  PortComboBox combo(nullptr, fixture.dev().string(), fixture.sys().string());
  combo.show();
  QSignalSpy chosen(&combo, &QComboBox::activated);
  const QString fixed = Utf8("/dev/tty.usbserial");
  const QString usb0 = QString::fromStdString(fixture.DevPath("ttyUSB0"));
  const QString byId = QString::fromStdString(fixture.ByIdPath("usb-FTDI_FT232R_A1-if00-port0"));
  const QString stored = Utf8("/tmp/gradovik-sim-link");  // none of the devices
  const struct {
    const char* step;
    std::function<void()> act;
    QStringList entries;
    QString current;
  } steps[] = {
      {"nothing selected", [] {}, {fixed, usb0}, QString()},
      {"stored port loaded",
       [&] { combo.SelectPort(stored.toStdString()); },
       {fixed, usb0, stored},
       stored},
      {"adapter plugged in",
       [&] {
         fixture.AddDevice("ttyUSB1");
         fixture.AddById("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB1");
       },
       {fixed, byId, usb0, stored},
       stored},
      {"selected device unplugged",
       [&] {
         combo.setCurrentIndex(combo.findText(usb0));
         std::filesystem::remove(fixture.dev() / "ttyUSB0");
       },
       {fixed, byId, stored, usb0},
       usb0},
      {"no port stored", [&] { combo.SelectPort(""); }, {fixed, byId}, QString()},
  };
  for (const auto& step : steps) {
    step.act();
    combo.showPopup();
    combo.hidePopup();
    EXPECT_EQ(Entries(combo), step.entries) << step.step;
    EXPECT_EQ(combo.currentText(), step.current) << step.step;
    EXPECT_EQ(combo.currentIndex() < 0, step.current.isEmpty()) << step.step;
  }
  EXPECT_EQ(chosen.count(), 0) << "opening the list chose an entry";
}

TEST(MainWindowControls, ProgrammaticChangesRaiseNoEvents) {
  MainWindow window;
  SettingsControls bound;
  window.BindControls(bound);
  QSignalSpy controls(&window, &MainWindow::controlEvent);
  QSignalSpy port(&window, &MainWindow::portChanged);
  bound.port.Set("/dev/tty.usbserial");
  bound.interval.Set(60);
  bound.thermo.Set(true);
  bound.min.Set(3);
  bound.max.Set(30);
  bound.log.Set(true);
  EXPECT_EQ(controls.count(), 0);
  EXPECT_EQ(port.count(), 0);
  EXPECT_EQ(bound.interval.Get(), 60);
  EXPECT_TRUE(bound.thermo.Get());
  EXPECT_TRUE(bound.log.Get());
}

// A click on the middle of a spin box's up or down arrow.
void ClickArrow(QSpinBox* spin, QStyle::SubControl arrow) {
  QStyleOptionSpinBox option;
  option.initFrom(spin);
  option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
  option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
  option.frame = true;
  const QRect rect = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, arrow, spin);
  QTest::mouseClick(spin, Qt::LeftButton, Qt::NoModifier, rect.center());
}

TEST(LimitSpinBox, ArrowsWorkTypingDoesNot) {
  MainWindow window;
  SettingsControls bound;
  window.BindControls(bound);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  LimitSpinBox* spin = window.minSpin();
  bound.min.Set(20);
  ClickArrow(spin, QStyle::SC_SpinBoxUp);
  EXPECT_EQ(spin->value(), 21);
  ClickArrow(spin, QStyle::SC_SpinBoxDown);
  EXPECT_EQ(spin->value(), 20);
  spin->setFocus();
  QTest::keyClicks(spin, "5");
  QTest::keyClick(spin, Qt::Key_Enter);
  EXPECT_EQ(spin->value(), 20);
  EXPECT_EQ(spin->text(), "20");
}

TEST(LimitSpinBox, ReportsTheArrowBeforeTheChangeAndStopsAtTheEnds) {
  MainWindow window;
  SettingsControls bound;
  window.BindControls(bound);
  std::vector<std::pair<int, int>> events;  // (subkind, value seen)
  QObject::connect(&window, &MainWindow::controlEvent, [&](int id, int subkind) {
    if (id == MaxSpin) events.emplace_back(subkind, bound.max.Get());
  });
  bound.max.Set(124);
  window.maxSpin()->stepUp();
  window.maxSpin()->stepUp();
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{
                        {SubkindArrowUp, 125}, {SubkindChanged, 125}, {SubkindArrowUp, 125}}));
  events.clear();
  bound.max.Set(-54);
  window.maxSpin()->stepDown();
  window.maxSpin()->stepDown();
  EXPECT_EQ(bound.max.Get(), -55);
  EXPECT_EQ(events.size(), 3u) << "the second step down changes nothing";
}

TEST(LimitSpinBox, ValuesOfTheSettingsFileOutsideTheRangeShowAsTheirNumber) {
  MainWindow window;
  SettingsControls bound;
  window.BindControls(bound);
  bound.max.Set(128);
  EXPECT_EQ(bound.max.Get(), 128);
  EXPECT_EQ(window.maxSpin()->text(), "128");
  window.maxSpin()->stepUp();
  EXPECT_EQ(bound.max.Get(), 128) << "the arrows do not go further out";
  window.maxSpin()->stepDown();
  EXPECT_EQ(bound.max.Get(), 127);
  bound.min.Set(-60);
  EXPECT_EQ(window.minSpin()->text(), "-60");
  window.minSpin()->stepUp();
  EXPECT_EQ(bound.min.Get(), -59);
}

// A stored interval outside 1..65530 shows as its number and is what the box gives back (so
// a save writes it unchanged); the arrows never go further out, and once the value is back in
// the range it stays there.
TEST(IntervalSpin, ValuesOfTheSettingsFileOutsideTheRangeShowAsTheirNumber) {
  struct Case {
    int stored;
    std::vector<std::pair<int, int>> steps;  // the user's arrow steps (+ up, - down), the value
  };
  const Case cases[] = {
      {0, {{-1, 0}, {1, 1}, {-1, 1}}},
      {65531, {{1, 65531}, {-1, 65530}, {1, 65530}}},
      {65535, {{1, 65535}, {-2, 65533}, {1, 65534}, {-4, 65530}, {1, 65530}}},
      {1, {{-1, 1}}},
      {65530, {{1, 65530}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    MainWindow window;
    SettingsControls bound;
    window.BindControls(bound);
    bound.interval.Set(c.stored);
    EXPECT_EQ(bound.interval.Get(), c.stored);
    EXPECT_EQ(window.intervalSpin()->text().toStdString(), std::to_string(c.stored));
    for (const auto& [steps, value] : c.steps) {
      window.intervalSpin()->stepBy(steps);
      EXPECT_EQ(bound.interval.Get(), value) << "after " << steps;
    }
  }
}

// Right clicks: the row under the pointer is selected before the click is reported.
class ListViewTest : public testing::Test {
 protected:
  void SetUp() override {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.ResetRows(3);
    for (int row = 0; row < 3; ++row) window.SetCellText(row, ColName, std::to_string(row));
  }
  void RightClick(QPoint position) {
    QWidget* viewport = window.sensorList()->viewport();
    QTest::mousePress(viewport, Qt::RightButton, Qt::NoModifier, position);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, position, viewport->mapToGlobal(position));
    QApplication::sendEvent(viewport, &menu);
    QTest::mouseRelease(viewport, Qt::RightButton, Qt::NoModifier, position);
  }
  QPoint RowCentre(int row) {
    return window.sensorList()->visualItemRect(window.sensorList()->item(row, 1)).center();
  }
  MainWindow window;
};

TEST_F(ListViewTest, RightClickSelectsTheRowUnderThePointerFirst) {
  int rowWhenReported = -2;
  QObject::connect(&window, &MainWindow::controlEvent, [&](int id, int subkind) {
    if (id == SensorListView && subkind == SubkindRightClick) rowWhenReported = window.CurrentRow();
  });
  EXPECT_EQ(window.CurrentRow(), -1);
  RightClick(RowCentre(2));
  EXPECT_EQ(rowWhenReported, 2);
  // Outside the rows the selection stays as it was.
  RightClick(QPoint(10, window.sensorList()->viewport()->height() - 5));
  EXPECT_EQ(rowWhenReported, 2);
  EXPECT_EQ(window.CurrentRow(), 2);
}

TEST_F(ListViewTest, RightClickOutsideTheRowsWithoutSelectionReportsNoRow) {
  int rowWhenReported = -2;
  QObject::connect(&window, &MainWindow::controlEvent, [&](int, int subkind) {
    if (subkind == SubkindRightClick) rowWhenReported = window.CurrentRow();
  });
  RightClick(QPoint(10, window.sensorList()->viewport()->height() - 5));
  EXPECT_EQ(rowWhenReported, -1);
}

TEST_F(ListViewTest, CellColoursAndStatusFields) {
  window.SetCellColor(1, ColStatus, ColorError);
  window.SetCellColor(1, ColTemperature, ColorWarning);
  const QTableWidget* list = window.sensorList();
  EXPECT_EQ(list->item(1, ColStatus)->background().color(), QColor(253, 136, 136));
  EXPECT_EQ(list->item(1, ColTemperature)->background().color(), QColor(255, 249, 171));
  EXPECT_EQ(window.CellColor(1, ColStatus), ColorError);
  EXPECT_EQ(window.CellColor(1, ColTemperature), ColorWarning);
  window.SetCellColor(1, ColStatus, ColorDefault);
  EXPECT_EQ(list->item(1, ColStatus)->background().style(), Qt::NoBrush);
  EXPECT_EQ(window.CellColor(1, ColStatus), ColorDefault);
  EXPECT_EQ(window.CellText(2, ColName), "2");
  window.SetCellText(2, ColName, "Подвал");
  EXPECT_EQ(list->item(2, ColName)->text(), Utf8("Подвал"));
  window.SetStatusText("Обнаружено 2 устройства");
  window.SetServerStatusText("Сервер работает (80 порт, IPv4)");
  EXPECT_EQ(window.statusField(0)->text(), Utf8("Обнаружено 2 устройства"));
  EXPECT_EQ(window.statusField(1)->text(), Utf8("Сервер работает (80 порт, IPv4)"));
}

// The worker's longest summary at the window's fixed width: cut at a whole character with an
// ellipsis, whole in the tool tip, and field 1 stays whole beside it.
TEST(MainWindowStatusBar, ATextWiderThanFieldZeroEndsInAnEllipsisAndShowsWholeInItsToolTip) {
  MainWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QSize size = window.size();
  window.SetServerStatusText("Сервер работает (8080 порт, IPv4)");
  const struct {
    const char* text;
    bool fits;
  } cases[] = {
      {"Найдено 5 '1-Wire' устройств.", true},
      {"Найдено 5 '1-Wire' устройств.    Обнаружено 2 датчика с ошибками в работе  В 1 "
       "датчике зафиксирован выход за пределы допустимой температуры",
       false},
  };
  auto* field0 = static_cast<ElidedLabel*>(window.statusField(0));
  const QLabel* field1 = window.statusField(1);
  for (const auto& c : cases) {
    window.SetStatusText(c.text);
    QApplication::processEvents();
    const QString whole = Utf8(c.text);
    EXPECT_EQ(field0->text(), whole);
    EXPECT_LE(field0->fontMetrics().horizontalAdvance(field0->ShownText()),
              field0->contentsRect().width());
    if (c.fits) {
      EXPECT_EQ(field0->ShownText(), whole);
      EXPECT_EQ(field0->toolTip(), QString());
    } else {
      EXPECT_TRUE(field0->ShownText().endsWith(QChar(0x2026))) << field0->ShownText().toStdString();
      EXPECT_TRUE(whole.startsWith(field0->ShownText().chopped(1)));
      EXPECT_EQ(field0->toolTip(), whole);
    }
    // With several buses the tip has a line for each, under the whole text if it is cut.
    const std::vector<BusLine> lines = {{1, BusNoticeKind::PassSummary, "Шина 1: Порт открыт"},
                                        {2, BusNoticeKind::AdapterGone, "Шина 2: отключён"}};
    window.SetBusLines(lines);
    const QString busLines = Utf8("Шина 1: Порт открыт\nШина 2: отключён");
    EXPECT_EQ(field0->toolTip(), c.fits ? busLines : whole + "\n" + busLines);
    window.SetBusLines({});
    EXPECT_EQ(field0->toolTip(), c.fits ? QString() : whole);
    EXPECT_LE(InWindow(field0).right(), InWindow(field1).left());
    EXPECT_GE(field1->width(), field1->fontMetrics().horizontalAdvance(field1->text()));
    EXPECT_LE(InWindow(field1).right(), window.width());
    EXPECT_EQ(window.size(), size);
  }
}

// The texts of the standard buttons of the rename dialog, read while it is shown, then
// cancelled.
QStringList RenameDialogButtons(MainWindow& window) {
  QStringList texts;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) return;
    for (const QPushButton* button :
         dialog->findChild<QDialogButtonBox*>()->findChildren<QPushButton*>())
      texts << button->text().remove('&');
    texts.sort();
    QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
  });
  EXPECT_EQ(window.AskSensorName("Кухня"), "") << "cancelled";
  return texts;
}

TEST(QtTranslations, StandardButtonsOfTheDialogsSpeakTheLocalesLanguage) {
  MainWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(RenameDialogButtons(window), (QStringList{"Cancel", "OK"})) << "Qt's own English";
  QTranslator* russian = LoadQtTranslations(*QCoreApplication::instance(), QLocale("ru_RU"));
  ASSERT_NE(russian, nullptr) << "qtbase_ru.qm of qt6-translations-l10n";
  EXPECT_EQ(RenameDialogButtons(window), (QStringList{"OK", Utf8("Отмена")}));
  QCoreApplication::removeTranslator(russian);
  delete russian;
  EXPECT_EQ(LoadQtTranslations(*QCoreApplication::instance(), QLocale(QLocale::Swahili)), nullptr);
}

TEST(EngineEventQueue, SearchMessagesArriveInOrderBeforeTheSnapshotNotice) {
  MainWindow window;
  QStringList seen;
  LoopInbox inbox;
  EngineEventQueue queue(inbox, window, [&] { seen << window.statusField(0)->text(); });
  std::thread worker([&] {
    queue.ShowSearchStatus({BusNoticeKind::Searching});
    queue.ShowSearchStatus({BusNoticeKind::SearchFound, 1});
    queue.PostSnapshotReady();
  });
  worker.join();
  EXPECT_TRUE(seen.isEmpty()) << "delivered on the GUI thread, not by the poster";
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(seen, QStringList{Utf8("Найдено 1 '1-Wire' устройство.")});
}

}  // namespace

namespace {

// A worker's publication reaches the window's rows, colours and status bar through the
// event queue, as the shell binds it.
TEST(SnapshotOnTheWindow, RowsColoursAndStatusBarFollowThePublishedSnapshot) {
  MainWindow window;
  SharedSnapshot shared;
  SensorList sensors(1);
  sensors[0].rom = {FamilyDS18B20, 9, 0, 0, 0, 0, 0, 0};
  sensors[0].cells[ColName] = {"Склад", 0, CellTextChanged};
  SensorViewSync sync(shared, sensors, window);
  LoopInbox inbox;
  EngineEventQueue queue(inbox, window, [&] { sync.OnSnapshotReady(); });
  sync.UpdateSensorView(ViewRedraw);

  SensorSnapshot published;
  published.records.resize(1);
  published.records[0].rom = {FamilyDS18B20, 5, 0, 0, 0, 0, 0, 0};
  published.records[0].facts = {
      .state = SensorState::Ok, .sixteenths = 99 * 16, .verdict = LimitVerdict::Outside};
  published.status = {BusNoticeKind::PassSummary, 1, 0, 1};
  published.changes = SnapshotRecordsChanged | SnapshotStatusChanged;
  std::thread worker([&] { PublishSnapshot(published, shared, queue); });
  worker.join();
  QCoreApplication::sendPostedEvents();

  const QTableWidget* list = window.sensorList();
  ASSERT_EQ(list->rowCount(), 2);
  EXPECT_EQ(list->item(0, ColStatus)->text(), Utf8("Не найден"));
  EXPECT_EQ(list->item(0, ColStatus)->background().color(), QColor(253, 136, 136));
  EXPECT_EQ(list->item(1, ColName)->text(), Utf8("Новый"));
  EXPECT_EQ(list->item(1, ColTemperature)->background().color(), QColor(255, 249, 171));
  EXPECT_EQ(list->item(1, ColStatus)->background().style(), Qt::NoBrush);
  EXPECT_EQ(window.statusField(0)->text(),
            Utf8("Найдено 1 '1-Wire' устройство.    Обнаружен 1 датчик с ошибками в работе  В 1 "
                 "датчике зафиксирован выход за пределы допустимой температуры"))
      << "the sensor not found is a red row, and counted";
}

}  // namespace

namespace {

// The limit boxes of "Свойства…" take what is typed, with a point or a comma, whatever the
// locale, and change none of it; limits that cross say so and keep OK from taking them.
TEST(SensorDialogEntry, TypedLimitsAreTakenAsTypedInBothLocales) {
  const struct {
    const char* typed;
    bool intoMax;
    double value;
  } cases[] = {
      {"30.0", true, 30.0},  {"30,0", true, 30.0}, {"25", false, 25.0},  {"25.0", false, 25.0},
      {"-5,5", false, -5.5}, {"2.5", false, 2.5},  {"125", true, 125.0}, {"12,2", true, 12.2},
      {"0,5", false, 0.5},   {"35", false, 35.0},  // above the upper limit: kept, and said
  };
  for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Russian, QLocale::Russia)}) {
    QLocale::setDefault(locale);
    for (const auto& c : cases) {
      SCOPED_TRACE(locale.name().toStdString() + " " + c.typed);
      SensorPropertiesDialog dialog(nullptr, {"Котёл", OwnLimits{30, 300}, true}, "28 01",
                                    OwnLimits{30, 300});
      dialog.show();
      QDoubleSpinBox* box = c.intoMax ? dialog.maxSpin() : dialog.minSpin();
      box->setFocus();
      box->selectAll();
      QTest::keyClicks(box, QString::fromUtf8(c.typed));
      QTest::keyClick(box, Qt::Key_Return);
      EXPECT_DOUBLE_EQ(box->value(), c.value) << box->text().toStdString();
      EXPECT_EQ(dialog.okButton()->isEnabled(),
                dialog.minSpin()->value() < dialog.maxSpin()->value());
    }
  }
  QLocale::setDefault(QLocale::c());
}

// The limit boxes span the sensor's family: a thermocouple's limits of 500 °C are shown and
// kept as they are, and a DS18B20's boxes stop at 125 °C as before.
TEST(SensorDialogTest, LimitBoxesSpanTheFamily) {
  const struct {
    const char* what;
    OwnLimitSpan span;
    OwnLimits limits;
    double top;
    double shownMax;
  } cases[] = {
      {"DS18B20", OwnLimitSpanOf(0x28), OwnLimits{30, 1250}, 125.0, 125.0},
      {"a thermocouple", OwnLimitSpanOf(0x3B), OwnLimits{200, 5000}, 1768.0, 500.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SensorChoices current{"Печь", c.limits, true};
    current.limitSpan = c.span;
    SensorPropertiesDialog dialog(nullptr, current, "3B 01", OwnLimits{30, 300});
    EXPECT_DOUBLE_EQ(dialog.maxSpin()->maximum(), c.top);
    EXPECT_DOUBLE_EQ(dialog.maxSpin()->value(), c.shownMax);
    EXPECT_DOUBLE_EQ(dialog.minSpin()->value(), c.limits.lowTenths / 10.0);
    dialog.maxSpin()->setValue(c.top + 100);  // no further than the family measures
    EXPECT_DOUBLE_EQ(dialog.maxSpin()->value(), c.top);
  }
}

}  // namespace
