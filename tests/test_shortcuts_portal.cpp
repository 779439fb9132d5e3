// The hotkey under Wayland through the desktop's GlobalShortcuts portal: the real dalvo on a
// display of the test's own and a private session bus, with a stand-in portal
// (fixtures/shortcuts_portal.py) that answers each request before its call returns.
#include "desktop_session.h"
#include "fixtures/service_fixture.h"
#include "testutil.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

// Last: Xlib's macros clash with Qt's names.
#include "private_display.h"

using testutil::DesktopSession;
using testutil::Program;

namespace {

const char* kDiagnosis = R"({"summary":"Bound through the portal","confidence":"HIGH"})";
// Compared with the whole notification body and searched for in the log, so a change to the
// program's wording has to be made here too.
const QString kHint = QStringLiteral(
    "This desktop gives Korvel no global hotkey. Bind the command \"dalvo --toggle\" to "
    "Ctrl+Shift+Space in your keyboard settings (the README shows how).");

// The stand-in portal and the JSON lines it prints.
class FakePortal {
public:
    // Returns early when no portal was started, as in the "absent" row. Otherwise closing its
    // input lets it end by itself, with a kill after 5 s.
    ~FakePortal() {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // The bus address is set for this child alone. mode picks the portal's behaviour: "ok",
    // "refuse" or "cancel". False means that it ended or stayed silent before reporting "ready".
    bool start(const QString& bus, const QString& mode) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral("/usr/bin/python3"),
                       {testutil::fixture(QStringLiteral("shortcuts_portal.py")), mode});
        return !wait_for(QStringLiteral("ready")).isEmpty();
    }

    // The line is only buffered here and goes out when the event loop runs, so a caller has to go
    // on to a wait that runs it.
    void command(const QByteArray& line) { _process.write(line + '\n'); }

    // Reads what has arrived first, then copies out the matches in order of arrival. It does not
    // wait, so a count taken from it is only as complete as the output received so far.
    QList<QJsonObject> events(const QString& name) {
        _read();
        QList<QJsonObject> found;
        for (const QJsonObject& e : std::as_const(_events))
            if (e.value(QStringLiteral("event")).toString() == name)
                found << e;
        return found;
    }

    // index counts from 0 among events of this name, so 1 waits for the second one. The events are
    // read before the process state is looked at, so one already received is returned even if the
    // portal has ended. A timeout, or an end without the event, gives an empty object.
    QJsonObject wait_for(const QString& name, qsizetype index = 0, int timeout_ms = 20000) {
        QJsonObject found;
        const bool done = QTest::qWaitFor(
            [&] {
                const QList<QJsonObject> all = events(name);
                if (all.size() > index)
                    found = all[index];
                return !found.isEmpty() || _process.state() == QProcess::NotRunning;
            },
            timeout_ms);
        return done ? found : QJsonObject();
    }

private:
    void _read() {
        _partial += _process.readAllStandardOutput();
        qsizetype nl;
        // Output comes in arbitrary pieces: one may hold two lines, giving two events, or end in
        // the middle of a line, which then stays in _partial until its newline comes.
        while ((nl = _partial.indexOf('\n')) >= 0) {
            _events << QJsonDocument::fromJson(_partial.left(nl)).object();
            _partial.remove(0, nl + 1);
        }
    }

    QProcess _process;
    QByteArray _partial;
    QList<QJsonObject> _events;
};

