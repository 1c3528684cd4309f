#pragma once
// MainWindow: menus, popup menu, the row of controls, the sensor list view and the
// two-field status bar, placed from the natural widths of the labels.
#include <QMainWindow>
#include <QMargins>
#include <QPoint>
#include <QSize>
#include <array>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "settings/names_file.h"
#include "settings/settings.h"
#include "ui/ids.h"
#include "ui/port_list.h"
#include "ui/sensor_dialog.h"
#include "ui/settings_dialog.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QMenu;
class QSpinBox;
class ElidedLabel;
class LimitSpinBox;
class SensorTableWidget;

class MainWindow : public QMainWindow, public EngineView {
  Q_OBJECT
 public:
  MainWindow();

  // Binds the persisted controls to the widgets and menu items that show them. Setting a
  // control raises no event. A port that is not in the list (used before, or a link of the
  // simulator) is added. A stored interval outside the spin box's range shows as it is.
  // The window size is the one the user gave it, none while it has its opening size.
  void BindControls(SettingsControls& controls);

  // EngineView: the list view's rows and cells, status bar field 0 and field 1.
  void SetServerStatusText(const std::string& text) override;
  void SetServerToolTip(const std::string& text) override;
  // Over field 0, which shows again when the text is "".
  void SetProgressText(const std::string& text) override;
  // A note on how the program runs (changes not saved, notifications off): shown over
  // field 0 for a while, once, and kept as a line of the status bar's tool tip.
  void ShowStatusNote(const std::string& text);
  // The same as a line of the tool tip alone.
  void AddStatusToolTipLine(const std::string& text);
  int RowCount() override;
  void ResetRows(int count) override;
  std::string CellText(int row, int column) override;
  void SetCellText(int row, int column, const std::string& text) override;
  int32_t CellColor(int row, int column) override;
  void SetCellColor(int row, int column, int32_t color) override;
  void SetCellToolTip(int row, int column, const std::string& text) override;
  std::string CellToolTip(int row, int column);
  void SetStatusText(const std::string& text) override;
  void SetBusLines(const std::vector<BusLine>& lines) override;

  // The selected row of the list view, -1 when none.
  int CurrentRow() const;
  // SensorPopup at the position of the last right click.
  void ShowSensorPopup();
  bool RunRowDrag();
  // "О программе": what the program is, and where its settings file and its log are.
  void ShowAbout(const std::string& settingsFile, const std::string& logFile);
  // The rename dialog; empty when cancelled.
  std::string AskSensorName(const std::string& current);
  // The file of "Экспорт имён…" (save) or "Импорт имён…" and the form its type names; none
  // when cancelled.
  std::optional<std::pair<std::string, NamesForm>> AskNamesFile(bool save);
  // What an import or an export did, one line each.
  void ShowNamesReport(const std::string& title, const std::vector<std::string>& lines);
  // "Заменить датчик…": the question and the sensors to choose from; the position of the
  // one chosen, -1 when cancelled.
  int AskReplacement(const std::string& question, const std::vector<std::string>& items);
  // The dialog "Настройки…"; none when cancelled.
  std::optional<ProgramChoices> AskProgramChoices(const ProgramChoices& current);
  // "Шины…" over the current buses; the buses chosen, none when cancelled.
  std::optional<BusSettings> AskBuses(const BusSettings& current, const std::string& firstPort);
  // The dialog "Свойства…"; none when cancelled.
  std::optional<SensorChoices> AskSensorChoices(const SensorChoices& current,
                                                const std::string& romText, OwnLimits start,
                                                std::optional<ResolutionOffer> offer = {});

  // The widgets, for inspection.
  QAction* menuItem(int id) const { return menuItems_.at(id); }
  QMenu* sensorPopup() const { return sensorPopup_; }
  PortComboBox* portCombo() const { return portCombo_; }
  QSpinBox* intervalSpin() const { return intervalSpin_; }
  QCheckBox* thermoCheck() const { return thermoCheck_; }
  QFrame* limitsBox() const { return limitsBox_; }
  LimitSpinBox* minSpin() const { return minSpin_; }
  LimitSpinBox* maxSpin() const { return maxSpin_; }
  SensorTableWidget* sensorList() const { return sensorList_; }
  QLabel* statusField(int field) const;

 signals:
  // The event kinds of the window, by the program's ids.
  void menuChosen(int id);
  void controlEvent(int id, int subkind);
  void droppedOnList(int row);
  void portChanged();
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenus();
  void AddMenuItem(QMenu* menu, int id, const char* text, bool checkable);
  void BuildControls();
  void BuildListView(QWidget* content, int y, int width);
  void BuildStatusBar();
  void ConnectControlEvents();
  void CentreOnScreen();
  SettingsControls::WindowSize StoredWindowSize();
  void SetStoredWindowSize(const SettingsControls::WindowSize& stored);
  void SetIntervalValue(int32_t value);
  void BindCheck(Control<bool>& control, int id);

  std::array<QAction*, MenuItemCount> menuItems_{};
  QMenu* sensorPopup_ = nullptr;
  PortComboBox* portCombo_ = nullptr;
  QSpinBox* intervalSpin_ = nullptr;
  QCheckBox* thermoCheck_ = nullptr;
  QFrame* limitsBox_ = nullptr;
  LimitSpinBox* minSpin_ = nullptr;
  LimitSpinBox* maxSpin_ = nullptr;
  SensorTableWidget* sensorList_ = nullptr;
  ElidedLabel* statusText_ = nullptr;
  QLabel* serverText_ = nullptr;
  QPoint lastRightClick_;
  QSize openingSize_;
  QMargins listMargins_;  // of the list view in the content area
};
