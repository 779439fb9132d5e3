// A Secret Service that never answers (an unlock prompt nobody sees): each keyring call gives
// up after its limit, the rest of the run falls back to the files at once, nothing hangs.
#include "testutil.h"

#include "test_credential_store_support.h"
#include "tray/auth.h"
#include "tray/device_id.h"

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

    void a_keyring_that_never_answers_is_given_up() {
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

        // From now on the files serve without waiting again.
        clock.restart();
        QCOMPARE(get_token(), std::nullopt);
        const QString id = get_device_id();
        QCOMPARE(id.size(), 36);
        QCOMPARE(get_device_id(), id);
        QVERIFY(QFile::exists(testutil::home() + QStringLiteral("/.korvel/device_id")));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }
};

KORVEL_TEST_MAIN(CredentialStoreHungTest)
#include "test_credential_store_hung.moc"
