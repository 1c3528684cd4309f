#pragma once
// The program's own ids of the main window's menu items, controls and events, and the
// Russian texts of its menus and controls.

// Menu items (menu bar and popup).
inline constexpr int MenuLog = 0;
inline constexpr int MenuExit = 1;
inline constexpr int MenuLowCpu = 2;
inline constexpr int MenuInvert = 3;
inline constexpr int MenuAbout = 4;
inline constexpr int MenuRename = 5;
inline constexpr int MenuDeleteMissing = 6;
inline constexpr int MenuNotify = 7;
inline constexpr int MenuChart = 8;         // popup: the chart of the selected sensor
inline constexpr int MenuChartAll = 9;      // menu "Вид": the chart of every sensor
inline constexpr int MenuProperties = 10;   // popup: the selected sensor's own settings
inline constexpr int MenuChannels = 11;     // menu "Режим": the alert channels
inline constexpr int MenuSearch = 12;       // menu "Режим": search the bus now
inline constexpr int MenuSettings = 13;     // menu "Режим": the program's settings
inline constexpr int MenuBuses = 14;        // menu "Режим": the buses after the port's
inline constexpr int MenuReplace = 15;      // popup: a new sensor in place of a missing one
inline constexpr int MenuExportNames = 16;  // menu "Файл": names, limits, calibrations out
inline constexpr int MenuImportNames = 17;  // ... and in
inline constexpr int MenuTray = 18;         // menu "Вид": closing leaves it in the tray
inline constexpr int MenuFindSensor = 19;   // menu "Режим": the probe warmed in the hand
inline constexpr int MenuItemCount = 20;

// Controls.
inline constexpr int PortCombo = 0;
inline constexpr int IntervalSpin = 1;
inline constexpr int ThermoCheck = 2;
inline constexpr int LimitsBox = 3;
inline constexpr int MinSpin = 4;
inline constexpr int MaxSpin = 5;
inline constexpr int SensorListView = 6;

// Subkinds of a control event.
inline constexpr int SubkindChanged = 0;
inline constexpr int SubkindArrowUp = 1;
inline constexpr int SubkindArrowDown = 2;
inline constexpr int SubkindRightClick = 3;
inline constexpr int SubkindDragStart = 4;

// The private drag kind of a sensor row and the MIME type that carries it.
inline constexpr int SensorDragKind = 6;
inline constexpr const char* SensorDragMimeType = "application/x-gradovik-sensor-row";

// Ranges of the spin boxes.
inline constexpr int IntervalMinimum = 1;
inline constexpr int IntervalMaximum = 65530;
inline constexpr int LimitMinimum = -55;
inline constexpr int LimitMaximum = 125;

inline constexpr const char* WindowTitle = "DS18B20 Gradovik v" GRADOVIK_VERSION;
inline constexpr const char* FixedPortEntry = "/dev/tty.usbserial";
// Status bar field 0 while no port is chosen.
inline constexpr const char* NoPortHint =
    "Выберите в списке «Порт:» порт адаптера 1-Wire или впишите путь к нему и нажмите Enter";
