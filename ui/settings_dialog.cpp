#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

#include "monitor/limits.h"
#include "ui/sensor_dialog.h"

namespace {

QSpinBox* PortSpin(QWidget* parent, int port) {
  auto* spin = new QSpinBox(parent);
  spin->setRange(1, 65535);
  spin->setLocale(QLocale::c());
  spin->setValue(port);
  return spin;
}

QLineEdit* TextEdit(QWidget* parent, const std::string& text, const char* placeholder) {
  auto* edit = new QLineEdit(QString::fromStdString(text), parent);
  edit->setPlaceholderText(QString::fromUtf8(placeholder));
  return edit;
}

}  // namespace

ProgramSettingsDialog::ProgramSettingsDialog(QWidget* parent, const ProgramChoices& current)
    : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("Настройки"));

  auto* server = new QGroupBox(QString::fromUtf8("Веб-сервер"), this);
  serverEnable_ = new QCheckBox(QString::fromUtf8("Включён"), server);
  serverEnable_->setChecked(current.serverEnable);
  serverPort_ = PortSpin(server, current.serverPort);
  ipv6_ = new QCheckBox(QString::fromUtf8("IPv6 вместо IPv4"), server);
  ipv6_->setChecked(current.serverIPv6);
  address_ = TextEdit(server, current.serverAddress, "все адреса");
  auto* serverForm = new QFormLayout(server);
  serverForm->addRow(serverEnable_);
  serverForm->addRow(QString::fromUtf8("Порт:"), serverPort_);
  serverForm->addRow(ipv6_);
  serverForm->addRow(QString::fromUtf8("Адрес:"), address_);

  auto* mqtt = new QGroupBox(QString::fromUtf8("MQTT"), this);
  mqttEnable_ = new QCheckBox(QString::fromUtf8("Публиковать показания"), mqtt);
  mqttEnable_->setChecked(current.mqttEnable);
  mqttHost_ = TextEdit(mqtt, current.mqttHost, "localhost");
  mqttPort_ = PortSpin(mqtt, current.mqttPort);
  mqttTopic_ = TextEdit(mqtt, current.mqttTopic, "gradovik/имя компьютера");
  auto* mqttForm = new QFormLayout(mqtt);
  mqttForm->addRow(mqttEnable_);
  mqttForm->addRow(QString::fromUtf8("Брокер:"), mqttHost_);
  mqttForm->addRow(QString::fromUtf8("Порт:"), mqttPort_);
  mqttForm->addRow(QString::fromUtf8("Тема:"), mqttTopic_);
  auto* mqttNote = new QLabel(
      QString::fromUtf8("Вступает в силу при следующем запуске; остальное — в группе [MQTT] "
                        "файла настроек"),
      mqtt);
  mqttNote->setWordWrap(true);
  mqttForm->addRow(mqttNote);

  margin_ = new LimitEntryBox(this);
  margin_->setRange(0, MaxMarginTenths / 10.0);
  margin_->setValue(current.marginTenths / 10.0);
  margin_->setToolTip(
      QString::fromUtf8("Насколько показание должно вернуться внутрь пределов, чтобы "
                        "считаться снова в норме"));
  notify_ = new QCheckBox(QString::fromUtf8("Уведомлять о выходе за пределы"), this);
  notify_->setChecked(current.notify);
  auto* limits = new QFormLayout;
  limits->addRow(QString::fromUtf8("Гистерезис:"), margin_);
  limits->addRow(notify_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(server);
  layout->addWidget(mqtt);
  layout->addLayout(limits);
  layout->addWidget(buttons);
}

ProgramChoices ProgramSettingsDialog::Choices() const {
  ProgramChoices choices;
  choices.serverEnable = serverEnable_->isChecked();
  choices.serverPort = static_cast<uint16_t>(serverPort_->value());
  choices.serverIPv6 = ipv6_->isChecked();
  choices.serverAddress = address_->text().trimmed().toStdString();
  choices.mqttEnable = mqttEnable_->isChecked();
  choices.mqttHost = mqttHost_->text().trimmed().toStdString();
  choices.mqttPort = static_cast<uint16_t>(mqttPort_->value());
  choices.mqttTopic = mqttTopic_->text().trimmed().toStdString();
  choices.marginTenths = static_cast<int16_t>(std::lround(margin_->value() * 10.0));
  choices.notify = notify_->isChecked();
  return choices;
}
