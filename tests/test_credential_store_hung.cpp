// A Secret Service that never answers (an unlock prompt nobody sees): each keyring call gives
// up after its limit and falls back to the files, the next use asks again, nothing hangs.
#include "testutil.h"

#include "test_credential_store_support.h"
#include "tray/service/auth.h"

#include <QElapsedTimer>

using namespace korvel;

class CredentialStoreHungTest : public QObject {
    Q_OBJECT
    testutil::PrivateSession _session;
    QProcess _service;

private slots:
    void initTestCase() {
        QVERIFY(!_session.start_bus().isEmpty());
        _service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _service.start(QStringLiteral("/usr/bin/python3"),
                       {testutil::fixture(QStringLiteral("hung_secret_service.py"))});
        QVERIFY(_service.waitForReadyRead(20000));
        QCOMPARE(_service.readLine().trimmed(), QByteArray("READY"));
    }
    void cleanupTestCase() {
        _service.kill();
        _service.waitForFinished(5000);
    }

    // A keyring stuck behind a prompt, which the user answers a minute later: each call gives
    // up after its limit, and every use asks again.
    void a_keyring_that_stops_answering_is_asked_again() {
        QElapsedTimer clock;
        clock.start();
        QString first;
        try {
            platform_credential_store().get("korvel", "device_id");
        } catch (const CredentialStoreError& e) {
            first = QString::fromUtf8(e.what());
        }
        QVERIFY2(first.contains(QStringLiteral("did not answer within 10 s")), qPrintable(first));
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        clock.restart();
        QCOMPARE(get_token(), std::nullopt); // asks again, gives up again, no file either
        QVERIFY2(clock.elapsed() >= 9000 && clock.elapsed() < 20000,
                 qPrintable(QString::number(clock.elapsed())));

        // The keyring answers again, now holding the token.
        _service.kill();
        _service.waitForFinished(5000);
        QVERIFY(_session.start_keyring("hung-test-password"));
        QTRY_VERIFY_WITH_TIMEOUT(
            testutil::PrivateSession::name_has_owner(QStringLiteral("org.freedesktop.secrets")),
            20000);
        platform_credential_store().set("korvel", "api_token", "unlocked-token");
        QCOMPARE(get_token(), std::optional<QString>(QStringLiteral("unlocked-token")));

        // Gone again: asked afresh, no store answers and there is no file; and no wait.
        _session.stop_keyring();
        clock.restart();
        QCOMPARE(get_token(), std::nullopt);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }
};

KORVEL_TEST_MAIN(CredentialStoreHungTest)
#include "test_credential_store_hung.moc"
