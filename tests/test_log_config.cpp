/*
 * Checks how log lines are written, how the configuration follows environment lookups, and how the
 * microphone setting is stored. The binary has two roles: with the argument emit_lines it installs
 * the log handler, logs a fixed set of lines and exits; otherwise it runs the tests, one of which
 * starts it in the first role and reads its stderr. The formatting and configuration tests pass in
 * a fixed time or a lookup function, so neither the clock nor the real environment affects them.
 * The tests of the data folder and the setting use the home that main isolates first.
 */
#include "testutil.h"

#include "tray/config.h"
#include "tray/log.h"

#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <map>

using namespace korvel;

namespace {
// "2026-12-15 22:19:03,123 dalvo.app INFO: message"
const QRegularExpression kLine(QStringLiteral(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (\S+) (DEBUG|INFO|WARNING|ERROR): (.*)$)"));
} // namespace

class LogConfigTest : public QObject {
    Q_OBJECT
private slots:
    void log_lines_from_any_thread_match_the_format() {
        // The handler writes to stderr, so run this binary again as a child that logs.
        if (qEnvironmentVariableIsSet("KORVEL_LOG_CHILD")) {
            // Stops a process that carries the variable and still runs the tests from starting a
            // further child. The child started below never gets here: emit_lines makes main leave
            // before any test.
            QSKIP("child mode");
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KORVEL_LOG_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("emit_lines")});
        QVERIFY(child.waitForFinished(30000));
        const QStringList lines =
            QString::fromUtf8(child.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        // Keyed by message, so the order of the lines does not matter. Lines that do not match
        // kLine are dropped, and a message that never came reads as an empty string below, which
        // fails its comparison.
        std::map<QString, QString> seen; // message -> "logger LEVEL"
        for (const QString& line : lines) {
            const auto m = kLine.match(line);
            if (m.hasMatch())
                seen[m.captured(3)] = m.captured(1) + ' ' + m.captured(2);
        }
        QCOMPARE(seen[QStringLiteral("main thread 7 x")], QStringLiteral("dalvo.app INFO"));
        QCOMPARE(seen[QStringLiteral("worker thread")], QStringLiteral("dalvo.capture WARNING"));
        // Debug output has to be switched on for this to arrive.
        QCOMPARE(seen[QStringLiteral("debug line")], QStringLiteral("tray.auth DEBUG"));
        QCOMPARE(seen[QStringLiteral("error line")], QStringLiteral("tray.history_dialog ERROR"));
        QCOMPARE(seen[QStringLiteral("hotkey")], QStringLiteral("dalvo.hotkey INFO"));
        QCOMPARE(seen[QStringLiteral("entry")], QStringLiteral("dalvo INFO"));
        // A plain qWarning has no category of its own; Qt calls it "default", and the log has to
        // show it as qt.
        QCOMPARE(seen[QStringLiteral("qt's own")], QStringLiteral("qt WARNING"));
    }

    void format_has_comma_milliseconds() {
        // 67 ms must come out as 067: without the padding it would read as 670.
        const QDateTime when(QDate(2025, 1, 2), QTime(3, 4, 5, 67));
        QCOMPARE(format_log_line(QtInfoMsg, "dalvo.app", QStringLiteral("hi"), when),
                 QStringLiteral("2025-01-02 03:04:05,067 dalvo.app INFO: hi"));
        QCOMPARE(format_log_line(QtCriticalMsg, "dalvo", QStringLiteral("x"), when),
                 QStringLiteral("2025-01-02 03:04:05,067 dalvo ERROR: x"));
        // The optional last argument goes in brackets straight after the logger name, before the
        // level.
        QCOMPARE(format_log_line(QtInfoMsg, "analyzer.http", QStringLiteral("GET /healthz 503"),
                                 when, QStringLiteral("team-2")),
                 QStringLiteral("2025-01-02 03:04:05,067 analyzer.http[team-2] INFO: "
                                "GET /healthz 503"));
    }

    void untrusted_text_cannot_forge_a_line_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("written");
        // Quotes, backslashes and non-ASCII text pass as they are; the backslash in C:\Users is
        // not doubled.
        QTest::newRow("ordinary text unchanged")
            << QString::fromUtf8("Analysis complete: Caf\u00e9 \"x\" C:\\Users 😀")
            << QString::fromUtf8("Analysis complete: Caf\u00e9 \"x\" C:\\Users 😀");
        // The line end becomes a backslash and an n, so the text that imitates a second record
        // stays inside the first.
        QTest::newRow("line ends")
            << QStringLiteral(
                   "Analysis complete: ok\n2025-01-01 00:00:00,000 dalvo.app INFO: forged")
            << QStringLiteral(
                   "Analysis complete: ok\\n2025-01-01 00:00:00,000 dalvo.app INFO: forged");
        QTest::newRow("carriage return and tab")
            << QStringLiteral("a\r\tb") << QStringLiteral("a\\r\\tb");
        QTest::newRow("terminal escape, NUL, DEL, C1, line separator")
            << QStringLiteral("\x1b[2J") + QChar(0) + QChar(0x7f) + QChar(0x85) + QChar(0x2028)
            << QStringLiteral("\\u001b[2J\\u0000\\u007f\\u0085\\u2028");
    }
    void untrusted_text_cannot_forge_a_line() {
        QFETCH(QString, message);
        QFETCH(QString, written);
        const QDateTime when(QDate(2025, 1, 2), QTime(3, 4, 5, 67));
        QCOMPARE(format_log_line(QtInfoMsg, "dalvo.app", message, when),
                 QStringLiteral("2025-01-02 03:04:05,067 dalvo.app INFO: ") + written);
    }

