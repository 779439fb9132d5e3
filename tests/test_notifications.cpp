// The tray's notifications through the desktop's notification service on a private session bus
// (the service alone, as beside an XEmbed tray host), the click on "Please sign in first.",
// and Qt's balloon where no service runs.
#include "desktop_session.h"
#include "testutil.h"

#include "test_credential_store_support.h"

#include "tray/app.h"
#include "tray/hotkey/hotkey_listener.h"
#include "tray/service/auth.h"
#include "tray/ui/notifier.h"

#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSystemTrayIcon>

namespace korvel {
// Plays the user at the tray menu: a test picks an entry by its label and gets the same signal a
// click would send.
class TrayAppProbe {
public:
    // The label must match the whole text of an entry in the top level of the menu, and the first
    // match wins. The result is false when there is none, so a QVERIFY around the call fails at
    // once and the test does not sit out a 20 s wait for a notification.
    static bool trigger(TrayApp& a, const QString& text) {
        for (QAction* action : a._menu->actions()) {
            if (action->text() == text) {
                action->trigger();
                return true;
            }
        }
        return false;
    }
};
} // namespace korvel

using namespace korvel;

namespace {

// Accepts every hotkey and drops its callback, so no key pressed while the tests run can start
// anything in the app. All registrations share the id 1, which does no harm because unregistering
// does nothing.
class SilentListener : public HotkeyListener {
public:
    int register_hotkey(const HotkeyCombination&, std::function<void()>) override { return 1; }
    void unregister_hotkey(int) override {}
};

// Sets an environment variable for one scope.
class EnvSwap {
public:
    // The initialisers read the old state before the body changes it. A null value removes the
    // variable, while an empty but non-null one would set it to an empty string.
    EnvSwap(const char* name, const QByteArray& value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // A variable that was not set before is removed again, not left behind as an empty one. Two
    // swaps in one scope are undone in reverse order.
    ~EnvSwap() {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    // The pointer is kept, not the characters, so the name has to outlive the object; the callers
    // pass string literals.
    const char* _name;
    bool _had;
    QByteArray _old;
};

// A URL opener that writes the address it was given to `file`.
QString recording_opener(const QString& file) {
    // The script receives the address as its first argument and writes it with no newline after
    // it, so a test can compare the file's content with the address as it is. The single quotes
    // keep spaces in the path together.
    const QString script = testutil::home() + QStringLiteral("/record-url.sh");
    testutil::write_file(script,
                         "#!/bin/sh\nprintf '%s' \"$1\" > '" + QFile::encodeName(file) + "'\n");
    // A script must be executable before it can be started as a program. The call replaces the
    // whole permission set, so all three owner flags are needed.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

} // namespace

// One session serves all tests here, and its events pile up from test to test. A test therefore
// takes session.mark() before it causes a notification and looks only at events after that mark;
// taken later, the mark could already lie behind the event.
class NotificationsTest : public QObject {
    Q_OBJECT
    testutil::DesktopSession session;

    // The seams give the app the silent listener, and let a test choose the root case without
    // running as root.
    static TrayAppSeams seams(bool as_root = false) {
        TrayAppSeams seams;
        seams.hotkey_listener = [] { return std::make_unique<SilentListener>(); };
        seams.as_root = as_root;
        return seams;
    }

    // Waits up to 20 s for a notification after `from` whose body is exactly `body`. The callers
    // take an empty object to mean that none came, so they check for that before reading fields
    // from it.
    QJsonObject notification_after(int from, const QString& body) {
        return session.wait_for(QStringLiteral("notification"), 20000, from,
                                [&body](const QJsonObject& e) {
                                    return e.value(QStringLiteral("body")).toString() == body;
                                });
    }

private slots:
    // Runs once before the other tests. The address stays in the environment for the whole
    // program, and a test that needs another bus, or none, covers it with an EnvSwap that puts it
    // back.
    void initTestCase() {
        QVERIFY2(session.start({QStringLiteral("--notifications-only")}),
                 qPrintable(session.error()));
        qputenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().toUtf8());
    }

    void the_service_is_chosen_where_it_runs_data() {
        QTest::addColumn<QString>("bus"); // "service", "empty" (a bus without it), "none"
        QTest::addColumn<QString>("kind");
        QTest::newRow("service on the bus") << "service"
                                            << "desktop notification service";
        QTest::newRow("bus without the service") << "empty"
                                                 << "tray balloon";
        QTest::newRow("no session bus") << "none"
                                        << "tray balloon";
    }

    void the_service_is_chosen_where_it_runs() {
        QFETCH(QString, bus);
        QFETCH(QString, kind);
        QProcess empty_bus;
        // Declared after the process, so it runs before the process object is destroyed, also when
        // a QVERIFY returns early. In the rows that start no bus it is handed a process that was
        // not started.
        const auto end_bus = qScopeGuard([&] { testutil::end_process(empty_bus); });
        QByteArray address = session.bus_address().toUtf8();
        if (bus == QLatin1String("empty")) {
            // The daemon prints its address on standard output, where the test reads it, and stays
            // in the foreground so that it remains this process's child and the guard can end it.
            empty_bus.start(
                QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") +
                     testutil::fixture(QStringLiteral("../../scripts/session-bus.conf")),
                 QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
            QVERIFY(empty_bus.waitForReadyRead(10000));
            // The printed line ends in a newline, which is not part of the address.
            address = empty_bus.readLine().trimmed();
        } else if (bus == QLatin1String("none")) {
            // A null array, so EnvSwap unsets the variable; the row is about having no address,
            // not an empty one.
            address = QByteArray();
        }
        // Without an address nothing may start a bus of its own: the runtime folder has none.
        EnvSwap bus_env("DBUS_SESSION_BUS_ADDRESS", address);
        EnvSwap runtime_env("XDG_RUNTIME_DIR", testutil::home().toUtf8());
        QSystemTrayIcon icon;
        // Made after both swaps, because the choice has to be made in the row's own environment.
        QCOMPARE(make_notifier(&icon)->kind(), kind);
    }

    // What each notification looks like on the service: the same title, text, icon and time.
    void notifications_keep_their_look_data() {
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("ms");
        QTest::addColumn<QString>("icon_name");
        QTest::addColumn<int>("urgency");
        // In the desktop notification specification urgency 0 is low and 1 is normal, so a warning
        // ranks one step above an information.
        QTest::newRow("information, 5 s")
            << int(QSystemTrayIcon::Information) << 5000 << "dialog-information" << 0;
        QTest::newRow("warning, 8 s")
            << int(QSystemTrayIcon::Warning) << 8000 << "dialog-warning" << 1;
    }

    void notifications_keep_their_look() {
        QFETCH(int, icon);
        QFETCH(int, ms);
        QFETCH(QString, icon_name);
        QFETCH(int, urgency);
        QSystemTrayIcon tray;
        std::unique_ptr<Notifier> notifier = make_notifier(&tray);
        const int from = session.mark();
        // The time is part of the text, which gives each row a body of its own: "Analysis failed:
        // 5000 ms" and "Analysis failed: 8000 ms". The wait below cannot mistake one for the
        // other.
        const QString text = QStringLiteral("Analysis failed: %1 ms").arg(ms);
        // The two empty arguments are the click and the gone callbacks. Without a click callback
        // the notification must carry no action, which the last check looks at.
        notifier->show(QStringLiteral("Korvel"), text, QSystemTrayIcon::MessageIcon(icon), ms, {},
                       {});
        const QJsonObject note = notification_after(from, text);
        QVERIFY2(!note.isEmpty(), "no notification");
        QCOMPARE(note.value(QStringLiteral("summary")).toString(), QStringLiteral("Korvel"));
        QCOMPARE(note.value(QStringLiteral("app_name")).toString(), QStringLiteral("Korvel"));
        QCOMPARE(note.value(QStringLiteral("app_icon")).toString(), icon_name);
        QCOMPARE(note.value(QStringLiteral("expire_timeout")).toInt(), ms);
        QCOMPARE(
            note.value(QStringLiteral("hints")).toObject().value(QStringLiteral("urgency")).toInt(),
            urgency);
        // Nothing to click on: the service offers no action.
        QCOMPARE(note.value(QStringLiteral("actions")).toArray(), QJsonArray());
    }

    // A click runs the notification's own action once; a click on another one runs nothing;
    // the end of its time counts as gone even when the service says nothing.
    void clicks_and_ends() {
        // Two notifications are up together: "click me" with a click callback and 5000 ms, "plain"
        // with none and 200 ms. Both count their end in the same `gone`, while only the first can
        // raise `clicks`.
        QSystemTrayIcon tray;
        std::unique_ptr<Notifier> notifier = make_notifier(&tray);
        int clicks = 0;
        int gone = 0;
        int from = session.mark();
        notifier->show(
            QStringLiteral("Korvel"), QStringLiteral("click me"), QSystemTrayIcon::Warning, 5000,
            [&clicks] { ++clicks; }, [&gone] { ++gone; });
        const QJsonObject clickable = notification_after(from, QStringLiteral("click me"));
        // The actions list alternates keys and labels, so its first entry is a key. "default" is
        // the key the specification gives to a click on the notification itself.
        QCOMPARE(clickable.value(QStringLiteral("actions")).toArray().first().toString(),
                 QStringLiteral("default"));
        from = session.mark();
        notifier->show(QStringLiteral("Korvel"), QStringLiteral("plain"),
                       QSystemTrayIcon::Information, 200, {}, [&gone] { ++gone; });
        const QJsonObject plain = notification_after(from, QStringLiteral("plain"));
        QVERIFY(!plain.isEmpty());

        // The ids come from the service's own record of the two notifications, so each command
        // below addresses exactly one of them.
        const QString plain_id = QString::number(plain.value(QStringLiteral("id")).toInt());
        const QString clickable_id = QString::number(clickable.value(QStringLiteral("id")).toInt());
        // Four invocations are sent: the plain one, the clickable one with an action key that is
        // not its own, then the clickable one twice with its default. Only the third may count, so
        // `clicks` has to end at 1 and not at 2, 3 or 4.
        QVERIFY(session.command(QStringLiteral("invoke ") + plain_id).value("ok").toBool());
        QVERIFY(session.command(QStringLiteral("invoke ") + clickable_id + QStringLiteral(" other"))
                    .value("ok")
                    .toBool());
        QVERIFY(session.command(QStringLiteral("invoke ") + clickable_id).value("ok").toBool());
        QVERIFY(session.command(QStringLiteral("invoke ") + clickable_id).value("ok").toBool());
        QTRY_COMPARE(clicks, 1);
        QTRY_COMPARE(gone, 1); // the plain one's 200 ms are up
        QTest::qWait(100);     // a second click would have arrived by now
        QCOMPARE(clicks, 1);
    }

    // A service that went away after the choice: the notification is still shown, by Qt.
    void a_failing_service_falls_back_to_the_balloon() {
        // A session of its own, because this test ends the service, and the tests after it still
        // need the shared one.
        testutil::DesktopSession gone_session;
        QVERIFY2(gone_session.start({QStringLiteral("--notifications-only")}),
                 qPrintable(gone_session.error()));
        EnvSwap bus_env("DBUS_SESSION_BUS_ADDRESS", gone_session.bus_address().toUtf8());
        QSystemTrayIcon tray;
        std::unique_ptr<Notifier> notifier = make_notifier(&tray);
        // Without this check the test could pass with a notifier that was a balloon from the start
        // and had nothing to fall back from.
        QCOMPARE(notifier->kind(), QStringLiteral("desktop notification service"));
        gone_session.command(QStringLiteral("quit"));
        // The quit has to be answered before show() is called, or the notification might still
        // reach a running service.
        QTRY_VERIFY(gone_session.find(QStringLiteral("reply")).value("ok").toBool());
        bool gone = false;
        // Has to stand before show(). QTest fails a test whose expected message does not arrive,
        // so this line also proves that the fallback was taken and logged.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^The desktop's notification service failed .*; shown as a "
                                 "tray balloon$")));
        // The gone callback has to run although the balloon has taken over from the service, so a
        // caller hears of the end either way.
        notifier->show(QStringLiteral("Korvel"), QStringLiteral("still shown"),
                       QSystemTrayIcon::Information, 300, {}, [&gone] { gone = true; });
        QTRY_VERIFY_WITH_TIMEOUT(gone, 10000);
    }

