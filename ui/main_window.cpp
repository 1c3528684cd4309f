#include "ui/main_window.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSignalBlocker>
#include <QStatusBar>

#include "ui/buses_dialog.h"
#include "ui/cell_color.h"
#include "ui/ids.h"
#include "ui/port_list.h"
#include "ui/sensor_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/widgets.h"

namespace {

constexpr int ContentHeight = 400;
constexpr int MinimumHeight = 200;  // the row of controls and a few sensors

struct ColumnLayout {
  const char* title;
  int width;
};
constexpr std::array<ColumnLayout, ShownColumns> Columns{{{"Имя", 120},
                                                          {"Тип", 100},
                                                          {"Серийный номер", 170},
                                                          {"Подключение", 100},
                                                          {"Температура", 100},
                                                          {"Статус", 120}}};

int RightEdge(const QWidget* widget) {
  return widget->x() + widget->width();
}

// A text label placed at the given box, then narrowed or widened to its natural width
// plus extra.
QLabel* PlaceLabel(QWidget* parent, const char* text, QRect box, int extra) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(box);
  label->resize(label->sizeHint().width() + extra, box.height());
  return label;
}

int32_t FromQColor(const QColor& color) {
  return color.red() + 256 * color.green() + 65536 * color.blue();
}

QIcon ProgramIcon() {
  const std::vector<uint8_t>& ico = FaviconData();
  QPixmap pixmap;
  pixmap.loadFromData(ico.data(), static_cast<uint>(ico.size()), "ICO");
  return QIcon(pixmap);
}

}  // namespace

MainWindow::MainWindow() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QString::fromUtf8(WindowTitle));
  setWindowIcon(ProgramIcon());
  BuildMenus();
  BuildControls();
  ConnectControlEvents();
  CentreOnScreen();
}

void MainWindow::AddMenuItem(QMenu* menu, int id, const char* text, bool checkable) {
  QAction* action = menu->addAction(QString::fromUtf8(text));
  action->setData(id);
  action->setCheckable(checkable);
  connect(action, &QAction::triggered, this, [this, action, id] {
    // Qt flips a check mark before it reports the choice; the commands set the mark
    // themselves from the state the user saw.
    if (action->isCheckable()) action->setChecked(!action->isChecked());
    emit menuChosen(id);
  });
  menuItems_.at(id) = action;
}

void MainWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QString::fromUtf8("Файл"));
  AddMenuItem(file, MenuLog, "Записывать в лог-файл", true);
  AddMenuItem(file, MenuExportNames, "Экспорт имён…", false);
  AddMenuItem(file, MenuImportNames, "Импорт имён…", false);
  file->addSeparator();
  AddMenuItem(file, MenuExit, "Выход", false);
  QMenu* mode = menuBar()->addMenu(QString::fromUtf8("Режим"));
  AddMenuItem(mode, MenuLowCpu, "Снизить нагрузку на CPU", true);
  AddMenuItem(mode, MenuInvert, "Инвертировать DTR и RTS", true);
  AddMenuItem(mode, MenuNotify, "Уведомлять о выходе за пределы", true);
  AddMenuItem(mode, MenuChannels, "Уведомления…", false);
  AddMenuItem(mode, MenuSearch, "Найти датчики", false);
  AddMenuItem(mode, MenuFindSensor, "Найти датчик…", false);
  AddMenuItem(mode, MenuBuses, "Шины…", false);
  AddMenuItem(mode, MenuSettings, "Настройки…", false);
  QMenu* view = menuBar()->addMenu(QString::fromUtf8("Вид"));
  AddMenuItem(view, MenuChartAll, "График всех датчиков", false);
  AddMenuItem(view, MenuTray, "Свернуть в область уведомлений", true);
  QMenu* help = menuBar()->addMenu(QString::fromUtf8("Справка"));
  AddMenuItem(help, MenuAbout, "О программе", false);
  sensorPopup_ = new QMenu(this);
  AddMenuItem(sensorPopup_, MenuRename, "Переименовать", false);
  AddMenuItem(sensorPopup_, MenuDeleteMissing, "Удалить не найденные", false);
  AddMenuItem(sensorPopup_, MenuChart, "График", false);
  AddMenuItem(sensorPopup_, MenuProperties, "Свойства…", false);
  AddMenuItem(sensorPopup_, MenuReplace, "Заменить датчик…", false);
}

