/*
 * Shows the user's past sessions in a list and copies the diagnosis of a chosen one. The
 * constructor builds the widgets and loads the history before it returns; each session's row
 * carries its own JSON record. A double click or the button leads to _copy_item(), which takes the
 * record from the row and passes its diagnosis to copy_diagnosis(). Errors from loading end up in
 * the label, those from copying in a message box, so neither leaves the dialog.
 */
#include "tray/history_dialog.h"

#include "tray/clipboard.h"
#include "tray/diagnosis.h"
#include "tray/errors.h"
#include "tray/log.h"
#include "tray/wire.h"

#include <QMessageBox>
#include <QVBoxLayout>

namespace tray {

namespace {

// Counts code points, not UTF-16 units, so a cut never splits a surrogate pair: an emoji at the
// limit is kept whole or dropped whole.
QString first_code_points(const QString& text, int n) {
    const QList<uint> ucs4 = text.toUcs4();
    if (ucs4.size() <= n)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), n);
}

// A row needs text: a string as it stands, an array as its compact JSON; other kinds fail.
QString entry_text(const nlohmann::ordered_json& entry, const char* name, const QString& fallback) {
    // The fallback is for an absent member only; one that is present but null goes on to the throw
    // below.
    const auto it = entry.find(name);
    if (it == entry.end())
        return fallback;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    if (it->is_array())
        return QString::fromStdString(it->dump());
    throw Error(QStringLiteral("session member \"%1\" is %2, not text")
                    .arg(QLatin1String(name), QLatin1String(it->type_name())));
}

// More lenient than entry_text(): a value that is not a string appears as its JSON, so a limit of
// 5 reads "5".
QString value_text(const nlohmann::ordered_json& response, const char* name,
                   const QString& fallback) {
    const auto it = response.find(name);
    if (it == response.end())
        return fallback;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

} // namespace

HistoryDialog::HistoryDialog(QString token, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Korvel — Session History"));
    setMinimumSize(500, 400);
    // Replaces the window's flags as a whole. Qt hides a visible window when its flags change, so
    // this belongs before the dialog is shown.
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

    // Comes last, as loading writes to _label and _list, which must exist by then.
    _load_history();
}

void HistoryDialog::_load_history() {
    try {
        const nlohmann::ordered_json response = fetch_history(_token);
        const auto sessions = response.find("sessions");
        // An absent or null list counts as an empty history; another kind that is not an array is
        // an error.
        if (sessions == response.end() || sessions->is_null())
            _sessions = nlohmann::ordered_json::array();
        else if (sessions->is_array())
            _sessions = *sessions;
        else
            throw Error(QStringLiteral("sessions is %1, not a list")
                            .arg(QLatin1String(sessions->type_name())));
        const QString tier = value_text(response, "tier", QStringLiteral("free"));
        const QString limit = value_text(response, "limit", QStringLiteral("1"));
        _label->setText(QStringLiteral("Session History (") + tier +
                        QStringLiteral(" tier — last ") + limit + QStringLiteral(" sessions)"));
        _list->clear();
        if (_sessions.empty()) {
            // This row gets no UserRole data, and by that _copy_item() knows there is nothing to
            // copy.
            _list->addItem(QStringLiteral("No sessions recorded yet."));
            return;
        }
        // A bad entry ends the loop through the catch below: rows already added stay, and the
        // label shows the error.
        for (const auto& entry : _sessions) {
            if (!entry.is_object())
                throw Error(QStringLiteral("a session is %1, not an object")
                                .arg(QLatin1String(entry.type_name())));
            const QString summary = entry_text(entry, "summary", QStringLiteral("No summary"));
            const QString created = entry_text(entry, "created_at", QString());
            // With an ISO 8601 timestamp, 16 code points reach through the minutes and leave out
            // the seconds.
            auto* item =
                new QListWidgetItem(first_code_points(created, 16) + QStringLiteral("  —  ") +
                                    first_code_points(summary, 80));
            // The whole record goes into the row, so copying needs neither an index into _sessions
            // nor another fetch.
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
    // There is no current item until a row is chosen, and the button then does nothing.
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
        DiagnosisResponse diagnosis = DiagnosisResponse::object();
        // A record without a diagnosis still goes on, as an empty object, to be formatted and
        // copied.
        if (const auto it = entry.find("diagnosis"); it != entry.end()) {
            if (!it->is_object())
                throw Error(QStringLiteral("the session's diagnosis is %1, not a record")
                                .arg(QLatin1String(it->type_name())));
            diagnosis = *it;
        }
        // False means the text went to the fallback file; if that fails too, copy_diagnosis()
        // throws and the warning below appears.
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

} // namespace tray
