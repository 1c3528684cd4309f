#pragma once
// The window's icon in the notification area, while the user lets the window close to it: a
// disc in the colour of the list's worst state, the state's words in its tool tip. A click
// opens the window; its menu opens the window or ends the program.
#include <QIcon>
#include <QObject>

#include "monitor/sensor_words.h"

class QMenu;
class QSystemTrayIcon;

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  // Whether the desktop has a notification area now; without one the window cannot close
  // to it.
  static bool Available();
  // The icon of a state: a disc of its colour (grey when there is nothing to judge).
  static QIcon IconOf(ListState state);

  // On the desktop or not; the state is kept either way.
  void SetShown(bool shown);
  bool shown() const;
  void ShowState(ListState state);
  ListState state() const { return state_; }
  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

 signals:
  void openRequested();
  void quitRequested();

 private:
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  ListState state_ = ListState::Empty;
};
