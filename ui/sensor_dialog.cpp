#include "ui/sensor_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t StepTenths = 1;

QDoubleSpinBox* LimitBox(QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  box->setDecimals(1);
  box->setSingleStep(StepTenths / 10.0);
  box->setRange(OwnLimitLowest / 10.0, OwnLimitHighest / 10.0);
  box->setSuffix(QString::fromUtf8(" °C"));
  box->setLocale(QLocale::c());  // a point, as in the settings file
  box->setKeyboardTracking(false);
  return box;
}

int16_t Tenths(const QDoubleSpinBox* box) {
  return static_cast<int16_t>(std::lround(box->value() * 10.0));
}

}  // namespace

OwnLimits StartLimits(int32_t thermoMin, int32_t thermoMax) {
  const int32_t high = std::clamp(thermoMax * 10, OwnLimitLowest + StepTenths, OwnLimitHighest);
  const int32_t low = std::clamp(thermoMin * 10, OwnLimitLowest, high - StepTenths);
  return {static_cast<int16_t>(low), static_cast<int16_t>(high)};
}

SensorPropertiesDialog::SensorPropertiesDialog(QWidget* parent, const SensorChoices& current,
                                               const std::string& romText, OwnLimits start)
    : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("Свойства датчика"));
  name_ = new QLineEdit(QString::fromStdString(current.name), this);
  rom_ = new QLineEdit(QString::fromStdString(romText), this);
  rom_->setReadOnly(true);
  own_ = new QCheckBox(QString::fromUtf8("Свои пределы"), this);
  own_->setChecked(current.ownLimits.has_value());
  min_ = LimitBox(this);
  max_ = LimitBox(this);
  min_->setToolTip(QString::fromUtf8("Минимальная допустимая температура"));
  max_->setToolTip(QString::fromUtf8("Максимальная допустимая температура"));
  ShowLimits(current.ownLimits.value_or(start));
  notify_ = new QCheckBox(QString::fromUtf8("Уведомлять"), this);
  notify_->setChecked(current.notify);

  auto* form = new QFormLayout;
  form->addRow(QString::fromUtf8("Имя:"), name_);
  form->addRow(QString::fromUtf8("Серийный номер:"), rom_);
  form->addRow(own_);
  form->addRow(QString::fromUtf8("Мин:"), min_);
  form->addRow(QString::fromUtf8("Макс:"), max_);
  form->addRow(notify_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  const auto enableLimits = [this](bool on) {
    min_->setEnabled(on);
    max_->setEnabled(on);
  };
  enableLimits(own_->isChecked());
  connect(own_, &QCheckBox::toggled, this, enableLimits);
  connect(min_, &QDoubleSpinBox::valueChanged, this, &SensorPropertiesDialog::KeepLimitsApart);
  connect(max_, &QDoubleSpinBox::valueChanged, this, &SensorPropertiesDialog::KeepLimitsApart);
}

void SensorPropertiesDialog::ShowLimits(OwnLimits limits) {
  const QSignalBlocker quietMin(min_);
  const QSignalBlocker quietMax(max_);
  min_->setRange(OwnLimitLowest / 10.0, OwnLimitHighest / 10.0);
  max_->setRange(OwnLimitLowest / 10.0, OwnLimitHighest / 10.0);
  min_->setValue(limits.lowTenths / 10.0);
  max_->setValue(limits.highTenths / 10.0);
  KeepLimitsApart();
}

// The lower limit stays a step below the upper: each box's range ends a step short of the
// other's value.
void SensorPropertiesDialog::KeepLimitsApart() {
  const QSignalBlocker quietMin(min_);
  const QSignalBlocker quietMax(max_);
  min_->setMaximum((Tenths(max_) - StepTenths) / 10.0);
  max_->setMinimum((Tenths(min_) + StepTenths) / 10.0);
}

SensorChoices SensorPropertiesDialog::Choices() const {
  SensorChoices choices;
  choices.name = name_->text().toStdString();
  if (own_->isChecked()) choices.ownLimits = OwnLimits{Tenths(min_), Tenths(max_)};
  choices.notify = notify_->isChecked();
  return choices;
}
