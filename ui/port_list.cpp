#include "ui/port_list.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "ui/ids.h"

namespace fs = std::filesystem;

namespace {

bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The run of digits that starts at pos, without its leading zeros; pos moves past it.
std::string_view DigitRun(const std::string& text, size_t& pos) {
  while (pos < text.size() && text[pos] == '0') ++pos;
  const size_t start = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return std::string_view(text).substr(start, pos - start);
}

// Runs of digits compare as numbers, so that ttyS2 comes before ttyS10; names equal that
// way ("ttyS01", "ttyS1") keep a fixed order by their plain text.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      const std::string_view x = DigitRun(a, i);
      const std::string_view y = DigitRun(b, j);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;
}

// Entries of dir whose names start with prefix, in natural order of their names; a
// missing or unreadable folder gives none.
std::vector<fs::path> EntriesInOrder(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return NaturalLess(a.filename().string(), b.filename().string());
  });
  return found;
}

// The kernel creates a ttyS node for every slot of the serial driver, most of them
// placeholders that even have a device link in sysfs (to the driver's platform device).
// What tells a port with hardware is the port type the driver detected: 0 means unknown,
// that is, nothing answered at that address. Reading sysfs does not open the port, so it
// does not raise DTR and RTS on an adapter that is attached.
bool HasPortHardware(const fs::path& sysRoot, const std::string& name) {
  std::ifstream typeFile(sysRoot / "class" / "tty" / name / "type");
  int type = 0;
  return static_cast<bool>(typeFile >> type) && type != 0;
}

}  // namespace

std::vector<std::string> SerialPortEntries(const std::string& devRoot, const std::string& sysRoot) {
  std::vector<std::string> entries{FixedPortEntry};
  const fs::path root(devRoot);
  // Devices already listed, by the path their links lead to.
  std::set<fs::path> listed;
  for (const fs::path& link : EntriesInOrder(root / "serial" / "by-id", "")) {
    std::error_code error;
    const fs::path device = fs::canonical(link, error);
    // A link whose device is gone belongs to an adapter that was just unplugged.
    if (!error && listed.insert(device).second) entries.push_back(link.string());
  }
  for (const std::string prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
    for (const fs::path& device : EntriesInOrder(root, prefix)) {
      if (prefix == "ttyS" && !HasPortHardware(sysRoot, device.filename().string())) continue;
      std::error_code error;
      const fs::path resolved = fs::canonical(device, error);
      if (error || listed.insert(resolved).second) entries.push_back(device.string());
    }
  }
  return entries;
}

PortComboBox::PortComboBox(QWidget* parent, std::string devRoot, std::string sysRoot)
    : QComboBox(parent), devRoot_(std::move(devRoot)), sysRoot_(std::move(sysRoot)) {
  // A path may be typed (a device the list does not show, a link of one's own): Enter
  // takes it as the choice of an entry.
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  lineEdit()->setPlaceholderText(QString::fromUtf8("выберите порт"));
  connect(lineEdit(), &QLineEdit::returnPressed, this, [this] {
    const QString typed = lineEdit()->text().trimmed();
    if (typed.isEmpty() || findText(typed, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0)
      return;  // a listed entry: the box itself reports it as chosen
    SelectPort(typed.toStdString());
    emit activated(currentIndex());
  });
  FillPortList();
}

QString PortComboBox::ChosenPort() const {
  return currentIndex() < 0 ? QString() : itemText(currentIndex());
}

void PortComboBox::FillPortList() {
  QStringList wanted;
  for (const std::string& entry : SerialPortEntries(devRoot_, sysRoot_)) {
    wanted << QString::fromStdString(entry);
  }
  const QString selected = ChosenPort();
  for (const QString& kept : {storedPort_, selected}) {
    if (!kept.isEmpty() && !wanted.contains(kept)) wanted << kept;
  }
  QStringList shown;
  for (int i = 0; i < count(); ++i) shown << itemText(i);
  if (shown == wanted) return;
  clear();
  addItems(wanted);
  setCurrentIndex(selected.isEmpty() ? -1 : wanted.indexOf(selected));
  // The drop-down shows long device links whole even though the box itself is narrow.
  view()->setMinimumWidth(view()->sizeHintForColumn(0) + 8);
}

void PortComboBox::SelectPort(const std::string& text) {
  storedPort_ = QString::fromStdString(text);
  if (storedPort_.isEmpty()) {
    setCurrentIndex(-1);
    return;
  }
  int index = findText(storedPort_, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index < 0) {
    addItem(storedPort_);
    index = count() - 1;
  }
  setCurrentIndex(index);
}

void PortComboBox::SetDeviceRoots(std::string devRoot, std::string sysRoot) {
  devRoot_ = std::move(devRoot);
  sysRoot_ = std::move(sysRoot);
}

void PortComboBox::showPopup() {
  FillPortList();
  QComboBox::showPopup();
}
