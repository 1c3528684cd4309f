#include "ui/buses_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/bus_survey.h"
#include "onewire/bus_masters.h"
#include "onewire/serial_service.h"
#include "ui/port_list.h"

namespace {

enum Column { ColumnKind, ColumnAddress, ColumnName, ColumnCount };

struct KindLabel {
  BusKind kind;
  const char* text;
};
constexpr KindLabel KindLabels[] = {
    {BusKind::Serial, "serial — пассивный адаптер"},
    {BusKind::Ds2480b, "ds2480b — DS9097U, LinkUSB"},
    {BusKind::W1, "w1 — ядро Linux"},
    {BusKind::Owserver, "owserver — OWFS"},
};

// A bus test reads it once: a search and one pass.
constexpr std::chrono::seconds TestLimit{15};

// Runs work on a thread of its own and hands the result to done on the GUI thread, unless
// owner has gone by then. The work is bounded; a program that ends before it does leaves it
// to the process end.
template <typename Result, typename Work, typename Done>
void RunOffThread(QObject* owner, Work work, Done done) {
  std::thread([guard = QPointer<QObject>(owner), work = std::move(work),
               done = std::move(done)]() mutable {
    Result result = work();
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [guard, done = std::move(done), result = std::move(result)]() mutable {
          if (guard) done(std::move(result));
        },
        Qt::QueuedConnection);
  }).detach();
}

std::string FoundText(const FoundBus& bus) {
  std::string text = std::string(BusKindText(bus.kind)) + " " + bus.address;
  if (bus.kind == BusKind::Serial) return text + " — пассивный адаптер";
  if (bus.devices < 0) return text;
  return text + " — устройств: " + std::to_string(bus.devices);
}

bool SerialKind(BusKind kind) {
  return kind == BusKind::Serial || kind == BusKind::Ds2480b;
}

}  // namespace

BusesDialog::BusesDialog(QWidget* parent, const BusSettings& current, std::string firstPort,
                         BusTester tester, BusLister lister)
    : QDialog(parent),
      firstPort_(std::move(firstPort)),
      tester_(std::move(tester)),
      lister_(std::move(lister)) {
  if (!firstPort_.empty()) openPorts_.push_back(firstPort_);
  for (const BusSetting& bus : current)
    if (SerialKind(bus.kind)) openPorts_.push_back(bus.address);
  setWindowTitle(QString::fromUtf8("Шины"));
  auto* intro = new QLabel(
      QString::fromUtf8("Шины после порта из списка «Порт:», который остаётся первой шиной."),
      this);
  intro->setWordWrap(true);

  table_ = new QTableWidget(0, ColumnCount, this);
  table_->setHorizontalHeaderLabels(
      {QString::fromUtf8("Тип"), QString::fromUtf8("Адрес"), QString::fromUtf8("Имя")});
  table_->horizontalHeader()->setSectionResizeMode(ColumnAddress, QHeaderView::Stretch);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);

  add_ = new QPushButton(QString::fromUtf8("Добавить"), this);
  remove_ = new QPushButton(QString::fromUtf8("Удалить"), this);
  test_ = new QPushButton(QString::fromUtf8("Проверить"), this);
  find_ = new QPushButton(QString::fromUtf8("Найти шины"), this);
  auto* rowButtons = new QHBoxLayout;
  for (QPushButton* button : {add_, remove_, test_, find_}) rowButtons->addWidget(button);
  rowButtons->addStretch();

  result_ = new QLabel(this);
  result_->setWordWrap(true);
  result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  found_ = new QListWidget(this);
  found_->setVisible(false);
  addFound_ = new QPushButton(QString::fromUtf8("Добавить отмеченные"), this);
  addFound_->setVisible(false);

  for (const BusSetting& bus : current) AddRow(bus);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(table_);
  layout->addLayout(rowButtons);
  layout->addWidget(result_);
  layout->addWidget(found_);
  layout->addWidget(addFound_);
  layout->addWidget(buttons);

  connect(add_, &QPushButton::clicked, this, [this] {
    AddRow({});
    table_->selectRow(table_->rowCount() - 1);
  });
  connect(remove_, &QPushButton::clicked, this, [this] {
    const int row = table_->currentRow();
    if (row >= 0) table_->removeRow(row);
    UpdateButtons();
  });
  connect(test_, &QPushButton::clicked, this, &BusesDialog::TestSelected);
  connect(find_, &QPushButton::clicked, this, &BusesDialog::FindBuses);
  connect(addFound_, &QPushButton::clicked, this, &BusesDialog::AddChosenFound);
  connect(table_, &QTableWidget::itemSelectionChanged, this, &BusesDialog::UpdateButtons);
  connect(buttons, &QDialogButtonBox::accepted, this, &BusesDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &BusesDialog::reject);
  UpdateButtons();
  resize(640, 420);
}

