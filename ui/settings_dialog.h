#pragma once
// The dialog "Настройки…": what otherwise only the settings file holds — the web server, the
// MQTT broker, the margin of the limits — and whether alerts reach the desktop.
#include <QDialog>
#include <cstdint>
#include <string>

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

struct ProgramChoices {
  bool serverEnable = false;
  uint16_t serverPort = 80;
  bool serverIPv6 = false;
  std::string serverAddress;  // empty: every local address
  bool mqttEnable = false;
  std::string mqttHost;
  uint16_t mqttPort = 1883;
  std::string mqttTopic;  // empty: the program's own
  int16_t marginTenths = 5;
  bool notify = true;
  bool operator==(const ProgramChoices&) const = default;
};

class ProgramSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  ProgramSettingsDialog(QWidget* parent, const ProgramChoices& current);
  ProgramChoices Choices() const;

  QCheckBox* serverCheck() const { return serverEnable_; }
  QSpinBox* serverPortSpin() const { return serverPort_; }
  QCheckBox* ipv6Check() const { return ipv6_; }
  QLineEdit* addressEdit() const { return address_; }
  QCheckBox* mqttCheck() const { return mqttEnable_; }
  QLineEdit* mqttHostEdit() const { return mqttHost_; }
  QSpinBox* mqttPortSpin() const { return mqttPort_; }
  QLineEdit* mqttTopicEdit() const { return mqttTopic_; }
  QDoubleSpinBox* marginSpin() const { return margin_; }
  QCheckBox* notifyCheck() const { return notify_; }

 private:
  QCheckBox* serverEnable_ = nullptr;
  QSpinBox* serverPort_ = nullptr;
  QCheckBox* ipv6_ = nullptr;
  QLineEdit* address_ = nullptr;
  QCheckBox* mqttEnable_ = nullptr;
  QLineEdit* mqttHost_ = nullptr;
  QSpinBox* mqttPort_ = nullptr;
  QLineEdit* mqttTopic_ = nullptr;
  QDoubleSpinBox* margin_ = nullptr;
  QCheckBox* notify_ = nullptr;
};
