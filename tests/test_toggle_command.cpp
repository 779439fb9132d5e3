// `dalvo --toggle`: the real program on a display of the test's own and a private session
// bus, toggled from outside as a key bound in the desktop's settings would; and the command's
// answer when there is nobody to toggle.
#include "desktop_session.h"
#include "fixtures/service_fixture.h"
#include "testutil.h"
#include "tray/hotkey/toggle_service.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>

// Last: Xlib's macros clash with Qt's names.
#include "private_display.h"

using testutil::DesktopSession;
using testutil::Program;

namespace {

const char* kDiagnosis = R"({"summary":"Toggled from outside","confidence":"HIGH"})";
const QString kHint = QStringLiteral(
    "This desktop gives Korvel no global hotkey. Bind the command \"dalvo --toggle\" to "
    "Ctrl+Shift+Space in your keyboard settings (the README shows how).");

struct Outcome {
    bool finished = false;
    int code = -1;
    QString out;
    QString err;
    qint64 ms = 0;
};

// One run of `dalvo --toggle`, as a desktop's key binding starts it.
Outcome run_toggle(const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(KORVEL_DALVO), {QStringLiteral("--toggle")});
    Outcome o;
    o.finished = p.waitForFinished(30000);
    o.ms = clock.elapsed();
    if (!o.finished)
        p.kill();
    p.waitForFinished(5000);
    o.code = p.exitCode();
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

// Owns the tray's name on the bus and never answers: a hung tray.
class SilentTray : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

} // namespace

class ToggleCommandTest : public QObject {
    Q_OBJECT
    DesktopSession session;
    testutil::PrivateDisplay display;
    testutil::ServiceFixture service;
    QString home;

    QProcessEnvironment environment(bool wayland = false) {
        QProcessEnvironment env = session.program_environment(home);
        env.insert(QStringLiteral("DISPLAY"), display.name());
        env.insert(QStringLiteral("KORVEL_API_URL"), service.base_url());
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (wayland)
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-korvel-test"));
        else
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }

    QJsonObject wait_for_tooltip(const QString& title, int from, int timeout_ms = 60000) {
        return session.wait_for(QStringLiteral("tooltip"), timeout_ms, from,
                                [&](const QJsonObject& e) {
                                    return e.value(QStringLiteral("title")).toString() == title;
                                });
    }

    // Starts the tray and waits until it takes toggles; the test machines have no sound
    // device, so the microphone is switched off on the first start.
    void start_tray(Program& dalvo, const QProcessEnvironment& env, bool mic_off) {
        const int from = session.mark();
        dalvo.start(env);
        QVERIFY(!session.wait_for(QStringLiteral("props"), 60000, from).isEmpty());
        QVERIFY(!dalvo
                     .wait_for_line(QRegularExpression(
                         QStringLiteral("Toggle offered on the session bus as org.korvel.Dalvo")))
                     .isEmpty());
        if (mic_off) {
            const int before = session.mark();
            QVERIFY(session.click(QStringLiteral("Enable mic")));
            QVERIFY(!session.wait_for(QStringLiteral("menu_changed"), 20000, before).isEmpty());
        }
        QVERIFY(!dalvo.wait_for_line(QRegularExpression(QStringLiteral("Hotkey registered$")))
                     .isEmpty());
    }

