#include "ui/channels_dialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <numeric>

#include "channels/channels.h"

namespace {

constexpr int RefreshMs = 500;
constexpr int StateColumn = 3;
constexpr const char* Columns[] = {"Канал", "Вид", "Адрес", "Состояние", "Отправлено", "Потеряно"};

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

ChannelsDialog::ChannelsDialog(AlertChannels* channels, QWidget* parent)
    : QDialog(parent), channels_(channels) {
  setWindowTitle(QString::fromUtf8("Уведомления"));
  auto* layout = new QVBoxLayout(this);
  if (channels_ == nullptr) {
    layout->addWidget(new QLabel(QString::fromUtf8(
        "Каналы уведомлений не заданы: их задаёт группа [Alerts] файла настроек.")));
  }
  table_ = new QTableWidget(0, static_cast<int>(std::size(Columns)), this);
  QStringList headers;
  for (const char* column : Columns) headers << QString::fromUtf8(column);
  table_->setHorizontalHeaderLabels(headers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  // The state holds the reason of a failure: it takes the room the others leave.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(StateColumn, QHeaderView::Stretch);
  table_->verticalHeader()->hide();
  layout->addWidget(table_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  test_ = buttons->addButton(QString::fromUtf8("Проверить"), QDialogButtonBox::ActionRole);
  test_->setEnabled(false);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(test_, &QPushButton::clicked, this, &ChannelsDialog::SendTest);
  connect(table_, &QTableWidget::itemSelectionChanged, this,
          [this] { test_->setEnabled(channels_ != nullptr && table_->currentRow() >= 0); });
  refresh_ = new QTimer(this);
  connect(refresh_, &QTimer::timeout, this, &ChannelsDialog::Refresh);
  refresh_->start(RefreshMs);
  resize(900, 240);
  Refresh();
}

void ChannelsDialog::Refresh() {
  if (channels_ == nullptr) return;
  const std::vector<ChannelStatus> statuses = channels_->Statuses();
  table_->setRowCount(static_cast<int>(statuses.size()));
  for (size_t i = 0; i < statuses.size(); ++i) {
    const ChannelStatus& s = statuses[i];
    const std::string state = s.state == ChannelState::Sent || s.result.empty()
                                  ? (s.result.empty() ? ChannelStateText(s.state) : s.result)
                                  : std::string(ChannelStateText(s.state)) + " — " + s.result;
    const uint64_t sent = std::accumulate(s.sent.begin(), s.sent.end(), uint64_t{0});
    const QString cells[] = {Text(s.name), Text(ChannelKindName(s.kind)), Text(s.address),
                             Text(state),  QString::number(sent),         QString::number(s.lost)};
    for (int column = 0; column < static_cast<int>(std::size(cells)); ++column) {
      QTableWidgetItem* item = table_->item(static_cast<int>(i), column);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        table_->setItem(static_cast<int>(i), column, item);
      }
      if (item->text() == cells[column]) continue;
      item->setText(cells[column]);
      item->setToolTip(cells[column]);  // a long reason, whole
    }
  }
}

void ChannelsDialog::SendTest() {
  const int row = table_->currentRow();
  if (channels_ == nullptr || row < 0) return;
  channels_->SendTest(static_cast<size_t>(row));
  Refresh();
}
