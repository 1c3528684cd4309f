#pragma once
// The window's icon in the notification area, while the user lets the window close to it: a
// disc in the colour of the list's worst state, the state's words in its tool tip. A click
// opens the window; its menu opens the window or ends the program.
#include <QIcon>
#include <QObject>

#include "monitor/sensor_words.h"

class QDBusConnection;
class QMenu;
class QSystemTrayIcon;

// Milliseconds the desktop's tray host on the session bus has to answer before the program
// does without an icon for the run.
inline constexpr int TrayHostDeadlineMs = 2000;

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  // The icon of a state: a disc of its colour (grey when there is nothing to judge).
  static QIcon IconOf(ListState state);

  // Qt's own look for a tray waits on the session bus's tray host without a bound: the host
  // is asked here without waiting, and the icon is made once it has answered within the
  // deadline, or has been found missing (a tray of the X11 kind needs no bus). Without a
  // session bus (null) the icon is made at once.
  void Attach(const QDBusConnection* sessionBus, int deadlineMs = TrayHostDeadlineMs);
  // The icon has been made.
  bool attached() const { return icon_ != nullptr; }
  // The desktop had a notification area when the icon was made; without one the window
  // cannot close to it.
  bool available() const { return available_; }

  // On the desktop or not, from when the icon is made; the state is kept either way.
  void SetShown(bool shown);
  bool shown() const;
  void ShowState(ListState state);
  ListState state() const { return state_; }
  QMenu* menu() const { return menu_; }

 signals:
  void attachedNow();
  void openRequested();
  void quitRequested();

 private:
  void MakeIcon();

  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  ListState state_ = ListState::Empty;
  bool wanted_ = false;  // shown, as asked for
  bool available_ = false;
  bool asked_ = false;
};
