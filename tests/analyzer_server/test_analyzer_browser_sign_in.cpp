// Sign-in as a user does it: `dalvo --sign-in` in a terminal without a session bus, Debian's
// chromium (driven by tests/browser/sign_in.js) as the browser, the real analyzer's page and
// button, the redirect back, the token in the file store, and then the history with it.
#include "analyzer_process.h"
#include "testutil.h"

#include "core/errors.h"
#include "tray/service/wire.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using testutil::AnalyzerProcess;

class AnalyzerBrowserSignInTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    AnalyzerProcess analyzer;

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY2(
            QFileInfo::exists(QStringLiteral(KORVEL_BROWSER_DIR "/node_modules/playwright-core")),
            "run `npm ci` in tests/browser first (scripts/test.sh does)");
        QVERIFY2(analyzer.start(dir.filePath(QStringLiteral("data"))),
                 qPrintable(analyzer.error()));
    }
    void cleanupTestCase() { QVERIFY(analyzer.terminate()); }

    void sign_in_in_a_browser() {
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString result = dir.filePath(QStringLiteral("browser-result"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("KORVEL_API_URL"), analyzer.base_url());
        env.insert(QStringLiteral("KORVEL_SIGNUP_URL"),
                   analyzer.base_url() + QStringLiteral("/auth.html"));
        env.insert(QStringLiteral("KORVEL_URL_OPENER"),
                   QStringLiteral(KORVEL_BROWSER_DIR "/sign_in.js"));
        env.insert(QStringLiteral("KORVEL_BROWSER_RESULT"), result);
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral(":detect_leaks=0"));

        QProcess dalvo;
        dalvo.setProcessEnvironment(env);
        dalvo.setProcessChannelMode(QProcess::SeparateChannels);
        dalvo.start(QStringLiteral(KORVEL_DALVO), {QStringLiteral("--sign-in")});
        QVERIFY(dalvo.waitForStarted());
        // dalvo waits minutes for a browser; a browser that failed says so in its result file.
        while (!dalvo.waitForFinished(500)) {
            const QByteArray failed = testutil::read_file(result);
            if (!failed.isEmpty() && failed != "ok") {
                dalvo.kill();
                dalvo.waitForFinished();
                QFAIL(qPrintable(QStringLiteral("the browser failed: ") +
                                 QString::fromUtf8(failed) + QStringLiteral("\ndalvo: ") +
                                 QString::fromUtf8(dalvo.readAllStandardError())));
            }
        }
        const QString out = QString::fromUtf8(dalvo.readAllStandardOutput());
        const QString err = QString::fromUtf8(dalvo.readAllStandardError());
        QVERIFY2(dalvo.exitStatus() == QProcess::NormalExit && dalvo.exitCode() == 0,
                 qPrintable(out + err));
        QVERIFY2(out.contains(QStringLiteral("\nSigned in.\n")), qPrintable(out));
        QVERIFY2(out.contains(analyzer.base_url() + QStringLiteral("/auth.html?redirect_uri=")),
                 qPrintable(out));

        // The browser saw the program's closing page.
        QTRY_VERIFY_WITH_TIMEOUT(!testutil::read_file(result).isEmpty(), 60000);
        QCOMPARE(testutil::read_file(result), QByteArray("ok"));

        // No session bus: the token is in the file store, owner-only, and never on the log.
        const QString token_path = home + QStringLiteral("/.korvel/token");
        const QString token = QString::fromUtf8(testutil::read_file(token_path));
        QVERIFY(!token.isEmpty());
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(token_path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QVERIFY(!err.contains(token) && !analyzer.log().contains(token));

        // Session history now opens with it.
        const nlohmann::ordered_json history = korvel::get_history(analyzer.base_url(), token);
        QCOMPARE(korvel::history_tier(history), QStringLiteral("local"));
        QCOMPARE(korvel::history_sessions(history).size(), std::size_t(0));
    }
};

int main(int argc, char** argv) {
    testutil::isolate_home();
    QCoreApplication app(argc, argv);
    AnalyzerBrowserSignInTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_analyzer_browser_sign_in.moc"
