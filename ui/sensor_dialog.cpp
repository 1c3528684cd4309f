#include "ui/sensor_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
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
                                               bool thermoOn, std::optional<ResolutionOffer> offer)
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
  for (QDoubleSpinBox* box : {min_, max_})
    box->setRange(current.limitSpan.lowTenths / 10.0, current.limitSpan.highTenths / 10.0);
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
  AddCalibration(form, current.calibration);
  if (offer) AddResolution(form, *offer, current.resolution);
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

// The kinds in the order of the combo box.
enum CalibrationIndex { NoCalibration, OffsetCalibration, TwoPointCalibrationIndex };

void SensorPropertiesDialog::AddCalibration(QFormLayout* form,
                                            const std::optional<Calibration>& current) {
  calibrationWas_ = current;
  calibrationKind_ = new QComboBox(this);
  calibrationKind_->addItems({QString::fromUtf8("нет"), QString::fromUtf8("смещение"),
                              QString::fromUtf8("по двум точкам")});
  offset_ = new LimitEntryBox(this);
  offset_->setRange(-MaxCorrectionTenths / 10.0, MaxCorrectionTenths / 10.0);
  offset_->setToolTip(QString::fromUtf8("Прибавляется к показаниям датчика"));
  form->addRow(QString::fromUtf8("Калибровка:"), calibrationKind_);
  form->addRow(QString::fromUtf8("Смещение:"), offset_);
  const Calibration shown = current.value_or(
      Calibration{.twoPoint = true, .low = {0, 0}, .high = {1000, 1000}});  // ice and boiling water
  const ReferencePoint* given[] = {&shown.low, &shown.high};
  for (int point = 0; point < 2; ++point) {
    auto* row = new QHBoxLayout;
    for (int wanted = 0; wanted < 2; ++wanted) {
      QDoubleSpinBox* box = points_[point][wanted] = new LimitEntryBox(this);
      box->setValue((wanted ? given[point]->trueTenths : given[point]->readTenths) / 10.0);
      row->addWidget(new QLabel(QString::fromUtf8(wanted ? "должно быть" : "показал"), this));
      row->addWidget(box);
      connect(box, &QDoubleSpinBox::valueChanged, this, &SensorPropertiesDialog::CheckLimits);
    }
    form->addRow(QString::fromUtf8(point == 0 ? "Точка 1:" : "Точка 2:"), row);
  }
  if (current && !current->twoPoint) offset_->setValue(current->offsetTenths / 10.0);
  calibrationKind_->setCurrentIndex(!current            ? NoCalibration
                                    : current->twoPoint ? TwoPointCalibrationIndex
                                                        : OffsetCalibration);
  calibrationNote_ = new QLabel(this);
  calibrationNote_->setWordWrap(true);
  form->addRow(calibrationNote_);
  connect(calibrationKind_, &QComboBox::currentIndexChanged, this,
          &SensorPropertiesDialog::CheckLimits);
  connect(offset_, &QDoubleSpinBox::valueChanged, this, &SensorPropertiesDialog::CheckLimits);
}

void SensorPropertiesDialog::AddResolution(QFormLayout* form, const ResolutionOffer& offer,
                                           std::optional<uint8_t> current) {
  firstBits_ = offer.minBits;
  resolution_ = new QComboBox(this);
  resolution_->addItem(offer.heldBits == 0
                           ? QString::fromUtf8("как в датчике")
                           : QString::fromUtf8("как в датчике (%1 бит)").arg(offer.heldBits));
  for (int bits = offer.minBits; bits <= offer.maxBits; ++bits) {
    // Each bit less halves the step and the datasheet's longest conversion of 750 ms.
    const int shift = 12 - bits;
    resolution_->addItem(QString::fromUtf8("%1 бит: шаг %2 °C, до %3 мс")
                             .arg(bits)
                             .arg(0.0625 * (1 << shift))
                             .arg(750.0 / (1 << shift)));
  }
  if (current && *current >= offer.minBits && *current <= offer.maxBits)
    resolution_->setCurrentIndex(*current - offer.minBits + 1);
  resolution_->setToolTip(QString::fromUtf8(
      "Записывается в датчик по OK и восстанавливается программой после отключения питания"));
  eeprom_ = new QPushButton(QString::fromUtf8("Записать в память датчика"), this);
  eeprom_->setToolTip(QString::fromUtf8(
      "Сохраняет разрешение в EEPROM датчика, чтобы оно действовало и без программы"));
  form->addRow(QString::fromUtf8("Разрешение:"), resolution_);
  form->addRow(eeprom_);
  const auto follow = [this] { eeprom_->setEnabled(resolution_->currentIndex() > 0); };
  connect(resolution_, &QComboBox::currentIndexChanged, this, follow);
  connect(eeprom_, &QPushButton::clicked, this, &SensorPropertiesDialog::ConfirmEepromCopy);
  follow();
}

