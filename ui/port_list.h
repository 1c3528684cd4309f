#pragma once
#include <QComboBox>
#include <string>
#include <vector>

// The entries of the port list: the fixed "/dev/tty.usbserial" first, then the serial
// devices present under devRoot ("/dev" on a real system): the links in serial/by-id/,
// then ttyUSB*, ttyACM* and the ttyS* ports that sysRoot ("/sys") shows hardware behind,
// each group in natural order (ttyS2 before ttyS10). A device that a by-id link points to
// is listed only as that link, whose name stays the same when the adapter is plugged in
// again; a link whose device is gone is not listed.
std::vector<std::string> SerialPortEntries(const std::string& devRoot = "/dev",
                                           const std::string& sysRoot = "/sys");

// PortCombo: a drop-down list of serial ports that lists the devices present each time it
// is opened, so that an adapter plugged in after start can be chosen; a path typed into it
// and confirmed with Enter is chosen as an entry would be.
class PortComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit PortComboBox(QWidget* parent, std::string devRoot = "/dev",
                        std::string sysRoot = "/sys");

  // Fills the list with SerialPortEntries, then the stored port and the selected entry
  // when the devices do not include them. Keeps the selection (none stays none) and raises
  // no event: only the user's choice of an entry does.
  void FillPortList();
  // Selects the entry with this text, adding it when it is not listed (a port stored
  // before, or a link of the simulator); the port stays listed as the stored port. An
  // empty text selects none. Raises no event.
  void SelectPort(const std::string& text);
  // Where the devices are looked up; for tests on a fixture folder.
  void SetDeviceRoots(std::string devRoot, std::string sysRoot);

  // The entry chosen, "" for none; what is being typed is no choice yet.
  QString ChosenPort() const;

  void showPopup() override;

 private:
  std::string devRoot_;
  std::string sysRoot_;
  QString storedPort_;
};