// Each control's position follows from the ones placed before it, so the window is
// exactly as wide as the row of controls at the font in use.
void MainWindow::BuildControls() {
  auto* content = new QWidget(this);
  setCentralWidget(content);

  QLabel* portLabel = PlaceLabel(content, "Порт:", QRect(4, 8, 100, 16), 4);
  portCombo_ = new PortComboBox(content);
  portCombo_->setGeometry(RightEdge(portLabel), 4, 130, 22);

  QLabel* intervalLabel =
      PlaceLabel(content, "Интервал опроса:", QRect(RightEdge(portCombo_) + 10, 8, 350, 16), 4);
  intervalSpin_ = new QSpinBox(content);
  intervalSpin_->setGeometry(RightEdge(intervalLabel), 4, 70, 22);
  intervalSpin_->setRange(IntervalMinimum, IntervalMaximum);
  intervalSpin_->setLocale(QLocale::c());
  intervalSpin_->setToolTip(QString::fromUtf8("Интервал в секундах опроса датчиков"));

  thermoCheck_ = new QCheckBox(QString::fromUtf8("Термо контроль"), content);
  thermoCheck_->setGeometry(RightEdge(intervalSpin_) + 16, 8, 100, 16);
  thermoCheck_->resize(thermoCheck_->sizeHint().width() + 2, 16);

  limitsBox_ = new QFrame(content);
  limitsBox_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  limitsBox_->setGeometry(RightEdge(thermoCheck_), 2, 200, 28);
  QLabel* minLabel = PlaceLabel(limitsBox_, "Мин:", QRect(4, 7, 350, 16), 4);
  minSpin_ = new LimitSpinBox(limitsBox_);
  minSpin_->setGeometry(RightEdge(minLabel), 2, 50, 22);
  minSpin_->setToolTip(QString::fromUtf8("Минимальная допустимая температура"));
  QLabel* maxLabel =
      PlaceLabel(limitsBox_, "Макс:", QRect(RightEdge(minSpin_) + 10, 7, 350, 16), 4);
  maxSpin_ = new LimitSpinBox(limitsBox_);
  maxSpin_->setGeometry(RightEdge(maxLabel), 2, 50, 22);
  maxSpin_->setToolTip(QString::fromUtf8("Максимальная допустимая температура"));
  limitsBox_->resize(RightEdge(maxSpin_) + 10, 28);

  const int contentWidth = RightEdge(limitsBox_) + 2;
  BuildListView(content, limitsBox_->y() + limitsBox_->height() + 2, contentWidth - 4);
  BuildStatusBar();
  // The menu bar is drawn inside a Qt window: the list view ends 2 pixels above the
  // status bar.
  const int listHeight = ContentHeight - statusBar()->sizeHint().height() - sensorList_->y() -
                         menuBar()->sizeHint().height() - 2;
  sensorList_->resize(sensorList_->width(), listHeight);
  // It opens at the row's width and grows from there; the list takes what it gains.
  openingSize_ = QSize(contentWidth, ContentHeight);
  resize(openingSize_);
  setMinimumSize(contentWidth, MinimumHeight);
  listMargins_ = QMargins(2, sensorList_->y(), 2, 2);
  content->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == centralWidget() && event->type() == QEvent::Resize) {
    sensorList_->setGeometry(centralWidget()->rect().marginsRemoved(listMargins_));
  }
  return QMainWindow::eventFilter(watched, event);
}

SettingsControls::WindowSize MainWindow::StoredWindowSize() {
  const QSize normal = isMaximized() ? normalGeometry().size() : size();
  if (!isMaximized() && normal == openingSize_) return {};
  return {normal.width(), normal.height(), isMaximized()};
}

