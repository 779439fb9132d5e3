// The real dalvo executable on display :0 and a private session bus whose fake desktop shows
// its tray icon, reads its menu, clicks entries and receives its notifications.
#include "desktop_session.h"
#include "testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <unistd.h>

using testutil::DesktopSession;
using testutil::Program;

namespace {

// "2026-12-15 22:19:03,123 dalvo.app INFO: message"
const QRegularExpression kLogLine(QStringLiteral(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (\S+) (DEBUG|INFO|WARNING|ERROR): (.*)$)"));

// The directory is created if missing but never emptied, so each test passes its own name to start
// without settings left by another. A test that wants two runs to share state calls this once and
// reuses the path.
QString fresh_home(const QString& name) {
    const QString path = testutil::home() + QLatin1Char('/') + name;
    QDir().mkpath(path);
    return path;
}

// One line per menu entry as a user sees it: "---" for a separator, then the label,
// " (disabled)", and "[x]"/"[ ]" for a check box.
QStringList menu_rows(const QJsonArray& items) {
    // Only the top-level entries are listed. A key missing from the JSON reads as false, so an
    // entry without "visible" is dropped and one without "enabled" is shown as disabled.
    QStringList rows;
    for (const QJsonValue& v : items) {
        const QJsonObject e = v.toObject();
        if (!e.value(QStringLiteral("visible")).toBool())
            continue;
        // Handled before the label and state are read, so a separator is always the bare "---"
        // whatever its other properties say.
        if (e.value(QStringLiteral("type")).toString() == QStringLiteral("separator")) {
            rows << QStringLiteral("---");
            continue;
        }
        QString row = e.value(QStringLiteral("label")).toString();
        if (!e.value(QStringLiteral("enabled")).toBool())
            row += QStringLiteral(" (disabled)");
        // Only state 1 counts as checked; 0, a missing state or any other number gives "[ ]". A
        // checked, enabled entry labelled "Enable mic" becomes "Enable mic [x]".
        if (e.value(QStringLiteral("toggle_type")).toString() == QStringLiteral("checkmark"))
            row += e.value(QStringLiteral("toggle_state")).toInt() == 1 ? QStringLiteral(" [x]")
                                                                        : QStringLiteral(" [ ]");
        rows << row;
    }
    return rows;
}

// The tests compare this whole list with menu_rows(), so a new, renamed or moved entry in the idle
// menu has to be changed here too. Only the check box depends on the argument.
QStringList expected_menu(bool mic) {
    return {QStringLiteral("Idle (disabled)"),
            QStringLiteral("---"),
            mic ? QStringLiteral("Enable mic [x]") : QStringLiteral("Enable mic [ ]"),
            QStringLiteral("---"),
            QStringLiteral("Session History"),
            QStringLiteral("---"),
            QStringLiteral("No recent session (disabled)"),
            QStringLiteral("---"),
            QStringLiteral("Quit")};
}

} // namespace

// All tests share one desktop session, while each starts its own program and makes it exit before
// returning. Because the session's event list keeps growing, a test takes a mark() before the
// action it cares about and looks only at events from there on.
class DalvoShellTest : public QObject {
    Q_OBJECT

    DesktopSession _session;
    // Position in the session's event list where the current test began; cleanup() prints from
    // here when the test fails.
    int _first_event = 0;

    // Starts dalvo in `home` and returns its tray item's properties as the desktop first
    // read them (empty when the icon never appeared).
    QJsonObject start_dalvo(Program& dalvo, const QString& home) {
        // Marked before the launch, so an icon registered by an earlier test's program cannot be
        // taken for this one, and a quick registration is not missed.
        const int from = _session.mark();
        dalvo.start(_session.program_environment(home));
        // The last callback ends the wait as soon as the process is gone, so a crash at start-up
        // fails quickly instead of using up the full 60 seconds. An empty event passes through
        // value() and toObject() as an empty object, which callers test with isEmpty().
        return _session
            .wait_for(
                QStringLiteral("props"), 60000, from,
                [](const QJsonObject& e) {
                    return e.value(QStringLiteral("reason")).toString() ==
                           QStringLiteral("registered");
                },
                [&dalvo] { return dalvo.process().state() == QProcess::NotRunning; })
            .value(QStringLiteral("props"))
            .toObject();
    }

