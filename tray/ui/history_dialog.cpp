#include "tray/ui/history_dialog.h"

#include "core/errors.h"
#include "core/record.h"
#include "core/text.h"
#include "tray/log.h"
#include "tray/service/wire.h"
#include "tray/ui/clipboard.h"

#include <QMessageBox>
#include <QVBoxLayout>

namespace korvel {

HistoryDialog::HistoryDialog(QString token, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Korvel — Session History"));
    setMinimumSize(500, 400);
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    _token = std::move(token);
    _sessions = nlohmann::ordered_json::array();

    auto* layout = new QVBoxLayout(this);
    _label = new QLabel(QStringLiteral("Loading history..."), this);
    _list = new QListWidget(this);
    _copy_btn = new QPushButton(QStringLiteral("Copy Selected to Clipboard"), this);
    layout->addWidget(_label);
    layout->addWidget(_list);
    layout->addWidget(_copy_btn);
    connect(_list, &QListWidget::itemDoubleClicked, this, &HistoryDialog::_on_item_clicked);
    connect(_copy_btn, &QPushButton::clicked, this, &HistoryDialog::_copy_selected);

    _load_history();
}

void HistoryDialog::_load_history() {
    try {
        std::size_t total = 0; // entries in the answer; only the first ones were kept
        nlohmann::ordered_json response = fetch_history(_token, &total);
        QString label = QStringLiteral("Session History (") + history_tier(response) +
                        QStringLiteral(" tier — last ") + QString::number(history_limit(response)) +
                        QStringLiteral(" sessions)");
        _sessions = history_sessions(std::move(response));
        // Only the first rows: millions of tiny entries would freeze the tray for minutes.
        if (_sessions.size() < total)
            label += QStringLiteral(" — first %1 shown, %2 left out")
                         .arg(_sessions.size())
                         .arg(total - _sessions.size());
        _label->setText(label);
        _list->clear();
        if (_sessions.empty()) {
            _list->addItem(QStringLiteral("No sessions recorded yet."));
            return;
        }
        for (const auto& entry : _sessions) {
            const HistoryEntry row = history_entry(entry);
            auto* item =
                new QListWidgetItem(first_code_points(row.created_at, 16) +
                                    QStringLiteral("  —  ") + first_code_points(row.summary, 80));
            item->setData(Qt::UserRole, QVariant::fromValue(DiagnosisResponse(entry)));
            _list->addItem(item);
        }
    } catch (const std::exception& e) {
        const QString text = error_text(e);
        qCCritical(lcHistory, "Failed to load history: %s", qUtf8Printable(text));
        _label->setText(QStringLiteral("Failed to load: ") + text);
    }
}

void HistoryDialog::_on_item_clicked(QListWidgetItem* item) {
    _copy_item(item);
}

void HistoryDialog::_copy_selected() {
    if (QListWidgetItem* item = _list->currentItem())
        _copy_item(item);
}

void HistoryDialog::_copy_item(QListWidgetItem* item) {
    const QVariant data = item->data(Qt::UserRole);
    if (!data.isValid())
        return;
    const DiagnosisResponse entry = data.value<DiagnosisResponse>();
    if (!entry.is_object() || entry.empty())
        return;
    try {
        const DiagnosisResponse diagnosis = history_entry_diagnosis(entry);
        if (copy_diagnosis(diagnosis)) {
            QMessageBox::information(this, QStringLiteral("Copied"),
                                     QStringLiteral("Diagnosis copied to clipboard."));
        } else {
            // Never claim the clipboard holds it: say where it went instead.
            QMessageBox::information(
                this, QStringLiteral("Saved to file"),
                QStringLiteral("The clipboard is unavailable. The diagnosis was saved to ") +
                    FALLBACK_PATH() + QStringLiteral("."));
        }
    } catch (const std::exception& e) {
        QMessageBox::warning(this, QStringLiteral("Error"),
                             QStringLiteral("Copy failed: ") + error_text(e));
    }
}

} // namespace korvel