    // An invalid QVariant stands for a variable that is not set, a valid one holding "" for one
    // set to nothing. The two differ: unset gives the built-in address, empty stays empty.
    void addresses_follow_the_environment_data() {
        QTest::addColumn<QVariant>("api");
        QTest::addColumn<QVariant>("signup");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("signup_url");
        QTest::newRow("absent") << QVariant() << QVariant() << "https://api.korvel.app"
                                << "https://korvel.app/auth.html";
        QTest::newRow("empty") << QVariant(QString("")) << QVariant(QString("")) << ""
                               << "";
        QTest::newRow("other origin, trailing slash kept")
            << QVariant(QString("http://127.0.0.1:8000/")) << QVariant(QString("http://x/auth"))
            << "http://127.0.0.1:8000/"
            << "http://x/auth";
    }
    void addresses_follow_the_environment() {
        QFETCH(QVariant, api);
        QFETCH(QVariant, signup);
        QFETCH(QString, backend);
        QFETCH(QString, signup_url);
        // Answers for the environment: KORVEL_API_URL gets the api column and any other name gets
        // signup, so a further variable read by make_config would receive the signup value too.
        const Config c = make_config(QStringLiteral("/home/ann"), [&](const char* name) {
            const QVariant& v = QByteArray(name) == "KORVEL_API_URL" ? api : signup;
            return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
        });
        QCOMPARE(c.backend_url, backend);
        QCOMPARE(c.signup_url, signup_url);
        QCOMPARE(c.korvel_dir, QStringLiteral("/home/ann/.korvel"));
        QCOMPARE(c.recordings_dir, QStringLiteral("/home/ann/.korvel/recordings"));
        QCOMPARE(c.ipc_path, QStringLiteral("/home/ann/.korvel/last_diagnosis.json"));
    }

    void capture_size_follows_the_environment_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("native");
        QTest::newRow("absent") << QVariant() << false;
        QTest::newRow("native") << QVariant(QString("native")) << true;
        QTest::newRow("empty") << QVariant(QString("")) << false;
        // The word must match exactly; here both the capital and the trailing space differ.
        QTest::newRow("other word") << QVariant(QString("Native ")) << false;
    }
    void capture_size_follows_the_environment() {
        QFETCH(QVariant, value);
        QFETCH(bool, native);
        const Config c = make_config(QStringLiteral("/home/ann"), [&](const char* name) {
            return QByteArray(name) == "KORVEL_CAPTURE" && value.isValid()
                       ? std::optional<QString>(value.toString())
                       : std::nullopt;
        });
        QCOMPARE(c.native_capture, native);
    }

    void data_folder_follows_home() {
        QCOMPARE(KORVEL_DIR(), testutil::home() + QStringLiteral("/.korvel"));
    }

    void mic_setting_defaults_true_and_persists() {
        {
            // The scope destroys this object before the next one is built, so the false read
            // further down comes from the store and not from this object.
            DalvoSettings s;
            QCOMPARE(s.mic_enabled(), true);
            s.set_mic_enabled(false);
            QCOMPARE(s.mic_enabled(), false);
        }
        DalvoSettings again; // as after a restart
        QCOMPARE(again.mic_enabled(), false);
        QVERIFY(QFile::exists(testutil::home() + QStringLiteral("/.config/korvel/tray.conf")));
        again.set_mic_enabled(true);
        // Read by a third object while the second still lives, so a change has to be visible
        // before its writer is destroyed.
        QCOMPARE(DalvoSettings().mic_enabled(), true);
    }
};

namespace {
void emit_lines_and_exit() {
    // Has to precede the first message, or that one goes out in Qt's own format.
    install_log_handler();
    qCInfo(lcApp, "main thread %d %s", 7, "x");
    QThread* t = QThread::create([] { qCWarning(lcCapture, "worker thread"); });
    t->start();
    // The thread must have ended before it is deleted; destroying a running QThread aborts the
    // program.
    t->wait();
    delete t;
    qCDebug(lcAuth, "debug line");
    qCCritical(lcHistory, "error line");
    qCInfo(lcHotkey, "hotkey");
    qCInfo(lcDalvo, "entry");
    qWarning("qt's own");
    std::exit(0);
}
} // namespace

int main(int argc, char** argv) {
    // Decided before qExec, which would take emit_lines for the name of a test function.
    if (argc > 1 && QByteArray(argv[1]) == "emit_lines") {
        QCoreApplication app(argc, argv);
        emit_lines_and_exit();
    }
    // Comes before the application and the tests, so that paths and settings resolve under the
    // test's home from the start.
    testutil::isolate_home();
    QApplication app(argc, argv);
    LogConfigTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_log_config.moc"