    // Returns a bool rather than using QVERIFY inside, because a failed QVERIFY returns only from
    // the function it stands in; the caller's own QVERIFY is what stops the test.
    static bool quit_exits_with_status_0(DesktopSession& session, Program& dalvo) {
        if (!session.click(QStringLiteral("Quit")) || !dalvo.wait_for_exit())
            return false;
        // Both checks are needed: the exit code means something only when the process ended
        // normally.
        return dalvo.process().exitStatus() == QProcess::NormalExit &&
               dalvo.process().exitCode() == 0;
    }

private slots:
    // A failure here makes Qt Test skip all the test functions, so they can rely on a running
    // session.
    void initTestCase() { QVERIFY2(_session.start(), qPrintable(_session.error())); }
    void init() { _first_event = _session.mark(); }
    void cleanup() {
        if (QTest::currentTestFailed())
            _session.print_events(_first_event);
    }

    void starts_up_with_its_log_tray_icon_and_menu() {
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        const QJsonObject props = start_dalvo(dalvo, fresh_home(QStringLiteral("start")));
        QVERIFY2(!props.isEmpty(), "the tray icon never appeared on the desktop");

        QCOMPARE(props.value(QStringLiteral("ToolTip"))
                     .toObject()
                     .value(QStringLiteral("title"))
                     .toString(),
                 QStringLiteral("Korvel — Idle"));
        QCOMPARE(props.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
        QVERIFY(!props.value(QStringLiteral("IconPixmap")).toArray().isEmpty());
        QCOMPARE(props.value(QStringLiteral("Id")).toString(), QStringLiteral("Korvel"));

        // Set-up logs its last line before the icon is shown, so all three are out by now.
        QVERIFY(!dalvo.wait_for_line(QRegularExpression(QStringLiteral("_toggle_recording$")))
                     .isEmpty());
        QStringList records;
        // Every line printed so far has to match, so a stray message in another format fails the
        // test as well.
        for (const QString& line : dalvo.lines()) {
            const auto m = kLogLine.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(QStringLiteral("not in the log format: ") + line));
            // The timestamp is dropped, leaving for example "dalvo.app INFO: message", which can
            // be compared exactly.
            records << m.captured(1) + QLatin1Char(' ') + m.captured(2) + QStringLiteral(": ") +
                           m.captured(3);
        }
        const QStringList in_order = {
            QStringLiteral("dalvo INFO: Starting Korvel tray app..."),
            QStringLiteral("dalvo INFO: Creating TrayApp..."),
            QStringLiteral("dalvo.app INFO: Hotkey callback set to _toggle_recording")};
        // Other records may come between the expected ones. If they sit at 0, 2 and 5, the
        // searches begin at 0, 1 and 3. A missing record gives -1, which is never greater than the
        // last position, not even at the start.
        qsizetype at = -1;
        for (const QString& record : in_order) {
            const qsizetype found = records.indexOf(record, at + 1);
            QVERIFY2(found > at, qPrintable(record + QStringLiteral(" missing or out of order")));
            at = found;
        }

        QCOMPARE(menu_rows(_session.menu()), expected_menu(true));
        QVERIFY(quit_exits_with_status_0(_session, dalvo));
    }

    void mic_entry_persists_across_restarts() {
        // Both runs use this one directory, the only thing that carries the setting from the first
        // to the second.
        const QString home = fresh_home(QStringLiteral("mic"));
        {
            // The inner scope destroys the first program object before the second one is started.
            Program dalvo(QStringLiteral(KORVEL_DALVO));
            QVERIFY(!start_dalvo(dalvo, home).isEmpty());
            int from = _session.mark();
            QVERIFY(_session.click(QStringLiteral("Enable mic")));
            // Read the menu again on each change the program announces until it shows the
            // click (an unrelated change may come first).
            QStringList rows;
            // One budget of 20 seconds for the whole loop, not for each wait; unrelated changes
            // cannot extend it.
            QDeadlineTimer deadline(20000);
            // The rows start out empty, so the menu is read only after at least one announced
            // change. The loop ends on a match or when no further change arrives in time, and the
            // comparison below tells the two apart.
            while (
                rows != expected_menu(false) &&
                !_session
                     .wait_for(QStringLiteral("menu_changed"), int(deadline.remainingTime()), from)
                     .isEmpty()) {
                // Marked before the menu is read: a change announced during the read is then still
                // found by the next wait. In the other order it would be lost.
                from = _session.mark();
                rows = menu_rows(_session.menu());
            }
            QCOMPARE(rows, expected_menu(false));
            QVERIFY(quit_exits_with_status_0(_session, dalvo));
        }
        Program again(QStringLiteral(KORVEL_DALVO));
        QVERIFY(!start_dalvo(again, home).isEmpty());
        // Read once without waiting, so the stored setting must already be in the menu when the
        // icon appears.
        QCOMPARE(menu_rows(_session.menu()), expected_menu(false));
        QVERIFY(quit_exits_with_status_0(_session, again));
    }

