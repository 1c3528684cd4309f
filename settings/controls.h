#pragma once
// The persisted controls: the values of the window's row of controls and the check marks of
// its menu, as the settings file stores them. There is one kind of them for everything: the
// engine holds one set, both programs and the web's writes go through it, and tests use it
// as it is.
//
// Without a face each control holds its plain value. A face with widgets binds a control to
// its widget, which then holds the value: reading the control reads the widget and setting
// it sets the widget without raising the widget's events. A binding must not outlive what
// it captures (the window binds to the controls of the engine it shows, which goes first).
//
// Adding a control:
//   1. a member below with its starting value,
//   2. its read in LoadValues (or a load of its own) and its key in SettingsFileText, both in
//      settings/settings.cpp,
//   3. when the window shows it, one Bind in MainWindow::BindControls.
// Everything else (the service, the web's writes, reloads, tests) then has it.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "settings/bus_settings.h"

template <typename T>
class Control {
 public:
  Control() = default;
  explicit Control(T start) : value_(std::move(start)) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  T Get() const { return read_ ? read_() : value_; }
  void Set(const T& value) {
    if (write_) {
      write_(value);
    } else {
      value_ = value;
    }
  }
  // From now on the value is the face's: read and write give it and take it.
  void Bind(std::function<T()> read, std::function<void(const T&)> write) {
    read_ = std::move(read);
    write_ = std::move(write);
  }

  // Plain reads and writes, for code that treats a control as the value it holds.
  operator T() const { return Get(); }  // NOLINT(google-explicit-constructor)
  Control& operator=(const T& value) {
    Set(value);
    return *this;
  }
  friend bool operator==(const Control& control, const T& value) { return control.Get() == value; }

 private:
  T value_{};
  std::function<T()> read_;
  std::function<void(const T&)> write_;
};

struct SettingsControls {
  // The size the user gave the window; all 0 while it has the size it opens at.
  struct WindowSize {
    int32_t width = 0;
    int32_t height = 0;
    bool maximised = false;
    bool operator==(const WindowSize&) const = default;
  };

  Control<std::string> port;  // "" selects no entry
  Control<int32_t> interval{1};
  Control<bool> thermo;
  Control<int32_t> min{0};
  Control<int32_t> max{10};
  Control<bool> log;
  Control<bool> lowCpu;
  Control<bool> invert;
  Control<bool> notify;        // desktop notifications of alerts
  Control<BusSettings> buses;  // the buses after the port's, in the file's order ([Buses])
  // A program without a window keeps what the file says, so that its saves keep it too.
  Control<WindowSize> windowSize;
  Control<bool> tray;  // closing the window leaves the program in the notification area
};