void BusesDialog::AddRow(const BusSetting& bus) {
  const int row = table_->rowCount();
  table_->insertRow(row);
  auto* kind = new QComboBox(table_);
  for (const KindLabel& label : KindLabels)
    kind->addItem(QString::fromUtf8(label.text), static_cast<int>(label.kind));
  kind->setCurrentIndex(kind->findData(static_cast<int>(bus.kind)));
  table_->setCellWidget(row, ColumnKind, kind);
  table_->setItem(row, ColumnAddress, new QTableWidgetItem(QString::fromStdString(bus.address)));
  table_->setItem(row, ColumnName, new QTableWidgetItem(QString::fromStdString(bus.name)));
  // A kind that has a usual address offers it while the address is empty.
  connect(kind, &QComboBox::currentIndexChanged, this, [this, kind] {
    for (int r = 0; r < table_->rowCount(); ++r) {
      if (table_->cellWidget(r, ColumnKind) != kind) continue;
      QTableWidgetItem* address = table_->item(r, ColumnAddress);
      if (address->text().isEmpty())
        address->setText(QString::fromStdString(
            DefaultBusAddress(static_cast<BusKind>(kind->currentData().toInt()))));
    }
  });
  UpdateButtons();
}

BusSetting BusesDialog::RowBus(int row) const {
  const auto* kind = static_cast<QComboBox*>(table_->cellWidget(row, ColumnKind));
  BusSetting bus{static_cast<BusKind>(kind->currentData().toInt()),
                 table_->item(row, ColumnAddress)->text().trimmed().toStdString(),
                 table_->item(row, ColumnName)->text().trimmed().toStdString()};
  if (bus.address.empty()) bus.address = DefaultBusAddress(bus.kind);
  return bus;
}

BusSettings BusesDialog::Buses() const {
  BusSettings buses;
  for (int row = 0; row < table_->rowCount(); ++row) buses.push_back(RowBus(row));
  return buses;
}

std::string BusesDialog::Problem() const {
  return BusListProblem(Buses(), firstPort_);
}

void BusesDialog::accept() {
  const std::string problem = Problem();
  if (problem.empty()) {
    QDialog::accept();
    return;
  }
  result_->setText(QString::fromStdString(problem));
}

void BusesDialog::UpdateButtons() {
  const bool selected = table_->currentRow() >= 0 && !table_->selectedItems().isEmpty();
  remove_->setEnabled(selected);
  test_->setEnabled(selected && tester_ != nullptr);
  find_->setEnabled(lister_ != nullptr);
}

void BusesDialog::TestSelected() {
  const int row = table_->currentRow();
  if (row < 0) return;
  const BusSetting bus = RowBus(row);
  // A look at a port a bus of the program has open would disturb its exchanges.
  if (SerialKind(bus.kind) &&
      std::find(openPorts_.begin(), openPorts_.end(), bus.address) != openPorts_.end()) {
    result_->setText(QString::fromStdString(
        BusTitle(bus) + ": порт открыт этой программой; его датчики — в списке окна"));
    return;
  }
  result_->setText(
      QString::fromUtf8("Проверка шины «%1»…").arg(QString::fromStdString(BusTitle(bus))));
  test_->setEnabled(false);
  RunOffThread<std::string>(
      this, [tester = tester_, bus] { return tester(bus); },
      [this, bus](std::string found) {
        result_->setText(QString::fromStdString(BusTitle(bus) + ": " + found));
        UpdateButtons();
      });
}

void BusesDialog::FindBuses() {
  // The ports buses have open are left alone: a look would disturb their exchanges.
  std::vector<std::string> open = openPorts_;
  for (const BusSetting& bus : Buses())
    if (SerialKind(bus.kind)) open.push_back(bus.address);
  result_->setText(QString::fromUtf8("Поиск шин…"));
  find_->setEnabled(false);
  RunOffThread<std::vector<FoundBus>>(
      this, [lister = lister_, open] { return lister(open); },
      [this](std::vector<FoundBus> found) { ShowFound(found); });
}

void BusesDialog::ShowFound(const std::vector<FoundBus>& buses) {
  foundBuses_ = buses;
  found_->clear();
  for (const FoundBus& bus : buses) {
    auto* item = new QListWidgetItem(QString::fromStdString(FoundText(bus)), found_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
  }
  const bool any = !buses.empty();
  found_->setVisible(any);
  addFound_->setVisible(any);
  result_->setText(any ? QString::fromUtf8("Найдено шин: %1; отметьте те, что добавить.")
                             .arg(static_cast<int>(buses.size()))
                       : QString::fromUtf8("Шин не найдено."));
  UpdateButtons();
}

// A bus the table already has is not added twice.
void BusesDialog::AddChosenFound() {
  for (int i = 0; i < found_->count(); ++i) {
    if (found_->item(i)->checkState() != Qt::Checked) continue;
    const FoundBus& found = foundBuses_[static_cast<size_t>(i)];
    const BusSetting bus{found.kind, found.address, ""};
    const BusSettings listed = Buses();
    if (std::none_of(listed.begin(), listed.end(),
                     [&bus](const BusSetting& other) { return SameBus(bus, other); }))
      AddRow(bus);
  }
  found_->clear();
  found_->setVisible(false);
  addFound_->setVisible(false);
}

std::string TestBusOnSystem(const BusSetting& bus) {
  return SurveyText(
      SurveyBus(MakeBusMaster(bus.kind, PosixSerial(), SystemClock()), bus.address, TestLimit));
}

std::vector<FoundBus> ListBusesOnSystem(const std::vector<std::string>& openPorts) {
  BusSearch search;
  for (const std::string& port : SerialPortEntries()) {
    if (std::find(openPorts.begin(), openPorts.end(), port) == openPorts.end())
      search.serialPorts.push_back(port);
  }
  return ::FindBuses(search, PosixSerial(), SystemClock());
}