    void session_history_without_sign_in_asks_for_it() {
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QVERIFY(!start_dalvo(dalvo, fresh_home(QStringLiteral("history"))).isEmpty());
        const int from = _session.mark();
        QVERIFY(_session.click(QStringLiteral("Session History")));
        // When run as root, the program also sends a root warning, which could arrive first; the
        // filter passes over it.
        const QJsonObject note = _session.wait_for(QStringLiteral("notification"), 20000, from,
                                                   testutil::not_the_root_warning);
        QVERIFY2(!note.isEmpty(), "no notification");
        QCOMPARE(note.value(QStringLiteral("summary")).toString(), QStringLiteral("Korvel"));
        QCOMPARE(note.value(QStringLiteral("body")).toString(),
                 QStringLiteral("Please sign in first."));
        QCOMPARE(note.value(QStringLiteral("expire_timeout")).toInt(), 5000);
        QCOMPARE(note.value(QStringLiteral("app_name")).toString(), QStringLiteral("Korvel"));
        // The warning icon: Qt names it and marks the notification of normal urgency.
        QCOMPARE(note.value(QStringLiteral("app_icon")).toString(),
                 QStringLiteral("dialog-warning"));
        // A missing hint would read as 0, so this also proves that the hint was sent.
        QCOMPARE(
            note.value(QStringLiteral("hints")).toObject().value(QStringLiteral("urgency")).toInt(),
            1);
        // No dialog opened in front of the menu: the program still answers and quits cleanly.
        QVERIFY(quit_exits_with_status_0(_session, dalvo));
    }

    // The program asks the system who it runs as: started as root (as these tests are on some
    // machines), the warning comes once in the log and once as a notification; as a user, never.
    void a_start_as_root_is_warned_of_once() {
        // Taken before the launch, unlike in the test above, because the warning sent during
        // start-up has to be counted.
        const int from = _session.mark();
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QVERIFY(!start_dalvo(dalvo, fresh_home(QStringLiteral("root"))).isEmpty());
        // Sent after anything the start sent.
        QVERIFY(_session.click(QStringLiteral("Session History")));
        // Waiting for this later notification is what makes a count of zero meaningful: a start-up
        // warning would already be in the event list.
        QVERIFY(!_session
                     .wait_for(QStringLiteral("notification"), 20000, from,
                               [](const QJsonObject& e) {
                                   return e.value(QStringLiteral("body")).toString() ==
                                          QStringLiteral("Please sign in first.");
                               })
                     .isEmpty());
        // The program is started by this test and runs as the same user, so the test's own
        // effective user id decides what to expect.
        const int expected = ::geteuid() == 0 ? 1 : 0;
        QCOMPARE(
            int(dalvo.lines().filter(QStringLiteral("WARNING: Korvel is running as root.")).size()),
            expected);
        int warnings = 0;
        // Adds 1 for each notification the filter rejects. Started as root, the events hold the
        // warning and the sign-in request, and only the first counts.
        for (qsizetype i = from; i < _session.events().size(); ++i)
            warnings += _session.events()[i].value(QStringLiteral("event")).toString() ==
                            QStringLiteral("notification") &&
                        !testutil::not_the_root_warning(_session.events()[i]);
        QCOMPARE(warnings, expected);
        QVERIFY(quit_exits_with_status_0(_session, dalvo));
    }

    // Launched directly instead of through start_dalvo(), which waits for a tray icon; here the
    // program is expected to exit by itself.
    void a_hotkey_that_cannot_be_registered_ends_the_program() {
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QProcessEnvironment env =
            _session.program_environment(fresh_home(QStringLiteral("no-display")));
        // Without DISPLAY there is no X server to register the hotkey with. The offscreen platform
        // lets Qt itself still start, so the run gets as far as the hotkey.
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        dalvo.start(env);
        QVERIFY(dalvo.wait_for_exit());
        // Rules out a crash, which could also leave a nonzero code.
        QCOMPARE(dalvo.process().exitStatus(), QProcess::NormalExit);
        QVERIFY(dalvo.process().exitCode() != 0);
        QVERIFY(!dalvo
                     .wait_for_line(
                         QRegularExpression(QStringLiteral("^Cannot register the global hotkey: ")),
                         1000)
                     .isEmpty());
    }
};

KORVEL_TEST_MAIN(DalvoShellTest)
#include "test_x11_dalvo_shell.moc"