void SensorPropertiesDialog::ConfirmEepromCopy() {
  QMessageBox ask(
      QMessageBox::Warning, QString::fromUtf8("Записать в память датчика"),
      QString::fromUtf8("Память датчика (EEPROM) выдерживает ограниченное число записей, а у "
                        "некоторых копий датчиков — всего несколько. Программа и так задаёт "
                        "разрешение при каждом включении датчика; записывайте его в память, только "
                        "если оно нужно и без программы. Записать?"),
      QMessageBox::Yes | QMessageBox::No, this);
  ask.setDefaultButton(QMessageBox::No);
  if (ask.exec() != QMessageBox::Yes || !ok_->isEnabled()) return;
  copyToEeprom_ = true;
  accept();
}

std::optional<Calibration> SensorPropertiesDialog::ChosenCalibration() const {
  std::optional<Calibration> chosen;
  if (calibrationKind_->currentIndex() == OffsetCalibration)
    chosen = Calibration{.offsetTenths = Tenths(offset_)};
  if (calibrationKind_->currentIndex() == TwoPointCalibrationIndex)
    chosen = TwoPointCalibration({Tenths(points_[0][0]), Tenths(points_[0][1])},
                                 {Tenths(points_[1][0]), Tenths(points_[1][1])});
  if (chosen && !ValidCalibration(*chosen)) return std::nullopt;
  return chosen;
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
  const int kind = calibrationKind_->currentIndex();
  offset_->setEnabled(kind == OffsetCalibration);
  for (auto& point : points_)
    for (QDoubleSpinBox* box : point) box->setEnabled(kind == TwoPointCalibrationIndex);
  const std::optional<Calibration> calibration = ChosenCalibration();
  const bool calibrationHolds = kind == NoCalibration || calibration.has_value();
  QString calibrationText;
  if (!calibrationHolds) {
    calibrationText = QString::fromUtf8(
        kind == OffsetCalibration
            ? "Смещение 0 — это без калибровки"
            : "Показания точек должны отстоять хотя бы на 1 °C, а поправка — не больше ±10 °C");
  } else if (calibration != calibrationWas_) {
    calibrationText = QString::fromUtf8(
        "Новая калибровка действует со следующего измерения; записанные показания остаются "
        "как были, на графике будет разрыв");
  }
  calibrationNote_->setText(calibrationText);
  calibrationNote_->setVisible(!calibrationText.isEmpty());
  ok_->setEnabled(!crossed && calibrationHolds);
  const bool waits = own && !thermoWasOn_;
  thermoNote_->setVisible(waits);
  thermoOn_->setVisible(waits);
}

SensorChoices SensorPropertiesDialog::Choices() const {
  SensorChoices choices;
  choices.name = name_->text().toStdString();
  if (own_->isChecked()) choices.ownLimits = OwnLimits{Tenths(min_), Tenths(max_)};
  choices.calibration = ChosenCalibration();
  if (resolution_ != nullptr && resolution_->currentIndex() > 0)
    choices.resolution = static_cast<uint8_t>(firstBits_ + resolution_->currentIndex() - 1);
  choices.copyToEeprom = copyToEeprom_;
  choices.notify = notify_->isChecked();
  choices.switchThermoOn = own_->isChecked() && !thermoWasOn_ && thermoOn_->isChecked();
  return choices;
}