// A list of one pair, the shortcut's id and its properties. CreateSession's options and
// BindShortcuts are both compared with it, so the two requests must carry the same list.
QJsonArray expected_shortcuts() {
    return QJsonArray{QJsonArray{
        QStringLiteral("toggle-recording"),
        QJsonObject{
            {QStringLiteral("description"), QStringLiteral("Start or stop a Korvel recording")},
            {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+SHIFT+space")}}}};
}

} // namespace

// The session, display and service are shared by all the tests, while each FakePortal is local to
// one. The portal of the first test has therefore ended before the "absent" row needs a bus
// without one.
class ShortcutsPortalTest : public QObject {
    Q_OBJECT
    DesktopSession session;
    testutil::PrivateDisplay display;
    testutil::ServiceFixture service;

    // WAYLAND_DISPLAY makes the program take the desktop for a Wayland one although it draws on
    // the private X display. The name is relative and XDG_RUNTIME_DIR is removed, the case in
    // which choose_capture_route stays with ffmpeg, so recording needs no screencast portal.
    QProcessEnvironment environment(const QString& home) {
        QDir().mkpath(home);
        QProcessEnvironment env = session.program_environment(home);
        env.insert(QStringLiteral("DISPLAY"), display.name());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-korvel-test"));
        env.insert(QStringLiteral("KORVEL_API_URL"), service.base_url());
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        return env;
    }

    // The title must match exactly, and only events from index from on count.
    QJsonObject wait_for_tooltip(const QString& title, int from) {
        return session.wait_for(QStringLiteral("tooltip"), 60000, from, [&](const QJsonObject& e) {
            return e.value(QStringLiteral("title")).toString() == title;
        });
    }

private slots:
    void initTestCase() {
        QVERIFY2(session.start(), qPrintable(session.error()));
        QVERIFY(!display.start(QStringLiteral("1280x800x24")).isEmpty());
        QVERIFY2(service.start(testutil::home() + QStringLiteral("/service")),
                 qPrintable(service.error()));
        QVERIFY(service.set_control({{"/analyze", {{"body", kDiagnosis}}}}));
    }

    // The two requests as the portal sees them, then Activated drives a whole session, and
    // Quit closes the portal session.
    void portal_binds_and_activation_toggles() {
        FakePortal portal;
        QVERIFY(portal.start(session.bus_address(), QStringLiteral("ok")));
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        // Taken before the start, so that nothing the program sends early is missed.
        int from = session.mark();
        dalvo.start(environment(testutil::home() + QStringLiteral("/bound")));
        QVERIFY(!session.wait_for(QStringLiteral("props"), 60000, from).isEmpty());
        QVERIFY(!dalvo
                     .wait_for_line(QRegularExpression(QStringLiteral(
                         "Bound CTRL\\+SHIFT\\+space through the desktop's shortcuts portal$")))
                     .isEmpty());
        QVERIFY(!dalvo.wait_for_line(QRegularExpression(QStringLiteral("Hotkey registered$")))
                     .isEmpty());
        from = session.mark();
        QVERIFY(session.click(QStringLiteral("Enable mic"))); // no sound device here
        // Waits for the menu to change, so that the recording below starts with the new setting.
        QVERIFY(!session.wait_for(QStringLiteral("menu_changed"), 20000, from).isEmpty());

        const QList<QJsonObject> calls = portal.events(QStringLiteral("call"));
        // Exactly two, so a repeated request fails as well; it also makes the two indexes below
        // valid.
        QCOMPARE(calls.size(), 2);
        const QJsonObject create = calls[0];
        const QJsonObject bind = calls[1];
        QCOMPARE(create.value(QStringLiteral("method")).toString(),
                 QStringLiteral("CreateSession"));
        QCOMPARE(bind.value(QStringLiteral("method")).toString(), QStringLiteral("BindShortcuts"));
        // One connection for both: the portal session lives as long as it.
        QCOMPARE(bind.value(QStringLiteral("sender")), create.value(QStringLiteral("sender")));
        const QJsonObject create_options =
            create.value(QStringLiteral("args")).toArray()[0].toObject();
        QCOMPARE(create_options.value(QStringLiteral("session_handle_token")).toString(),
                 QStringLiteral("korvel"));
        QCOMPARE(create_options.value(QStringLiteral("shortcuts")).toArray(), expected_shortcuts());
        const QJsonArray bind_args = bind.value(QStringLiteral("args")).toArray();
        // The session's path ends in the token given to CreateSession, which shows that the
        // shortcut is bound to that very session.
        QVERIFY2(bind_args[0].toString().endsWith(QStringLiteral("/korvel")),
                 qPrintable(bind_args[0].toString()));
        QCOMPARE(bind_args[1].toArray(), expected_shortcuts());
        QCOMPARE(bind_args[2].toString(), QString());
        const QString create_token =
            create_options.value(QStringLiteral("handle_token")).toString();
        const QString bind_token =
            bind_args[3].toObject().value(QStringLiteral("handle_token")).toString();
        // A portal builds a request's path from the caller and this token. Two equal tokens would
        // give both requests one path, and their answers could not be told apart.
        QVERIFY(!create_token.isEmpty() && !bind_token.isEmpty() && create_token != bind_token);
        // Both answers came before their calls returned and were heard.
        QCOMPARE(portal.events(QStringLiteral("response")).size(), 2);
        // The portal took the hotkey: no X11 listener, no dialog, nothing to tell the user.
        QCOMPARE(dalvo.lines().filter(QStringLiteral("Registering global hotkey")).size(), 1);
        // This covers the start-up log; the notification check further down covers the time from
        // the first activation on.
        QVERIFY(dalvo.lines().filter(kHint).isEmpty());

        // A new mark, so a Ready title from before the first activation cannot satisfy the last
        // wait below.
        from = session.mark();
        portal.command("activate");
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 60s remaining"), from)
                     .isEmpty());
        // Two seconds further on, which shows that the countdown runs and gives the recording some
        // length before it is stopped.
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 58s remaining"), from)
                     .isEmpty());
        portal.command("activate");
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel -- Ready"), from).isEmpty());
        // One start and one stop make one recording, hence one record at the service.
        QCOMPARE(service.records().size(), size_t(1));
        // One line for each activation; a signal handled twice would give more.
        QCOMPARE(
            dalvo.lines()
                .filter(QStringLiteral(">>> Qt thread received hotkey event, calling callback"))
                .size(),
            2);
        QVERIFY(session
                    .find(QStringLiteral("notification"), from,
                          [](const QJsonObject& e) {
                              return e.value(QStringLiteral("body")).toString() == kHint;
                          })
                    .isEmpty());

        QVERIFY(session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
        // The portal's report may still be on its way when the program has exited, so this waits
        // for it.
        const QJsonObject closed = portal.wait_for(QStringLiteral("session_closed"));
        QVERIFY(
            closed.value(QStringLiteral("path")).toString().endsWith(QStringLiteral("/korvel")));
    }

    // An empty mode means that no portal is started at all. In the other two rows CreateSession
    // goes through and BindShortcuts fails, so the reason in the log has to name that second
    // request.
    void without_the_portal_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("absent") << QString()
                                << QStringLiteral("the desktop offers no GlobalShortcuts portal");
        QTest::newRow("refused") << QStringLiteral("refuse")
                                 << QStringLiteral("the shortcuts portal refused BindShortcuts");
        QTest::newRow("cancelled")
            << QStringLiteral("cancel")
            << QStringLiteral("the shortcuts portal was cancelled at BindShortcuts");
    }

    // No portal hotkey: the log says why, the user is told once how to bind `dalvo --toggle`,
    // and the X11 listener (XWayland here) still starts.
    void without_the_portal() {
        QFETCH(QString, mode);
        QFETCH(QString, reason);
        FakePortal portal;
        if (!mode.isEmpty())
            QVERIFY(portal.start(session.bus_address(), mode));
        // Each row has a home of its own, such as no-portal-refused, and both starts below share
        // it. With one home for all rows, the first start of a later row would find the user
        // already told.
        const QProcessEnvironment env =
            environment(testutil::home() + QStringLiteral("/no-portal-") + QTest::currentDataTag());
        // The second start shows that having told the user is remembered across runs.
        for (int start = 0; start < 2; ++start) {
            Program dalvo(QStringLiteral(KORVEL_DALVO));
            // Marked anew for each start, so the first start's notification is not counted against
            // the second.
            const int from = session.mark();
            dalvo.start(env);
            QVERIFY(!session.wait_for(QStringLiteral("props"), 60000, from).isEmpty());
            const QString line = dalvo.wait_for_line(QRegularExpression(
                QStringLiteral("No global hotkey through the desktop's shortcuts portal: ")));
            QVERIFY2(line.contains(reason), qPrintable(line));
            QVERIFY(!dalvo.wait_for_line(QRegularExpression(QStringLiteral("Hotkey registered$")))
                         .isEmpty());
            // In the log at every start.
            QCOMPARE(dalvo.lines().filter(QStringLiteral("INFO: ") + kHint).size(), 1);
            if (start == 0) {
                // Takes the first notification that is not the root warning, so anything else
                // shown before the hint fails the comparison.
                const QJsonObject note = session.wait_for(QStringLiteral("notification"), 20000,
                                                          from, testutil::not_the_root_warning);
                QCOMPARE(note.value(QStringLiteral("body")).toString(), kHint);
            }
            // Quit's tooltip-free path: everything the start sent arrives before the item
            // leaves the bus.
            QVERIFY(session.click(QStringLiteral("Quit")));
            QVERIFY(dalvo.wait_for_exit());
            QVERIFY(!session.wait_for(QStringLiteral("item_unregistered"), 20000, from).isEmpty());
            // Stricter than looking for the hint alone: apart from the root warning, the second
            // start may show no notification.
            if (start == 1)
                QVERIFY(
                    session
                        .find(QStringLiteral("notification"), from, testutil::not_the_root_warning)
                        .isEmpty());
        }
    }
};

KORVEL_TEST_MAIN(ShortcutsPortalTest)
#include "test_shortcuts_portal.moc"
