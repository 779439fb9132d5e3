// The Secret Service store in a process that has no session bus at all: it must give up at
// once with a store error, without starting a bus of its own, and the files serve instead.

#include "testutil.h"

#include "test_credential_store_support.h"

#include "tray/config.h"
#include "tray/service/auth.h"
#include "tray/service/credential_store.h"
#include "tray/service/device_id.h"

#include <QFile>
#include <QTemporaryDir>

using namespace korvel;

class CredentialStoreNoBusTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir _runtime_dir;
    QTemporaryDir _bin;
    QString _autolaunch_marker;

private slots:
    void initTestCase() {
        // GLib would otherwise autolaunch a bus on the X display through dbus-launch; a
        // stand-in of that name on the search path records any attempt.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", _runtime_dir.path().toUtf8());
        qputenv("DISPLAY", ":0");
        _autolaunch_marker = _bin.filePath(QStringLiteral("autolaunched"));
        QFile launcher(_bin.filePath(QStringLiteral("dbus-launch")));
        QVERIFY(launcher.open(QIODevice::WriteOnly));
        launcher.write("#!/bin/sh\necho \"$@\" >> '" + _autolaunch_marker.toUtf8() + "'\nexit 1\n");
        launcher.close();
        QVERIFY(launcher.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        qputenv("PATH", _bin.path().toUtf8() + ':' + qgetenv("PATH"));
    }

    void store_calls_are_store_errors() {
        CredentialStore& store = platform_credential_store();
        for (int call = 0; call < 3; ++call) {
            try {
                if (call == 0)
                    store.get("korvel", "api_token");
                else if (call == 1)
                    store.set("korvel", "api_token", "secret");
                else
                    store.remove("korvel", "api_token");
                QFAIL("a store call without a session bus must fail");
            } catch (const CredentialStoreError& e) {
                QVERIFY2(QByteArray(e.what()).contains("No session bus"), e.what());
            }
        }
        QVERIFY2(!QFile::exists(_autolaunch_marker), "a session bus was autolaunched");
    }

    void token_and_device_id_use_the_files() {
        testutil::LogCapture log;
        QCOMPARE(get_token(), std::nullopt);
        QVERIFY(!is_authenticated());
        QVERIFY(log.lines().isEmpty());

        set_token(QStringLiteral("no-bus-token"));
        QCOMPARE(get_token(), std::optional<QString>(QStringLiteral("no-bus-token")));
        const QString id = get_device_id();
        QCOMPARE(get_device_id(), id);
        QFile file(KORVEL_DIR() + QStringLiteral("/device_id"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), id.toUtf8());
        QCOMPARE(log.lines(), QStringList{"tray.auth WARNING: Stored token in file fallback: " +
                                          KORVEL_DIR() + "/token"});
        clear_token();
        QCOMPARE(get_token(), std::nullopt);
        QVERIFY(!QFile::exists(_autolaunch_marker));
    }
};

KORVEL_TEST_MAIN(CredentialStoreNoBusTest)

#include "test_credential_store_no_bus.moc"
