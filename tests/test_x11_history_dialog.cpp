// The session history dialog against the loopback service, with the real X11 clipboard.
#include "testutil.h"

#include "fixtures/service_fixture.h"
#include "tray/log.h"
#include "tray/ui/clipboard.h"
#include "tray/ui/history_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

using namespace korvel;
using nlohmann::json;

namespace {

// Copied out while the box is still open, so a test can look at it after the box has closed.
struct Box {
    QString title;
    QString text;
};

// Closes the next message box the dialog opens, remembering what it said.
class BoxWatcher : public QObject {
public:
    // In the order the boxes appeared, so its size is also the number of boxes closed so far.
    QList<Box> seen;
    // A message box blocks its caller in a nested event loop, and that loop still delivers timer
    // events, so polling can close the box from inside. Create the watcher before the step that
    // may open a box, or that step never returns. It keeps polling after the first box and closes
    // later ones too.
    BoxWatcher() {
        connect(&_poll, &QTimer::timeout, this, [this] {
            // With no modal widget, or one that is not a message box, the cast gives null and this
            // tick does nothing.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen << Box{box->windowTitle(), box->text()};
                // Ends the box's event loop with the result of an OK click, which lets the blocked
                // call in the test return.
                box->done(QMessageBox::Ok);
            }
        });
        _poll.start(20);
    }

private:
    QTimer _poll;
};

// Reads the first list widget found among the dialog's children, in display order. The dialog must
// have one, as the pointer is used unchecked.
QStringList rows(HistoryDialog& dialog) {
    QStringList out;
    auto* list = dialog.findChild<QListWidget*>();
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Takes the first label that findChild meets, so a label added to the dialog ahead of the heading
// would be read in its place.
QString label(HistoryDialog& dialog) {
    return dialog.findChild<QLabel*>()->text();
}

} // namespace

// The dialog loads its history while it is being constructed: the tests read label and rows
// straight afterwards, with no event loop in between. The service's answer therefore has to be set
// before each HistoryDialog is created.
class HistoryDialogTest : public QObject {
    Q_OBJECT
    testutil::ServiceFixture service;

    // The argument tells the service how to answer: "json" holds a value to send, "body" raw text,
    // and "status" an HTTP code.
    void answer_history(const json& behaviour) {
        QVERIFY(service.set_control({{"/sessions/history", behaviour}}));
    }

private slots:
    void initTestCase() {
        QVERIFY2(service.start(testutil::home() + QStringLiteral("/service")),
                 qPrintable(service.error()));
        // The dialog runs in this process, so the variable is set here, after the service has
        // started and its address can be asked for.
        qputenv("KORVEL_API_URL", service.base_url().toUtf8());
    }

    // Runs before each test and each data row, so that a test can count its own requests from
    // zero.
    void init() { service.clear_records(); }

