#pragma once
// The dialog "Шины…": the buses after the port's, each with its kind, address and name;
// "Проверить" says what the selected bus has on it, "Найти шины" lists the buses the
// machine has for the user to add. Both looks run off the GUI thread, each bounded.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "onewire/bus_finder.h"
#include "settings/bus_settings.h"

class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;

// A look at one bus, in words (what it found, or why nothing); any thread.
using BusTester = std::function<std::string(const BusSetting&)>;
// The buses the machine has, leaving out the serial ports given (buses have them open).
using BusLister = std::function<std::vector<FoundBus>(const std::vector<std::string>& openPorts)>;

class BusesDialog : public QDialog {
  Q_OBJECT
 public:
  // firstPort: the port list's, which is the first bus and no further one.
  BusesDialog(QWidget* parent, const BusSettings& current, std::string firstPort, BusTester tester,
              BusLister lister);

  // The buses as the table has them now, in its order.
  BusSettings Buses() const;
  // Why the table cannot be taken as it is (a row without an address, a bus twice); "" when
  // it can. OK takes it only then.
  std::string Problem() const;

  QTableWidget* table() const { return table_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* testButton() const { return test_; }
  QPushButton* findButton() const { return find_; }
  QListWidget* foundList() const { return found_; }
  QPushButton* addFoundButton() const { return addFound_; }
  QLabel* resultLabel() const { return result_; }

  void accept() override;

 private:
  void AddRow(const BusSetting& bus);
  BusSetting RowBus(int row) const;
  void TestSelected();
  void FindBuses();
  void ShowFound(const std::vector<FoundBus>& buses);
  void AddChosenFound();
  void UpdateButtons();

  std::string firstPort_;
  std::vector<std::string> openPorts_;  // the serial ports the running buses have open
  BusTester tester_;
  BusLister lister_;
  std::vector<FoundBus> foundBuses_;
  QTableWidget* table_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* test_ = nullptr;
  QPushButton* find_ = nullptr;
  QListWidget* found_ = nullptr;
  QPushButton* addFound_ = nullptr;
  QLabel* result_ = nullptr;
};

// The looks the program itself takes: a master of the bus's kind on the system's serial
// ports for a test, FindBuses over the port list's devices, the kernel's folder and a local
// owserver for the list.
std::string TestBusOnSystem(const BusSetting& bus);
std::vector<FoundBus> ListBusesOnSystem(const std::vector<std::string>& openPorts);
