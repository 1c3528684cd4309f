#pragma once
// "Уведомления…": the alert channels with their last result, and "Проверить", which queues a
// test message on the chosen channel. It only shows and asks; the sending runs on the
// channels' threads.
#include <QDialog>

class AlertChannels;
class QPushButton;
class QTableWidget;
class QTimer;

class ChannelsDialog : public QDialog {
  Q_OBJECT
 public:
  // channels: null when the settings name none. It must outlive the dialog.
  ChannelsDialog(AlertChannels* channels, QWidget* parent);

  // Shows the channels' states as they are now; also every half second while open.
  void Refresh();
  QTableWidget* table() const { return table_; }
  QPushButton* testButton() const { return test_; }

 private:
  void SendTest();

  AlertChannels* channels_;
  QTableWidget* table_ = nullptr;
  QPushButton* test_ = nullptr;
  QTimer* refresh_ = nullptr;
};
