// The whole loop on this computer: the real dalvo on display :0 (a fake desktop on a private
// session bus), the real ffmpeg recording the screen, the hotkey pressed twice with xdotool, and
// the real korvel-analyzer on a free loopback port analysing the recording. First the user
// signs in by clicking "Please sign in first." (Debian's chromium, driven by
// tests/browser/sign_in.js, plays the browser). The diagnosis is the analyzer's record, on the
// clipboard and in the IPC file, and in the history of the signed-in account.
#include "analyzer_process.h"
#include "desktop_session.h"
#include "testutil.h"

#include "core/ipc.h"
#include "core/markdown.h"
#include "tray/service/wire.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using nlohmann::ordered_json;
using testutil::AnalyzerProcess;
using testutil::DesktopSession;
using testutil::Program;

using testutil::press_hotkey;
using testutil::read_clipboard;

class AnalyzerLoopTest : public QObject {
    Q_OBJECT
    DesktopSession session;
    AnalyzerProcess analyzer;
    QString home;

    QJsonObject wait_for_tooltip(const QString& title, int from, int timeout_ms = 90000) {
        return session.wait_for(QStringLiteral("tooltip"), timeout_ms, from,
                                [&](const QJsonObject& e) {
                                    return e.value(QStringLiteral("title")).toString() == title;
                                });
    }

private slots:
    void initTestCase() {
        QVERIFY2(session.start(), qPrintable(session.error()));
        QVERIFY2(analyzer.start(testutil::home() + QStringLiteral("/analyzer")),
                 qPrintable(analyzer.error()));
        home = testutil::home() + QStringLiteral("/user");
        QDir().mkpath(home);
    }
    void cleanupTestCase() { QVERIFY(analyzer.terminate()); }

    void sign_in_then_hotkey_twice() {
        QVERIFY2(
            QFileInfo::exists(QStringLiteral(KORVEL_BROWSER_DIR "/node_modules/playwright-core")),
            "run `npm ci` in tests/browser first (scripts/test.sh does)");
        const QString result = testutil::home() + QStringLiteral("/browser-result");
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QProcessEnvironment env = session.program_environment(home);
        env.insert(QStringLiteral("KORVEL_API_URL"), analyzer.base_url());
        env.insert(QStringLiteral("KORVEL_SIGNUP_URL"),
                   analyzer.base_url() + QStringLiteral("/auth.html"));
        env.insert(QStringLiteral("KORVEL_URL_OPENER"),
                   QStringLiteral(KORVEL_BROWSER_DIR "/sign_in.js"));
        env.insert(QStringLiteral("KORVEL_BROWSER_RESULT"), result);
        QVERIFY(session.start_tray(dalvo, env));
        int from = session.mark();

        // Not signed in: Session History asks for it, and a click on that notification signs in.
        from = session.mark();
        QVERIFY(session.click(QStringLiteral("Session History")));
        const QJsonObject ask =
            session.wait_for(QStringLiteral("notification"), 20000, from, [](const QJsonObject& e) {
                return e.value(QStringLiteral("body")).toString() ==
                       QStringLiteral("Please sign in first.");
            });
        QVERIFY(!ask.isEmpty());
        from = session.mark();
        QVERIFY(session.command(QStringLiteral("invoke %1").arg(ask.value("id").toInt()))
                    .value(QStringLiteral("ok"))
                    .toBool());
        const QJsonObject signed_in = session.wait_for(
            QStringLiteral("notification"), 90000, from,
            [](const QJsonObject& e) {
                return e.value(QStringLiteral("body"))
                    .toString()
                    .startsWith(QStringLiteral("Sign"));
            },
            [&] {
                const QByteArray r = testutil::read_file(result);
                return !r.isEmpty() && r != "ok";
            });
        QVERIFY2(signed_in.value(QStringLiteral("body")).toString() == QStringLiteral("Signed in."),
                 qPrintable(QString::fromUtf8(testutil::read_file(result)) +
                            dalvo.lines().join(QLatin1Char('\n'))));
        // The fixture's bus has no keyring: the token is in the file store.
        const std::string token =
            testutil::read_file(home + QStringLiteral("/.korvel/token")).toStdString();
        QVERIFY(!token.empty());
        QVERIFY(session.ready_without_microphone(dalvo));

        from = session.mark();
        QVERIFY(session.record_a_few_seconds(home));
        QVERIFY2(!wait_for_tooltip(QStringLiteral("Korvel -- Ready"), from).isEmpty(),
                 qPrintable(dalvo.lines().join(QLatin1Char('\n'))));
        const QJsonObject note =
            session.wait_for(QStringLiteral("notification"), 20000, from, [](const QJsonObject& e) {
                return !e.value(QStringLiteral("body")).toString().isEmpty();
            });
        QCOMPARE(note.value(QStringLiteral("body")).toString(),
                 QStringLiteral("Analysis complete -- paste into any AI tool"));

        // The analyzer kept the session for this account; its record is what was delivered.
        const ordered_json sessions = korvel::history_sessions(
            korvel::get_history(analyzer.base_url(), QString::fromStdString(token)));
        QCOMPARE(sessions.size(), std::size_t(1));
        const ordered_json record = sessions[0]["diagnosis"];
        QVERIFY(record.contains("summary") && record.contains("context_for_ai"));
        QCOMPARE(testutil::read_file(home + QStringLiteral("/.korvel/last_diagnosis.json")),
                 QByteArray::fromStdString(korvel::serialize_diagnosis(record)));
        QCOMPARE(read_clipboard(), korvel::format_diagnosis_markdown(record));
        QVERIFY(QDir(home + QStringLiteral("/.korvel/recordings")).isEmpty(QDir::Files));

        from = session.mark();
        QVERIFY(session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
    }
};

KORVEL_TEST_MAIN(AnalyzerLoopTest)
#include "test_x11_analyzer_loop.moc"
