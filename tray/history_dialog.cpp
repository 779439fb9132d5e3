#include "tray/history_dialog.h"

namespace tray {
HistoryDialog::HistoryDialog(QString token, QWidget* parent) : QDialog(parent), _token(token) {}
void HistoryDialog::_on_item_clicked(QListWidgetItem*) {}
void HistoryDialog::_copy_selected() {}
void HistoryDialog::_load_history() {}
void HistoryDialog::_copy_item(QListWidgetItem*) {}
} // namespace tray
