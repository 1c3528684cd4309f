#pragma once
// The dialog "Свойства…" of one sensor: its name, its ROM code to read, limits of its own and
// whether it notifies the desktop.
#include <QDialog>
#include <optional>
#include <string>

#include "monitor/limits.h"

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;

// What the user chooses for a sensor.
struct SensorChoices {
  std::string name;
  std::optional<OwnLimits> ownLimits;
  bool notify = true;
};

class SensorPropertiesDialog : public QDialog {
  Q_OBJECT
 public:
  // start: where the limit boxes stand when the sensor has no limits of its own.
  SensorPropertiesDialog(QWidget* parent, const SensorChoices& current, const std::string& romText,
                         OwnLimits start);
  // As the controls stand; the limits only while "Свои пределы" is checked.
  SensorChoices Choices() const;

  QLineEdit* nameEdit() const { return name_; }
  QLineEdit* romEdit() const { return rom_; }
  QCheckBox* ownLimitsCheck() const { return own_; }
  QDoubleSpinBox* minSpin() const { return min_; }
  QDoubleSpinBox* maxSpin() const { return max_; }
  QCheckBox* notifyCheck() const { return notify_; }

 private:
  void ShowLimits(OwnLimits limits);
  void KeepLimitsApart();

  QLineEdit* name_ = nullptr;
  QLineEdit* rom_ = nullptr;
  QCheckBox* own_ = nullptr;
  QDoubleSpinBox* min_ = nullptr;
  QDoubleSpinBox* max_ = nullptr;
  QCheckBox* notify_ = nullptr;
};

// The limit boxes' start for a sensor without limits of its own: thermo control's limits,
// brought within the range of own limits.
OwnLimits StartLimits(int32_t thermoMin, int32_t thermoMax);
