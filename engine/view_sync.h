#pragma once
// Keeps the sensor list view, the status page and status bar field 0 in line with the
// GUI thread's SensorList and the worker's pending snapshot.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/thread_owner.h"
#include "monitor/alerts.h"
#include "monitor/history.h"
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "monitor/snapshot_listener.h"
#include "web/web.h"

inline constexpr int ViewMerge = 0;   // take the pending snapshot and merge it
inline constexpr int ViewRedraw = 1;  // redraw from SensorList only
// While the bus cannot be opened a failed pass follows the last a step apart and moves only
// its counter: the monitoring documents then follow it this often, or at once when an alert
// state moved with it.
inline constexpr uint32_t FailedPassDocumentsMs = 1000;

class Clock;

// One bus's line under status field 0 where there are several: the bus by the number its
// sensors show (from 1), its last notice's kind and the line in words.
struct BusLine {
  uint32_t bus = 1;
  BusNoticeKind kind = BusNoticeKind::None;
  std::string text;  // "Шина 2 «Подвал»: Найдено 3 '1-Wire' устройства."
  bool operator==(const BusLine&) const = default;
};

// The sensor list view and status bar field 0, as the synchronisation sees them.
class SensorView {
 public:
  virtual ~SensorView() = default;
  virtual int RowCount() = 0;
  // Removes all rows, then adds count rows with empty cells.
  virtual void ResetRows(int count) = 0;
  virtual std::string CellText(int row, int column) = 0;
  virtual void SetCellText(int row, int column, const std::string& text) = 0;
  // ColorDefault for a cell with the view's default background.
  virtual int32_t CellColor(int row, int column) = 0;
  // ColorDefault restores the view's default background.
  virtual void SetCellColor(int row, int column, int32_t color) = 0;
  // A cell's tip is its text; this replaces it until the next text.
  virtual void SetCellToolTip(int row, int column, const std::string& text) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  // With several buses field 0 sums them up, and these are its lines, one a bus, in the
  // engine's order (the window's tool tip of the field, the service's journal).
  virtual void SetBusLines(const std::vector<BusLine>& /*lines*/) {}
};

// The status cell's tip: the status, then the sensor's read errors since start, if any.
std::string StatusToolTip(const SensorRecord& record);
// The serial cell's tip: the serial number, the other buses that list the same code, whether
// the chip is taken for genuine or a clone, and a warning about its supply.
std::string SerialToolTip(const SensorRecord& record);
// The temperature cell's tip: the reading, as the sensor measured it where it is calibrated,
// and why own limits judge nothing while thermo control is off.
std::string TemperatureToolTip(const SensorRecord& record, bool thermoOn);

// Rows are rebuilt only when their number differs; texts and colours are compared before
// they are set, so a redraw that changes nothing writes nothing. Every cell shows its own
// record's colour, whatever row the record stood at before. With settings, a reading of a
// sensor with limits of its own tells in its tip when they wait for "Термо контроль".
void RedrawSensorView(const SensorList& sensors, SensorView& view,
                      const Settings* settings = nullptr);

class SensorViewSync {
 public:
  // Without a bus yet (AddBus), or with one, the first.
  SensorViewSync(SensorList& sensors, SensorView& view) : sensors_(sensors), view_(view) {}
  SensorViewSync(SharedSnapshot& shared, SensorList& sensors, SensorView& view)
      : sensors_(sensors), view_(view) {
    AddBus(shared);
  }

  // The hand-over area of the next bus, whose sensors carry its number; the merge takes
  // every bus's in the order added, and the listeners and documents see the figures of all
  // of them added up.
  void AddBus(SharedSnapshot& shared, uint8_t number) { buses_.push_back({&shared, {}, number}); }
  void AddBus(SharedSnapshot& shared) { AddBus(shared, static_cast<uint8_t>(buses_.size())); }
  // A bus that goes: its sensors are no longer found, their names and order stay.
  void RemoveBus(const SharedSnapshot& shared);
  // The name a bus's line gives it beside its number ("" for none), by its number.
  void UseBusTitles(std::function<std::string(uint8_t)> title) { busTitle_ = std::move(title); }
  // A search message of the bus with that number: field 0 with one bus, its line with more.
  void ShowSearchNotice(uint8_t bus, const BusNotice& notice);

  // Listeners are told in the order they were added; each must outlive this object.
  void AddListener(SnapshotListener& listener) { listeners_.push_back(&listener); }
  // Told also after a redraw from SensorList alone (a rename, a deletion), for a listener
  // that passes names on at once.
  void AddRedrawListener(SnapshotListener& listener) { redrawListeners_.push_back(&listener); }
  // Adds the figures of concerns beyond the bus to the monitoring documents.
  void UseFigures(std::function<void(BusFigures&)> add) { addFigures_ = std::move(add); }
  // The alert episodes the monitoring documents show, as the listeners left them.
  void UseAlerts(const SensorAlerts& alerts) { alerts_ = &alerts; }
  // The settings whose limits the monitoring documents show.
  void UseLimits(const Settings& settings) { settings_ = &settings; }
  // The documents give each sensor's last true reading's time from the history.
  void UseHistory(const SensorHistory& history) { history_ = &history; }
  // The clock that paces the documents of failed passes (FailedPassDocumentsMs); without one
  // every change of the figures rebuilds them.
  void UseClock(Clock& clock) { clock_ = &clock; }

  // The handler of EventSnapshotReady.
  void OnSnapshotReady() { UpdateSensorView(ViewMerge); }
  void UpdateSensorView(int mode);

 private:
  struct BusSide {
    SharedSnapshot* shared;
    BusStats stats;      // the last figures fetched from it
    uint8_t number;      // the engine's, which its sensors carry
    BusNotice notice{};  // the last its worker gave
  };

  bool DocumentsDue(bool rowsChanged, const BusStats& before);
  void BuildDocuments();
  // Fetches every bus's pending snapshot and merges those with records; the marks of all.
  // The notices come with the place of their bus.
  uint8_t MergeBuses(std::vector<std::pair<uint8_t, BusNotice>>& notices);
  // Field 0 from the last notice, or with several buses their sum and lines; a pass's
  // summary counts its bus's red rows as faulty.
  void ShowStatus(bool always);
  void ShowBuses(bool always);

  ThreadOwner loop_;  // the merge's thread: the loop's
  std::vector<BusSide> buses_;
  std::vector<BusCodes> codes_;  // by bus number: the codes of its last records
  std::vector<size_t> retip_;    // rows whose serial tip changed with their other buses
  SensorList& sensors_;
  SensorView& view_;
  std::vector<SnapshotListener*> listeners_;
  std::vector<SnapshotListener*> redrawListeners_;
  std::function<void(BusFigures&)> addFigures_;
  const SensorAlerts* alerts_ = nullptr;
  const Settings* settings_ = nullptr;
  const SensorHistory* history_ = nullptr;
  BusStats stats_;  // the last figures of all buses added up, for the documents of a redraw
  Clock* clock_ = nullptr;
  std::optional<uint32_t> documentsBuiltMs_;   // when the documents were last built
  std::vector<SensorAlert> documentedAlerts_;  // the alert states they show
  // A nested call, from an event handled while the view is updated, returns at once.
  bool viewUpdateBusy_ = false;
  BusNotice notice_;         // the last a worker gave
  uint8_t noticeBus_ = 0;    // the place of that worker's bus
  std::string statusShown_;  // in field 0 from it
  std::vector<BusLine> linesShown_;
  std::function<std::string(uint8_t)> busTitle_;
};