void MainWindow::SetStoredWindowSize(const SettingsControls::WindowSize& stored) {
  if (stored.width > 0 && stored.height > 0) {
    resize(QSize(stored.width, stored.height).expandedTo(minimumSize()));
    CentreOnScreen();
  }
  if (stored.maximised) setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::BuildListView(QWidget* content, int y, int width) {
  sensorList_ = new SensorTableWidget(content);
  sensorList_->setGeometry(2, y, width, 304);
  sensorList_->setColumnCount(ShownColumns);
  for (int column = 0; column < ShownColumns; ++column) {
    sensorList_->setHorizontalHeaderItem(
        column, new QTableWidgetItem(QString::fromUtf8(Columns[column].title)));
    sensorList_->setColumnWidth(column, Columns[column].width);
  }
  // In a wider window "Статус" takes the room gained: long error texts show whole.
  sensorList_->horizontalHeader()->setStretchLastSection(true);
}

void MainWindow::BuildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(false);
  statusText_ = new ElidedLabel(bar);
  serverText_ = new QLabel(bar);
  bar->addWidget(statusText_, 1);
  bar->addPermanentWidget(serverText_);
}

void MainWindow::ConnectControlEvents() {
  connect(portCombo_, &QComboBox::activated, this, [this] { emit portChanged(); });
  connect(intervalSpin_, &QSpinBox::valueChanged, this, [this](int value) {
    if (value >= IntervalMinimum && value <= IntervalMaximum) {
      intervalSpin_->setRange(IntervalMinimum, IntervalMaximum);
    }
    emit controlEvent(IntervalSpin, SubkindChanged);
  });
  connect(thermoCheck_, &QCheckBox::clicked, this,
          [this] { emit controlEvent(ThermoCheck, SubkindChanged); });
  for (auto [spin, id] : {std::pair{minSpin_, MinSpin}, std::pair{maxSpin_, MaxSpin}}) {
    connect(spin, &LimitSpinBox::arrowPressed, this,
            [this, id](int subkind) { emit controlEvent(id, subkind); });
    connect(spin, &LimitSpinBox::changedByArrow, this,
            [this, id] { emit controlEvent(id, SubkindChanged); });
  }
  connect(sensorList_, &SensorTableWidget::rightClicked, this, [this](QPoint globalPos) {
    lastRightClick_ = globalPos;
    emit controlEvent(SensorListView, SubkindRightClick);
  });
  connect(sensorList_, &SensorTableWidget::dragStarted, this,
          [this] { emit controlEvent(SensorListView, SubkindDragStart); });
  connect(sensorList_, &SensorTableWidget::dropped, this, &MainWindow::droppedOnList);
}

