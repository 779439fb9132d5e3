// The hotkey under Wayland through a real GlobalShortcuts portal: Debian's xdg-desktop-portal
// with its KDE backend and kglobalaccel, on a display and a session bus of the test's own.
// kglobalaccel grabs the key on the X display, so xdotool's press reaches the program only
// through the portal. Skipped where those packages are missing (scripts/test.sh installs them).
#include "desktop_session.h"
#include "fixtures/service_fixture.h"
#include "testutil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>

#include <sys/prctl.h>

#include <csignal>
#include <list>

// Last: Xlib's macros clash with Qt's names.
#include "private_display.h"

using testutil::DesktopSession;
using testutil::Program;

namespace {

const char* kDiagnosis = R"({"summary":"Pressed through the desktop","confidence":"HIGH"})";
const QString kKglobalaccel = QStringLiteral("/usr/bin/kglobalaccel5");
const QString kKdeBackend =
    QStringLiteral("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde");
const QString kFrontend = QStringLiteral("/usr/libexec/xdg-desktop-portal");

} // namespace

class KdeShortcutsPortalTest : public QObject {
    Q_OBJECT
    DesktopSession session;
    testutil::PrivateDisplay display;
    testutil::ServiceFixture service;
    QTemporaryDir runtime;
    std::list<QProcess> daemons; // ended in reverse order of starting
    QString home;

    QProcessEnvironment desktop_environment() {
        QProcessEnvironment env = session.program_environment(home);
        env.insert(QStringLiteral("DISPLAY"), display.name());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        return env;
    }

    // Starts a desktop service and waits until it owns its name on the bus.
    bool start_daemon(const QString& program, const QString& bus_name) {
        QProcess& p = daemons.emplace_front();
        p.setProcessEnvironment(desktop_environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        p.start(program, {});
        if (!p.waitForStarted(10000))
            return false;
        QDBusConnection bus =
            QDBusConnection::connectToBus(session.bus_address(), QStringLiteral("kde-test-probe"));
        return QTest::qWaitFor(
                   [&] {
                       return bus.interface()->isServiceRegistered(bus_name).value() ||
                              p.state() == QProcess::NotRunning;
                   },
                   30000) &&
               p.state() == QProcess::Running;
    }

    bool press() {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display.name());
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"),
                      {QStringLiteral("key"), QStringLiteral("ctrl+shift+space")});
        return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    }

    QJsonObject wait_for_tooltip(const QString& title, int from) {
        return session.wait_for(QStringLiteral("tooltip"), 60000, from, [&](const QJsonObject& e) {
            return e.value(QStringLiteral("title")).toString() == title;
        });
    }

private slots:
    void initTestCase() {
        for (const QString& program : {kKglobalaccel, kKdeBackend, kFrontend})
            if (!QFileInfo(program).isExecutable())
                QSKIP(qPrintable(program + QStringLiteral(" is not installed")));
        QVERIFY2(session.start(), qPrintable(session.error()));
        QVERIFY(!display.start(QStringLiteral("1280x800x24")).isEmpty());
        QVERIFY(runtime.isValid());
        home = testutil::home() + QStringLiteral("/user");
        QDir().mkpath(home);
        QVERIFY2(service.start(testutil::home() + QStringLiteral("/service")),
                 qPrintable(service.error()));
        QVERIFY(service.set_control({{"/analyze", {{"body", kDiagnosis}}}}));
        // In order: the key grabber, the backend that talks to it, the portal in front.
        QVERIFY(start_daemon(kKglobalaccel, QStringLiteral("org.kde.kglobalaccel")));
        QVERIFY(
            start_daemon(kKdeBackend, QStringLiteral("org.freedesktop.impl.portal.desktop.kde")));
        QVERIFY(start_daemon(kFrontend, QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    void cleanupTestCase() {
        for (QProcess& p : daemons)
            testutil::end_process(p);
        QDBusConnection::disconnectFromBus(QStringLiteral("kde-test-probe"));
    }

    // Ctrl+Shift+Space pressed on the display starts and stops a recording through the
    // desktop's shortcut service.
    void key_press_through_the_portal_records_a_session() {
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QProcessEnvironment env = desktop_environment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-korvel-test"));
        env.insert(QStringLiteral("KORVEL_API_URL"), service.base_url());
        int from = session.mark();
        dalvo.start(env);
        QVERIFY(!session.wait_for(QStringLiteral("props"), 60000, from).isEmpty());
        QVERIFY(!dalvo
                     .wait_for_line(QRegularExpression(QStringLiteral(
                                        "Bound CTRL\\+SHIFT\\+space through the desktop's "
                                        "shortcuts portal$")),
                                    60000)
                     .isEmpty());
        from = session.mark();
        QVERIFY(session.click(QStringLiteral("Enable mic"))); // no sound device here
        QVERIFY(!session.wait_for(QStringLiteral("menu_changed"), 20000, from).isEmpty());

        from = session.mark();
        QVERIFY(press());
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 60s remaining"), from)
                     .isEmpty());
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 58s remaining"), from)
                     .isEmpty());
        QVERIFY(press());
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel -- Ready"), from).isEmpty());
        QCOMPARE(service.records().size(), size_t(1));
        // The program's own X11 listener was never started.
        QCOMPARE(dalvo.lines().filter(QStringLiteral("Registering global hotkey")).size(), 1);

        QVERIFY(session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
    }
};

KORVEL_TEST_MAIN(KdeShortcutsPortalTest)
#include "test_kde_shortcuts_portal.moc"
