#pragma once

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <nlohmann/json.hpp>

namespace korvel {

class HistoryDialog : public QDialog {
    Q_OBJECT
public:
    explicit HistoryDialog(QString token, QWidget* parent = nullptr);

private slots:
    void _on_item_clicked(QListWidgetItem* item);
    void _copy_selected();

private:
    void _load_history();
    void _copy_item(QListWidgetItem* item);

    QString _token;
    nlohmann::ordered_json _sessions = nlohmann::ordered_json::array();
    QLabel* _label = nullptr;
    QListWidget* _list = nullptr;
    QPushButton* _copy_btn = nullptr;
};

} // namespace korvel