void MainWindow::CentreOnScreen() {
  if (const QScreen* shown = screen()) {
    move(shown->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
}

void MainWindow::BindControls(SettingsControls& controls) {
  controls.port.Bind([this] { return portCombo_->ChosenPort().toStdString(); },
                     [this](const std::string& text) { portCombo_->SelectPort(text); });
  controls.interval.Bind([this] { return intervalSpin_->value(); },
                         [this](int32_t value) { SetIntervalValue(value); });
  controls.thermo.Bind([this] { return thermoCheck_->isChecked(); },
                       [this](bool checked) {
                         const QSignalBlocker quiet(thermoCheck_);
                         thermoCheck_->setChecked(checked);
                       });
  for (auto [control, spin] :
       {std::pair{&controls.min, minSpin_}, std::pair{&controls.max, maxSpin_}}) {
    control->Bind([spin] { return spin->value(); },
                  [spin](int32_t value) { spin->SetValueQuietly(value); });
  }
  BindCheck(controls.log, MenuLog);
  BindCheck(controls.lowCpu, MenuLowCpu);
  BindCheck(controls.invert, MenuInvert);
  BindCheck(controls.notify, MenuNotify);
  BindCheck(controls.tray, MenuTray);
  controls.windowSize.Bind(
      [this] { return StoredWindowSize(); },
      [this](const SettingsControls::WindowSize& stored) { SetStoredWindowSize(stored); });
}

void MainWindow::BindCheck(Control<bool>& control, int id) {
  QAction* item = menuItems_[id];
  control.Bind([item] { return item->isChecked(); },
               [item](bool checked) { item->setChecked(checked); });
}

// A stored interval outside the range (0, 65531 to 65535) shows as it is and is saved
// back unchanged: the range widens to hold it, and closes again once the user has moved the
// value back into it.
void MainWindow::SetIntervalValue(int32_t value) {
  const QSignalBlocker quiet(intervalSpin_);
  intervalSpin_->setRange(std::min(IntervalMinimum, value), std::max(IntervalMaximum, value));
  intervalSpin_->setValue(value);
}

void MainWindow::ShowStatusNote(const std::string& text) {
  constexpr int ShownMs = 30000;  // long enough to be read, then field 0 is back
  statusBar()->showMessage(QString::fromStdString(text), ShownMs);
  AddStatusToolTipLine(text);
}

void MainWindow::AddStatusToolTipLine(const std::string& text) {
  const QString line = QString::fromStdString(text);
  const QString tip = statusBar()->toolTip();
  statusBar()->setToolTip(tip.isEmpty() ? line : tip + '\n' + line);
}

void MainWindow::SetServerStatusText(const std::string& text) {
  serverText_->setText(QString::fromStdString(text));
}

void MainWindow::SetProgressText(const std::string& text) {
  if (text.empty()) {
    statusBar()->clearMessage();
  } else {
    statusBar()->showMessage(QString::fromStdString(text));
  }
}

void MainWindow::SetServerToolTip(const std::string& text) {
  serverText_->setToolTip(QString::fromStdString(text));
}

int MainWindow::RowCount() {
  return sensorList_->rowCount();
}

void MainWindow::ResetRows(int count) {
  sensorList_->setRowCount(0);
  sensorList_->setRowCount(count);
  for (int row = 0; row < count; ++row) {
    for (int column = 0; column < ShownColumns; ++column) {
      auto* item = new QTableWidgetItem();
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled);
      sensorList_->setItem(row, column, item);
    }
  }
}

std::string MainWindow::CellText(int row, int column) {
  const QTableWidgetItem* item = sensorList_->item(row, column);
  return item ? item->text().toStdString() : std::string();
}

void MainWindow::SetCellText(int row, int column, const std::string& text) {
  if (QTableWidgetItem* item = sensorList_->item(row, column)) {
    const QString shown = QString::fromStdString(text);
    item->setText(shown);
    item->setToolTip(shown);
  }
}

void MainWindow::SetCellToolTip(int row, int column, const std::string& text) {
  if (QTableWidgetItem* item = sensorList_->item(row, column))
    item->setToolTip(QString::fromStdString(text));
}

std::string MainWindow::CellToolTip(int row, int column) {
  const QTableWidgetItem* item = sensorList_->item(row, column);
  return item ? item->toolTip().toStdString() : std::string();
}

int32_t MainWindow::CellColor(int row, int column) {
  const QTableWidgetItem* item = sensorList_->item(row, column);
  if (item == nullptr || item->background().style() == Qt::NoBrush) return ColorDefault;
  return FromQColor(item->background().color());
}

void MainWindow::SetCellColor(int row, int column, int32_t color) {
  if (QTableWidgetItem* item = sensorList_->item(row, column)) {
    item->setBackground(color == ColorDefault ? QBrush() : QBrush(ToQColor(color)));
  }
}

void MainWindow::SetStatusText(const std::string& text) {
  statusText_->SetWholeText(QString::fromStdString(text));
}

void MainWindow::SetBusLines(const std::vector<BusLine>& lines) {
  QStringList shown;
  for (const BusLine& line : lines) shown << QString::fromStdString(line.text);
  statusText_->SetMoreToolTip(shown.join('\n'));
}

QLabel* MainWindow::statusField(int field) const {
  return field == 0 ? statusText_ : serverText_;
}

int MainWindow::CurrentRow() const {
  return sensorList_->selectionModel()->hasSelection() ? sensorList_->currentRow() : -1;
}

void MainWindow::ShowSensorPopup() {
  sensorPopup_->popup(lastRightClick_);
}

bool MainWindow::RunRowDrag() {
  return sensorList_->RunRowDrag();
}

void MainWindow::ShowAbout(const std::string& settingsFile, const std::string& logFile) {
  const QString text =
      QString::fromUtf8(
          "Мониторинг температуры с использованием DS18x20.\n\n"
          "Файл настроек: %1\nЛог-файл: %2")
          .arg(QString::fromStdString(settingsFile), QString::fromStdString(logFile));
  QMessageBox::information(this, QString::fromUtf8("О программе"), text);
}

std::string MainWindow::AskSensorName(const std::string& current) {
  bool ok = false;
  const QString answer =
      QInputDialog::getText(this, QString::fromUtf8("Выбор имени датчика"), QString(),
                            QLineEdit::Normal, QString::fromStdString(current), &ok);
  return ok ? answer.toStdString() : std::string();
}

namespace {

// The file types of the names' dialogs, in the order of NamesForm.
const QString NamesFilters =
    QString::fromUtf8("Таблица CSV (*.csv);;Файл псевдонимов OWFS (*.conf *.txt);;Все файлы (*)");

}  // namespace

std::optional<std::pair<std::string, NamesForm>> MainWindow::AskNamesFile(bool save) {
  QString chosen;
  const QString title = QString::fromUtf8(save ? "Экспорт имён" : "Импорт имён");
  const QString path =
      save ? QFileDialog::getSaveFileName(this, title, QDir::home().filePath("gradovik-names.csv"),
                                          NamesFilters, &chosen)
           : QFileDialog::getOpenFileName(this, title, QDir::homePath(), NamesFilters, &chosen);
  if (path.isEmpty()) return std::nullopt;
  const bool aliases = NamesFilters.split(";;").indexOf(chosen) == 1 ||
                       (!path.endsWith(".csv", Qt::CaseInsensitive) && chosen.isEmpty());
  return std::pair{path.toStdString(), aliases ? NamesForm::OwfsAliases : NamesForm::Csv};
}

void MainWindow::ShowNamesReport(const std::string& title, const std::vector<std::string>& lines) {
  QString text;
  for (const std::string& line : lines) text += QString::fromStdString(line) + "\n";
  if (lines.empty()) text = QString::fromUtf8("Ничего не изменилось");
  QMessageBox::information(this, QString::fromStdString(title), text);
}

int MainWindow::AskReplacement(const std::string& question, const std::vector<std::string>& items) {
  QStringList choices;
  for (const std::string& item : items) choices << QString::fromStdString(item);
  bool ok = false;
  const QString answer =
      QInputDialog::getItem(this, QString::fromUtf8("Заменить датчик"),
                            QString::fromStdString(question), choices, 0, false, &ok);
  return ok ? static_cast<int>(choices.indexOf(answer)) : -1;
}

std::optional<ProgramChoices> MainWindow::AskProgramChoices(const ProgramChoices& current) {
  ProgramSettingsDialog dialog(this, current);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Choices();
}

std::optional<BusSettings> MainWindow::AskBuses(const BusSettings& current,
                                                const std::string& firstPort) {
  BusesDialog dialog(this, current, firstPort, TestBusOnSystem, ListBusesOnSystem);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Buses();
}

std::optional<SensorChoices> MainWindow::AskSensorChoices(const SensorChoices& current,
                                                          const std::string& romText,
                                                          OwnLimits start,
                                                          std::optional<ResolutionOffer> offer) {
  SensorPropertiesDialog dialog(this, current, romText, start, thermoCheck_->isChecked(), offer);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Choices();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The close button ends the program through the same orderly shutdown as "Выход".
  event->ignore();
  emit closeRequested();
}