    // Session History without a sign-in: "Please sign in first." on the service; its click
    // starts the sign-in, which says it is opening the page and where, says so when the
    // browser cannot be started, and ends in a notification when no answer comes in time.
    void the_sign_in_never_fails_silently_data() {
        QTest::addColumn<QString>("opener"); // KORVEL_URL_OPENER: "records", "fails", "missing"
        QTest::addColumn<QString>("why");    // in the notification that the browser did not start
        QTest::newRow("the browser opens") << "records" << QString();
        QTest::newRow("the browser refuses to start") << "fails"
                                                      << "ended with status 1";
        QTest::newRow("no opener to start") << "missing"
                                            << "cannot start /nonexistent/opener";
    }

    void the_sign_in_never_fails_silently() {
        QFETCH(QString, opener);
        QFETCH(QString, why);
        const QString opened = testutil::home() + QStringLiteral("/opened-url");
        // A file left by an earlier run would satisfy the wait for it at once and offer an old
        // address for comparison.
        QFile::remove(opened);
        // The value for the "missing" row, which neither branch below replaces.
        QString command = QStringLiteral("/nonexistent/opener");
        if (opener == QLatin1String("records")) {
            command = recording_opener(opened);
        } else if (opener == QLatin1String("fails")) {
            // As a browser that will not run as root: a message and a failure status.
            command = testutil::home() + QStringLiteral("/refusing-browser.sh");
            testutil::write_file(command, "#!/bin/sh\necho 'will not run' >&2\nexit 1\n");
            QFile::setPermissions(command, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        EnvSwap opener_env("KORVEL_URL_OPENER", command.toUtf8());
        // Shortened so that the unanswered sign-in ends within the test. The guard is declared
        // before the app, so the app is gone by the time the five minutes are put back.
        set_test_sign_in_timeout(std::chrono::milliseconds(1500));
        const auto restore = qScopeGuard([] { set_test_sign_in_timeout(std::chrono::minutes(5)); });
        TrayApp app(seams());
        QSignalSpy notified(&app, &TrayApp::notified);
        const int from = session.mark();
        QVERIFY(TrayAppProbe::trigger(app, QStringLiteral("Session History")));
        const QJsonObject note = notification_after(from, QStringLiteral("Please sign in first."));
        QVERIFY2(!note.isEmpty(), "no notification");
        QCOMPARE(note.value(QStringLiteral("summary")).toString(), QStringLiteral("Korvel"));
        QCOMPARE(note.value(QStringLiteral("app_icon")).toString(),
                 QStringLiteral("dialog-warning"));
        QCOMPARE(note.value(QStringLiteral("expire_timeout")).toInt(), 5000);
        // The same notification is checked twice, as the service received it and as the app's
        // signal reported it. A count of 1 also shows that nothing else was announced before the
        // click.
        QCOMPARE(notified.size(), 1);
        QCOMPARE(notified[0][0].toString(), QStringLiteral("Please sign in first."));
        QCOMPARE(notified[0][1].value<QSystemTrayIcon::MessageIcon>(), QSystemTrayIcon::Warning);
        QCOMPARE(notified[0][2].toInt(), 5000);

        const QString id = QString::number(note.value(QStringLiteral("id")).toInt());
        QVERIFY(session.command(QStringLiteral("invoke ") + id).value("ok").toBool());
        // At least two, not exactly two: with an opener that fails at once the third notification
        // may already be there.
        QTRY_VERIFY(notified.size() >= 2);
        const QString opening = QStringLiteral("Opening the sign-in page in your browser. If none "
                                               "opens, open this address:\n");
        const QString text = notified[1][0].toString();
        QVERIFY2(text.startsWith(opening), qPrintable(text));
        // What follows the fixed sentence is the address itself. It is kept to be compared with
        // what the opener received, or with the end of the failure message.
        const QString url = text.mid(opening.size());
        QVERIFY(url.contains(QStringLiteral("redirect_uri=")));
        QCOMPARE(notified[1][1].value<QSystemTrayIcon::MessageIcon>(),
                 QSystemTrayIcon::Information);
        QCOMPARE(notified[1][2].toInt(), 8000);

        if (why.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opened), 10000);
            QCOMPARE(QString::fromUtf8(testutil::read_file(opened)), url);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(notified.size() >= 3, 10000);
            const QString failure = notified[2][0].toString();
            QVERIFY2(failure.startsWith(QStringLiteral("The browser could not be started (")),
                     qPrintable(failure));
            QVERIFY2(failure.contains(why), qPrintable(failure));
            // The failure message must repeat the very same address, so the user can still sign in
            // by hand.
            QVERIFY2(failure.endsWith(QStringLiteral("open this address in a browser:\n") + url),
                     qPrintable(failure));
            QCOMPARE(notified[2][1].value<QSystemTrayIcon::MessageIcon>(),
                     QSystemTrayIcon::Warning);
        }
        // Nobody comes back: the time limit ends it, and says so.
        QTRY_VERIFY_WITH_TIMEOUT(notified.last()[0].toString().startsWith("Sign-in failed: "),
                                 10000);
        // The wait above looks only at the prefix; the full text is compared here, so that a wrong
        // reason is printed by the failure.
        QCOMPARE(notified.last()[0].toString(),
                 QStringLiteral("Sign-in failed: No answer from the browser in time."));
        QCOMPARE(notified.last()[1].value<QSystemTrayIcon::MessageIcon>(),
                 QSystemTrayIcon::Warning);
        QCOMPARE(notified.last()[2].toInt(), 8000);
        // Without a browser failure there are three: the request to sign in, the opening of the
        // page and the timeout. A failed opener adds one, which makes four.
        QCOMPARE(notified.size(), why.isEmpty() ? 3 : 4);
    }