    void empty_history_has_defaults_and_a_placeholder_row() {
        // An object without tier, limit or sessions: the label falls back to "free" and 1, and the
        // list to its placeholder.
        answer_history({{"json", json::object()}});
        HistoryDialog dialog(QStringLiteral("tok-1"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Korvel — Session History"));
        QCOMPARE(dialog.minimumSize(), QSize(500, 400));
        QVERIFY(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(label(dialog), QStringLiteral("Session History (free tier — last 1 sessions)"));
        QCOMPARE(rows(dialog), QStringList{QStringLiteral("No sessions recorded yet.")});
        const auto records = service.records();
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records[0]["method"], "GET");
        QCOMPARE(records[0]["path"], "/sessions/history");
        QCOMPARE(testutil::ServiceFixture::header(records[0], "Authorization"), "Bearer tok-1");

        // The placeholder carries nothing to copy: no message either way.
        BoxWatcher boxes;
        auto* list = dialog.findChild<QListWidget*>();
        // Emitting the signal directly stands in for a mouse double click, so the dialog need not
        // be shown.
        emit list->itemDoubleClicked(list->item(0));
        list->setCurrentRow(0);
        dialog.findChild<QPushButton*>()->click();
        // Row -1 leaves the list with no current item, the other case the copy button has to cope
        // with.
        list->setCurrentRow(-1);
        dialog.findChild<QPushButton*>()->click();
        // A box is modal: had one opened, the calls above would have returned only after the
        // watcher closed it.
        QVERIFY(boxes.seen.isEmpty());
    }

    // Times are cut to 16 characters, so "2025-01-01T12:00:00Z" loses ":00Z" while "2025" stays
    // whole. The summary of 100 letters is cut to 80. A missing time leaves an empty space before
    // the dash, and a summary that is not text appears as compact JSON.
    void rows_show_time_and_summary() {
        const std::string long_summary(100, 's');
        answer_history(
            {{"json",
              {{"tier", "pro"},
               {"limit", 10},
               {"sessions", json::array({{{"created_at", "2025-01-01T12:00:00Z"}},
                                         {{"summary", long_summary}, {"created_at", "2025"}},
                                         json::object(),
                                         {{"summary", json::array({"a", 1})}}})}}}});
        HistoryDialog dialog(QStringLiteral("tok"));
        QCOMPARE(label(dialog), QStringLiteral("Session History (pro tier — last 10 sessions)"));
        QCOMPARE(rows(dialog), QStringList({QStringLiteral("2025-01-01T12:00  —  No summary"),
                                            QStringLiteral("2025  —  ") + QString(80, 's'),
                                            QStringLiteral("  —  No summary"),
                                            QStringLiteral("  —  [\"a\",1]")}));
    }

    // A failed load leaves the list with 0 rows, without the placeholder that an empty history
    // gets.
    void load_failures_show_in_the_label_data() {
        QTest::addColumn<QByteArray>("behaviour");
        QTest::addColumn<QString>("label_start");
        QTest::addColumn<int>("rows");
        QTest::newRow("refused token")
            << QByteArray(R"({"status":401})") << "Failed to load: HTTP 401 Unauthorized" << 0;
        // For the two unreadable answers only the start of the label is fixed here; the test
        // separately requires that some reason follows it.
        QTest::newRow("not json") << QByteArray(R"({"body":"<html>"})") << "Failed to load: " << 0;
        QTest::newRow("not an object") << QByteArray(R"({"json":[1]})") << "Failed to load: " << 0;
    }
    void load_failures_show_in_the_label() {
        QFETCH(QByteArray, behaviour);
        QFETCH(QString, label_start);
        QFETCH(int, rows);
        answer_history(json::parse(behaviour.toStdString()));
        // Has to come before the dialog, which logs the message while loading. QtTest also fails
        // the test if the announced message never arrives.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^Failed to load history: .+")));
        HistoryDialog dialog(QStringLiteral("tok"));
        QVERIFY2(label(dialog).startsWith(label_start), qPrintable(label(dialog)));
        QVERIFY(label(dialog).size() > QStringLiteral("Failed to load: ").size());
        QCOMPARE(dialog.findChild<QListWidget*>()->count(), rows);
    }

    void odd_answers_show_what_can_be_shown_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("members of the wrong type, entries on their own")
            << QByteArray(R"({"tier":3,"limit":2.5,"sessions":[{"summary":"a"},5,)"
                          R"({"summary":null,"created_at":1.50},{"summary":{"k":"\u00e9"}}]})")
            << "Session History (free tier — last 1 sessions)"
            << QStringList{"  —  a", "  —  No summary", "1.50  —  No summary",
                           R"(  —  {"k":"\u00e9"})"};
        QTest::newRow("sessions not a list") << QByteArray(R"({"sessions":"none","limit":3})")
                                             << "Session History (free tier — last 3 sessions)"
                                             << QStringList{"No sessions recorded yet."};
        // One entry here and 1002 from the loop make 1003, so 1000 are shown and 3 left out.
        QByteArray many = "{\"sessions\":[{}";
        for (int i = 1; i < 1003; ++i)
            many += ",{}";
        many += "]}";
        QStringList first_rows;
        for (int i = 0; i < 1000; ++i)
            first_rows << QStringLiteral("  —  No summary");
        QTest::newRow("only the first 1000 rows")
            << many
            << "Session History (free tier — last 1 sessions) — first 1000 shown, 3 left out"
            << first_rows;
    }
    void odd_answers_show_what_can_be_shown() {
        QFETCH(QByteArray, body);
        QFETCH(QString, label);
        QFETCH(QStringList, rows);
        // Sent as raw text, since a trip through a json value would turn 1.50 into 1.5 before the
        // dialog saw it.
        answer_history({{"body", body.toStdString()}});
        HistoryDialog dialog(QStringLiteral("tok"));
        // The :: reaches the helper functions, which the fetched variables of the same names hide.
        QCOMPARE(::label(dialog), label);
        QCOMPARE(::rows(dialog), rows);
    }

    void copying_a_row_data() {
        QTest::addColumn<bool>("clipboard_works");
        QTest::addColumn<QString>("title");
        QTest::newRow("clipboard") << true << "Copied";
        QTest::newRow("no clipboard") << false << "Saved to file";
    }
    void copying_a_row() {
        QFETCH(bool, clipboard_works);
        QFETCH(QString, title);
        // Used both in the service's answer and for the expected Markdown, so the two cannot drift
        // apart.
        const json diagnosis = {{"summary", "Old one"}, {"confidence", "LOW"}};
        answer_history(
            {{"json",
              {{"sessions", json::array({{{"summary", "Old one"}, {"diagnosis", diagnosis}},
                                         {{"summary", "no record"}}})}}}});
        HistoryDialog dialog(QStringLiteral("tok"));
        // A writer that reports failure makes the dialog take its file fallback, whatever the
        // state of the real clipboard.
        if (!clipboard_works)
            set_clipboard_writer([](const QString&) { return false; });
        BoxWatcher boxes;
        auto* list = dialog.findChild<QListWidget*>();
        list->setCurrentRow(0);
        dialog.findChild<QPushButton*>()->click();
        // Puts the normal writer back before any check can leave the test early, as later tests
        // would otherwise inherit the failing one. The second copy below also expects a working
        // clipboard in both data rows.
        set_clipboard_writer(nullptr);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, title);
        const QString markdown = format_diagnosis_markdown(diagnosis);
        if (clipboard_works) {
            QCOMPARE(boxes.seen[0].text, QStringLiteral("Diagnosis copied to clipboard."));
            QCOMPARE(QGuiApplication::clipboard()->text(), markdown);
        } else {
            // Never claims the clipboard: names the file that holds it.
            QVERIFY(boxes.seen[0].text.contains(FALLBACK_PATH()));
            QFile saved(FALLBACK_PATH());
            QVERIFY(saved.open(QIODevice::ReadOnly | QIODevice::Text));
            QCOMPARE(QString::fromUtf8(saved.readAll()), markdown);
        }

        // A row without a record copies the empty template.
        emit list->itemDoubleClicked(list->item(1));
        // The first box is still in the list, so the new one is at index 1.
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[1].title, QStringLiteral("Copied"));
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 format_diagnosis_markdown(DiagnosisResponse::object()));
    }

    void a_diagnosis_that_is_not_a_record_fails_to_copy() {
        // The diagnosis is a string where an object is expected. The copy must end in an error
        // box, whose text is checked only up to the reason.
        answer_history({{"json", {{"sessions", json::array({{{"diagnosis", "text"}}})}}}});
        HistoryDialog dialog(QStringLiteral("tok"));
        BoxWatcher boxes;
        auto* list = dialog.findChild<QListWidget*>();
        emit list->itemDoubleClicked(list->item(0));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Error"));
        QVERIFY(boxes.seen[0].text.startsWith(QStringLiteral("Copy failed: ")));
    }
};

// The .moc include must stay below the class: the class is declared in this source file, and its
// generated meta-object code needs the full definition.
KORVEL_TEST_MAIN(HistoryDialogTest)
#include "test_x11_history_dialog.moc"
