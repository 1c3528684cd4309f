#include "ui/sensor_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t StepTenths = 1;

int16_t Tenths(const QDoubleSpinBox* box) {
  return static_cast<int16_t>(std::lround(box->value() * 10.0));
}

// A comma is a decimal point here, as Russian users type it.
QString WithPoint(QString text) {
  return text.replace(',', '.');
}

}  // namespace

LimitEntryBox::LimitEntryBox(QWidget* parent) : QDoubleSpinBox(parent) {
  setDecimals(1);
  setSingleStep(StepTenths / 10.0);
  setRange(OwnLimitLowest / 10.0, OwnLimitHighest / 10.0);
  setSuffix(QString::fromUtf8(" °C"));
  setLocale(QLocale::c());  // a point, as in the settings file
  setKeyboardTracking(false);
}

QValidator::State LimitEntryBox::validate(QString& input, int& pos) const {
  input = WithPoint(input);
  return QDoubleSpinBox::validate(input, pos);
}

double LimitEntryBox::valueFromText(const QString& text) const {
  return QDoubleSpinBox::valueFromText(WithPoint(text));
}

OwnLimits StartLimits(int32_t thermoMin, int32_t thermoMax) {
  const int32_t high = std::clamp(thermoMax * 10, OwnLimitLowest + StepTenths, OwnLimitHighest);
  const int32_t low = std::clamp(thermoMin * 10, OwnLimitLowest, high - StepTenths);
  return {static_cast<int16_t>(low), static_cast<int16_t>(high)};
}

SensorPropertiesDialog::SensorPropertiesDialog(QWidget* parent, const SensorChoices& current,
                                               const std::string& romText, OwnLimits start,
                                               bool thermoOn)
    : QDialog(parent), thermoWasOn_(thermoOn) {
  setWindowTitle(QString::fromUtf8("Свойства датчика"));
  name_ = new QLineEdit(QString::fromStdString(current.name), this);
  rom_ = new QLineEdit(QString::fromStdString(romText), this);
  rom_->setReadOnly(true);
  own_ = new QCheckBox(QString::fromUtf8("Свои пределы"), this);
  own_->setChecked(current.ownLimits.has_value());
  min_ = new LimitEntryBox(this);
  max_ = new LimitEntryBox(this);
  min_->setToolTip(QString::fromUtf8("Минимальная допустимая температура"));
  max_->setToolTip(QString::fromUtf8("Максимальная допустимая температура"));
  ShowLimits(current.ownLimits.value_or(start));
  notify_ = new QCheckBox(QString::fromUtf8("Уведомлять"), this);
  notify_->setChecked(current.notify);

  auto* form = new QFormLayout;
  form->addRow(QString::fromUtf8("Имя:"), name_);
  form->addRow(QString::fromUtf8("Серийный номер:"), rom_);
  genuine_ = new QLabel(QString::fromStdString(current.genuine), this);
  genuine_->setWordWrap(true);
  form->addRow(QString::fromUtf8("Подлинность:"), genuine_);
  warning_ = new QLabel(QString::fromStdString(current.warning), this);
  warning_->setWordWrap(true);
  warning_->setVisible(!current.warning.empty());
  form->addRow(warning_);
  form->addRow(own_);
  form->addRow(QString::fromUtf8("Мин:"), min_);
  form->addRow(QString::fromUtf8("Макс:"), max_);
  limitsNote_ = new QLabel(this);
  form->addRow(limitsNote_);
  thermoNote_ = new QLabel(QString::fromUtf8(OwnLimitsWaitText), this);
  thermoNote_->setWordWrap(true);
  form->addRow(thermoNote_);
  thermoOn_ = new QCheckBox(QString::fromUtf8("Включить «Термо контроль»"), this);
  form->addRow(thermoOn_);
  form->addRow(notify_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(own_, &QCheckBox::toggled, this, &SensorPropertiesDialog::CheckLimits);
  connect(thermoOn_, &QCheckBox::toggled, this, &SensorPropertiesDialog::CheckLimits);
  connect(min_, &QDoubleSpinBox::valueChanged, this, &SensorPropertiesDialog::CheckLimits);
  connect(max_, &QDoubleSpinBox::valueChanged, this, &SensorPropertiesDialog::CheckLimits);
  CheckLimits();
}

void SensorPropertiesDialog::ShowLimits(OwnLimits limits) {
  const QSignalBlocker quietMin(min_);
  const QSignalBlocker quietMax(max_);
  min_->setValue(limits.lowTenths / 10.0);
  max_->setValue(limits.highTenths / 10.0);
}

// The boxes keep what was typed: limits that cross are said to, and OK waits for them.
void SensorPropertiesDialog::CheckLimits() {
  const bool own = own_->isChecked();
  min_->setEnabled(own);
  max_->setEnabled(own);
  const bool crossed = own && Tenths(min_) >= Tenths(max_);
  limitsNote_->setText(crossed ? QString::fromUtf8("Нижний предел должен быть ниже верхнего")
                               : QString());
  limitsNote_->setVisible(crossed);
  ok_->setEnabled(!crossed);
  const bool waits = own && !thermoWasOn_;
  thermoNote_->setVisible(waits);
  thermoOn_->setVisible(waits);
}

SensorChoices SensorPropertiesDialog::Choices() const {
  SensorChoices choices;
  choices.name = name_->text().toStdString();
  if (own_->isChecked()) choices.ownLimits = OwnLimits{Tenths(min_), Tenths(max_)};
  choices.notify = notify_->isChecked();
  choices.switchThermoOn = own_->isChecked() && !thermoWasOn_ && thermoOn_->isChecked();
  return choices;
}