    void quit(Program& dalvo) {
        QVERIFY(session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
    }

private slots:
    void initTestCase() {
        QVERIFY2(session.start(), qPrintable(session.error()));
        QVERIFY(!display.start(QStringLiteral("1280x800x24")).isEmpty());
        QVERIFY2(service.start(testutil::home() + QStringLiteral("/service")),
                 qPrintable(service.error()));
        QVERIFY(service.set_control({{"/analyze", {{"body", kDiagnosis}}}}));
        home = testutil::home() + QStringLiteral("/user");
        QDir().mkpath(home);
    }

    // Two toggles drive a whole session; a second tray leaves the first one the name; once the
    // tray has ended the name is free again and the command says nobody is there.
    void toggles_record_a_session() {
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        const QProcessEnvironment env = environment();
        start_tray(dalvo, env, true);

        int from = session.mark();
        Outcome first = run_toggle(env);
        QVERIFY2(first.finished && first.code == 0, qPrintable(first.err));
        QCOMPARE(first.err, QString());
        QCOMPARE(first.out, QString());
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 60s remaining"), from)
                     .isEmpty());
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 58s remaining"), from)
                     .isEmpty());
        QVERIFY(testutil::recording_has_begun(home));
        // The second through the systemd user bus's usual place, as most desktops have it.
        QTemporaryDir runtime;
        const QString socket = session.bus_address().section(QLatin1Char(','), 0, 0).mid(10);
        QVERIFY2(QFile::link(socket, runtime.filePath(QStringLiteral("bus"))), qPrintable(socket));
        QProcessEnvironment by_runtime_dir = env;
        by_runtime_dir.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        by_runtime_dir.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        const Outcome second = run_toggle(by_runtime_dir);
        QVERIFY2(second.finished && second.code == 0, qPrintable(second.err));
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel -- Ready"), from).isEmpty());
        const auto records = service.records();
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records[0]["path"], "/analyze");
        QCOMPARE(
            dalvo.lines().filter(QStringLiteral("Toggle requested over the session bus")).size(),
            2);
        // The toggles took the hotkey's road on the main thread.
        QCOMPARE(
            dalvo.lines()
                .filter(QStringLiteral(">>> Qt thread received hotkey event, calling callback"))
                .size(),
            2);
        // No Wayland: nothing to tell the user.
        QVERIFY(dalvo.lines().filter(kHint).isEmpty());

        {
            Program other(QStringLiteral(KORVEL_DALVO));
            other.start(env);
            QVERIFY(!other
                         .wait_for_line(QRegularExpression(QStringLiteral(
                             "No toggle on the session bus: org.korvel.Dalvo is already owned")))
                         .isEmpty());
            QVERIFY(!other.wait_for_line(QRegularExpression(QStringLiteral("Hotkey registered$")))
                         .isEmpty());
        }
        QVERIFY(dalvo.process().state() == QProcess::Running);

        // The desktop's menu now shows the other tray's item: end this one as a log-out does.
        dalvo.process().terminate();
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
        const Outcome after = run_toggle(env);
        QCOMPARE(after.code, 1);
        QVERIFY2(after.err.contains(QStringLiteral("Korvel is not running")),
                 qPrintable(after.err));
    }

    // Wayland without a shortcuts portal: the user is told once how to bind the command, in a
    // notification and in the log, and the command works.
    void wayland_hint_is_shown_once() {
        const QProcessEnvironment env = environment(true);
        {
            Program dalvo(QStringLiteral(KORVEL_DALVO));
            const int from = session.mark();
            start_tray(dalvo, env, false);
            const QJsonObject note = session.wait_for(QStringLiteral("notification"), 20000, from,
                                                      testutil::not_the_root_warning);
            QCOMPARE(note.value(QStringLiteral("body")).toString(), kHint);
            QCOMPARE(note.value(QStringLiteral("expire_timeout")).toInt(), 8000);
            quit(dalvo);
        }
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        const int from = session.mark();
        start_tray(dalvo, env, false);
        QCOMPARE(dalvo.lines().filter(kHint).size(), 1); // the log says it at every start
        const Outcome toggled = run_toggle(env);
        QVERIFY2(toggled.finished && toggled.code == 0, qPrintable(toggled.err));
        // Anything the start sent reaches the desktop before the recording's tooltip.
        const QJsonObject recording =
            wait_for_tooltip(QStringLiteral("Korvel — Recording... 60s remaining"), from);
        QVERIFY(!recording.isEmpty());
        QVERIFY(session.find(QStringLiteral("notification"), from, testutil::not_the_root_warning)
                    .isEmpty());
        QVERIFY(testutil::recording_has_begun(home));
        QVERIFY(run_toggle(env).code == 0);
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel -- Ready"), from).isEmpty());
        quit(dalvo);
    }

    void nobody_to_toggle_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("no session bus")
            << QStringLiteral("none")
            << QStringLiteral("there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set");
        QTest::newRow("bus address leads nowhere")
            << QStringLiteral("nowhere")
            << QStringLiteral("cannot connect to the session bus at unix:path=");
        QTest::newRow("bus without a tray")
            << QStringLiteral("bus")
            << QStringLiteral(
                   "Korvel is not running in this session (nothing owns org.korvel.Dalvo");
        QTest::newRow("tray that does not answer")
            << QStringLiteral("silent") << QStringLiteral("Korvel did not answer within 5 s");
    }

    // One line on standard error, status 1, no window and no hang.
    void nobody_to_toggle() {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QProcessEnvironment env = environment();
        QTemporaryDir runtime; // an empty runtime folder: no bus socket there either
        if (setup == "none") {
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        } else if (setup == "nowhere") {
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + runtime.filePath(QStringLiteral("no-bus")));
        }
        SilentTray silent;
        const QString connection = QStringLiteral("silent-tray");
        if (setup == "silent") {
            QDBusConnection bus = QDBusConnection::connectToBus(session.bus_address(), connection);
            QVERIFY(bus.registerVirtualObject(QStringLiteral("/"), &silent));
            QVERIFY(bus.registerService(QLatin1String(korvel::TOGGLE_SERVICE)));
        }
        const Outcome o = run_toggle(env);
        if (setup == "silent")
            QDBusConnection::disconnectFromBus(connection);
        QVERIFY(o.finished);
        QCOMPARE(o.code, 1);
        QCOMPARE(o.out, QString());
        QVERIFY2(o.err.startsWith(QStringLiteral("dalvo --toggle: ") + message), qPrintable(o.err));
        QVERIFY2(o.err.endsWith(QLatin1Char('\n')) && o.err.count(QLatin1Char('\n')) == 1,
                 qPrintable(o.err));
    }
};

KORVEL_TEST_MAIN(ToggleCommandTest)
#include "test_toggle_command.moc"
