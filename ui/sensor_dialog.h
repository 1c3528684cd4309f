#pragma once
// The dialog "Свойства…" of one sensor: its name, its ROM code to read, limits of its own,
// its calibration and whether it notifies the desktop.
#include <QDialog>
#include <QDoubleSpinBox>
#include <optional>
#include <string>

#include "monitor/calibration.h"
#include "monitor/limits.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// What the user chooses for a sensor.
struct SensorChoices {
  std::string name;
  std::optional<OwnLimits> ownLimits;
  bool notify = true;
  bool switchThermoOn = false;  // "Термо контроль" is to be switched on for the limits
  std::optional<Calibration> calibration;
  std::optional<uint8_t> resolution;  // the bits chosen for it; none: as the chip has it
  bool copyToEeprom = false;  // "Записать в память датчика" was confirmed
  // Shown only: genuine chip or clone and why, and a warning about its supply ("" for none).
  std::string genuine;
  std::string warning;
  // Shown only: the span its own limits may take, by its family.
  OwnLimitSpan limitSpan;
};

// The resolutions a sensor's family offers and the one its chip held at the last read (0 not
// read yet).
struct ResolutionOffer {
  uint8_t minBits = 9;
  uint8_t maxBits = 12;
  uint8_t heldBits = 0;
};

// A limit box: tenths of a degree typed with a point or a comma, whatever the locale.
class LimitEntryBox : public QDoubleSpinBox {
  Q_OBJECT
 public:
  explicit LimitEntryBox(QWidget* parent);
  QValidator::State validate(QString& input, int& pos) const override;
  double valueFromText(const QString& text) const override;
};

class SensorPropertiesDialog : public QDialog {
  Q_OBJECT
 public:
  // start: where the limit boxes stand when the sensor has no limits of its own; thermoOn:
  // whether "Термо контроль" is on, without which own limits wait.
  // offer: where the sensor's family has a choice of resolutions.
  SensorPropertiesDialog(QWidget* parent, const SensorChoices& current, const std::string& romText,
                         OwnLimits start, bool thermoOn = true,
                         std::optional<ResolutionOffer> offer = std::nullopt);
  // As the controls stand; the limits only while "Свои пределы" is checked.
  SensorChoices Choices() const;

  QLineEdit* nameEdit() const { return name_; }
  QLineEdit* romEdit() const { return rom_; }
  QCheckBox* ownLimitsCheck() const { return own_; }
  QDoubleSpinBox* minSpin() const { return min_; }
  QDoubleSpinBox* maxSpin() const { return max_; }
  QCheckBox* notifyCheck() const { return notify_; }
  // Why OK does not take the limits, empty when it does.
  QLabel* limitsNote() const { return limitsNote_; }
  // Shown while own limits would wait for "Термо контроль".
  QLabel* thermoNote() const { return thermoNote_; }
  QCheckBox* thermoOnCheck() const { return thermoOn_; }
  QPushButton* okButton() const { return ok_; }
  // "Калибровка:": none, an offset, two points (read, true each).
  QComboBox* calibrationKind() const { return calibrationKind_; }
  QDoubleSpinBox* offsetSpin() const { return offset_; }
  QDoubleSpinBox* pointSpin(int point, bool wanted) const { return points_[point][wanted]; }
  // Why OK does not take the calibration, or that the history keeps what it recorded.
  QLabel* calibrationNote() const { return calibrationNote_; }
  // "Разрешение:" (as the chip has it, then each offered resolution) and the button that
  // copies it into the chip's EEPROM once its warning is confirmed; none without an offer.
  QComboBox* resolutionBox() const { return resolution_; }
  QPushButton* eepromButton() const { return eeprom_; }
  QLabel* genuineLabel() const { return genuine_; }
  QLabel* warningLabel() const { return warning_; }

 private:
  void ShowLimits(OwnLimits limits);
  void AddCalibration(class QFormLayout* form, const std::optional<Calibration>& current);
  void AddResolution(class QFormLayout* form, const ResolutionOffer& offer,
                     std::optional<uint8_t> current);
  // Asks whether the chip's EEPROM is to be written, and when it is, closes as OK does.
  void ConfirmEepromCopy();
  // The calibration as the controls stand; none when the kind is none or it does not hold.
  std::optional<Calibration> ChosenCalibration() const;
  // The notes and OK follow the controls.
  void CheckLimits();

  QLineEdit* name_ = nullptr;
  QLineEdit* rom_ = nullptr;
  QCheckBox* own_ = nullptr;
  QDoubleSpinBox* min_ = nullptr;
  QDoubleSpinBox* max_ = nullptr;
  QCheckBox* notify_ = nullptr;
  QLabel* limitsNote_ = nullptr;
  QLabel* thermoNote_ = nullptr;
  QCheckBox* thermoOn_ = nullptr;
  QPushButton* ok_ = nullptr;
  QComboBox* calibrationKind_ = nullptr;
  QDoubleSpinBox* offset_ = nullptr;
  QDoubleSpinBox* points_[2][2] = {};
  QLabel* calibrationNote_ = nullptr;
  std::optional<Calibration> calibrationWas_;
  QComboBox* resolution_ = nullptr;
  QPushButton* eeprom_ = nullptr;
  uint8_t firstBits_ = 0;  // of the resolution box's second entry
  bool copyToEeprom_ = false;
  QLabel* genuine_ = nullptr;
  QLabel* warning_ = nullptr;
  bool thermoWasOn_ = true;
};

// The limit boxes' start for a sensor without limits of its own: thermo control's limits,
// brought within the range of own limits.
OwnLimits StartLimits(int32_t thermoMin, int32_t thermoMax);