    // Started as root, the program says once, in the log and in a notification, why it should
    // not be; as its user it says nothing of the kind.
    void running_as_root_is_told_once_data() {
        QTest::addColumn<bool>("as_root");
        QTest::newRow("as root") << true;
        QTest::newRow("as the user") << false;
    }

    void running_as_root_is_told_once() {
        QFETCH(bool, as_root);
        const QString warning = QStringLiteral(
            "Korvel is running as root. A desktop program should run as your own user: as root "
            "the browser will not open for the sign-in, and recordings and the sign-in go to "
            "root's home.");
        // The capture has to exist before the app, because the warning is expected as soon as the
        // constructor has returned.
        testutil::LogCapture capture;
        const int from = session.mark();
        TrayApp app(seams(as_root));
        QCOMPARE(capture.lines().count(QStringLiteral("dalvo.app WARNING: ") + warning),
                 as_root ? 1 : 0);
        // A notification that comes at all comes before the Session History one asked for now.
        QVERIFY(TrayAppProbe::trigger(app, QStringLiteral("Session History")));
        QVERIFY(!notification_after(from, QStringLiteral("Please sign in first.")).isEmpty());
        const auto is_warning = [&warning](const QJsonObject& e) {
            return e.value(QStringLiteral("body")).toString() == warning;
        };
        // This looks through what has already arrived and does not wait. The wait above makes that
        // enough, so the "as the user" row can show that a warning is absent without sitting out a
        // timeout.
        const QJsonObject note = session.find(QStringLiteral("notification"), from, is_warning);
        QCOMPARE(!note.isEmpty(), as_root);
        if (as_root) {
            QCOMPARE(note.value(QStringLiteral("app_icon")).toString(),
                     QStringLiteral("dialog-warning"));
            QCOMPARE(note.value(QStringLiteral("expire_timeout")).toInt(), 8000);
        }
    }
};

// The test class with its Q_OBJECT is defined in a .cpp file, so the moc output has to be included
// at the end of that same file.
KORVEL_TEST_MAIN(NotificationsTest)
#include "test_notifications.moc"
