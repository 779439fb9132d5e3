// The tray's notifications through the desktop's notification service on a private session bus
// (the service alone, as beside an XEmbed tray host), the click on "Please sign in first.",
// and Qt's balloon where no service runs.
#include "desktop_session.h"
#include "testutil.h"

#include "tray/app.h"
#include "tray/hotkey_listener.h"
#include "tray/notifier.h"

#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSystemTrayIcon>

namespace korvel {
class TrayAppProbe {
public:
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

class SilentListener : public HotkeyListener {
public:
    int register_hotkey(const HotkeyCombination&, std::function<void()>) override { return 1; }
    void unregister_hotkey(int) override {}
};

// Sets an environment variable for one scope.
class EnvSwap {
public:
    EnvSwap(const char* name, const QByteArray& value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvSwap() {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char* _name;
    bool _had;
    QByteArray _old;
};

// A URL opener that writes the address it was given to `file`.
QString recording_opener(const QString& file) {
    const QString script = testutil::home() + QStringLiteral("/record-url.sh");
    testutil::write_file(script,
                         "#!/bin/sh\nprintf '%s' \"$1\" > '" + QFile::encodeName(file) + "'\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

} // namespace

class NotificationsTest : public QObject {
    Q_OBJECT
    testutil::DesktopSession session;

    QJsonObject notification_after(int from, const QString& body) {
        return session.wait_for(QStringLiteral("notification"), 20000, from,
                                [&body](const QJsonObject& e) {
                                    return e.value(QStringLiteral("body")).toString() == body;
                                });
    }

private slots:
    void initTestCase() {
        QVERIFY2(session.start({QStringLiteral("--notifications-only")}),
                 qPrintable(session.error()));
        qputenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().toUtf8());
        TrayApp::set_test_hotkey_listener([] { return std::make_unique<SilentListener>(); });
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
        const auto end_bus = qScopeGuard([&] { testutil::end_process(empty_bus); });
        QByteArray address = session.bus_address().toUtf8();
        if (bus == QLatin1String("empty")) {
            empty_bus.start(
                QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") +
                     testutil::fixture(QStringLiteral("../../scripts/session-bus.conf")),
                 QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
            QVERIFY(empty_bus.waitForReadyRead(10000));
            address = empty_bus.readLine().trimmed();
        } else if (bus == QLatin1String("none")) {
            address = QByteArray();
        }
        // Without an address nothing may start a bus of its own: the runtime folder has none.
        EnvSwap bus_env("DBUS_SESSION_BUS_ADDRESS", address);
        EnvSwap runtime_env("XDG_RUNTIME_DIR", testutil::home().toUtf8());
        QSystemTrayIcon icon;
        QCOMPARE(make_notifier(&icon)->kind(), kind);
    }

    // What each notification looks like on the service: the same title, text, icon and time.
    void notifications_keep_their_look_data() {
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("ms");
        QTest::addColumn<QString>("icon_name");
        QTest::addColumn<int>("urgency");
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
        const QString text = QStringLiteral("Analysis failed: %1 ms").arg(ms);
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
        QSystemTrayIcon tray;
        std::unique_ptr<Notifier> notifier = make_notifier(&tray);
        int clicks = 0;
        int gone = 0;
        int from = session.mark();
        notifier->show(
            QStringLiteral("Korvel"), QStringLiteral("click me"), QSystemTrayIcon::Warning, 5000,
            [&clicks] { ++clicks; }, [&gone] { ++gone; });
        const QJsonObject clickable = notification_after(from, QStringLiteral("click me"));
        QCOMPARE(clickable.value(QStringLiteral("actions")).toArray().first().toString(),
                 QStringLiteral("default"));
        from = session.mark();
        notifier->show(QStringLiteral("Korvel"), QStringLiteral("plain"),
                       QSystemTrayIcon::Information, 200, {}, [&gone] { ++gone; });
        const QJsonObject plain = notification_after(from, QStringLiteral("plain"));
        QVERIFY(!plain.isEmpty());

        const QString plain_id = QString::number(plain.value(QStringLiteral("id")).toInt());
        const QString clickable_id = QString::number(clickable.value(QStringLiteral("id")).toInt());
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
        testutil::DesktopSession gone_session;
        QVERIFY2(gone_session.start({QStringLiteral("--notifications-only")}),
                 qPrintable(gone_session.error()));
        EnvSwap bus_env("DBUS_SESSION_BUS_ADDRESS", gone_session.bus_address().toUtf8());
        QSystemTrayIcon tray;
        std::unique_ptr<Notifier> notifier = make_notifier(&tray);
        QCOMPARE(notifier->kind(), QStringLiteral("desktop notification service"));
        gone_session.command(QStringLiteral("quit"));
        QTRY_VERIFY(gone_session.find(QStringLiteral("reply")).value("ok").toBool());
        bool gone = false;
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^The desktop's notification service failed .*; shown as a "
                                 "tray balloon$")));
        notifier->show(QStringLiteral("Korvel"), QStringLiteral("still shown"),
                       QSystemTrayIcon::Information, 300, {}, [&gone] { gone = true; });
        QTRY_VERIFY_WITH_TIMEOUT(gone, 10000);
    }

    // Session History without a sign-in: "Please sign in first." on the service, and its click
    // opens the sign-in page.
    void the_sign_in_notification_opens_the_sign_in() {
        const QString opened = testutil::home() + QStringLiteral("/opened-url");
        QFile::remove(opened);
        EnvSwap opener("KORVEL_URL_OPENER", recording_opener(opened).toUtf8());
        TrayApp app;
        QSignalSpy notified(&app, &TrayApp::notified);
        const int from = session.mark();
        QVERIFY(TrayAppProbe::trigger(app, QStringLiteral("Session History")));
        const QJsonObject note = notification_after(from, QStringLiteral("Please sign in first."));
        QVERIFY2(!note.isEmpty(), "no notification");
        QCOMPARE(note.value(QStringLiteral("summary")).toString(), QStringLiteral("Korvel"));
        QCOMPARE(note.value(QStringLiteral("app_icon")).toString(),
                 QStringLiteral("dialog-warning"));
        QCOMPARE(note.value(QStringLiteral("expire_timeout")).toInt(), 5000);
        QCOMPARE(notified.size(), 1);
        QCOMPARE(notified[0][0].toString(), QStringLiteral("Please sign in first."));
        QCOMPARE(notified[0][1].value<QSystemTrayIcon::MessageIcon>(), QSystemTrayIcon::Warning);
        QCOMPARE(notified[0][2].toInt(), 5000);
        QVERIFY(!QFile::exists(opened));

        const QString id = QString::number(note.value(QStringLiteral("id")).toInt());
        QVERIFY(session.command(QStringLiteral("invoke ") + id).value("ok").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opened), 10000);
        QVERIFY(testutil::read_file(opened).contains("redirect_uri="));
    }
};

KORVEL_TEST_MAIN(NotificationsTest)
#include "test_notifications.moc"
