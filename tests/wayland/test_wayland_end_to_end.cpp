// The real program in a headless Wayland desktop: the screen through the screencast portal,
// `dalvo --toggle` twice (as a key bound in the desktop's settings would run it), the recording
// analysed by the loopback service stand-in and the diagnosis written for the assistants.
// Runs inside tests/wayland/session.sh.
#include "desktop_session.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

using testutil::Program;

namespace {

const char* kDiagnosis = R"({"summary":"Recorded on Wayland","confidence":"HIGH"})";

// run.sh hands over copies the desktop's user can read; otherwise the build's own paths.
QString dalvo_path() {
    const QString copy = qEnvironmentVariable("KORVEL_WL_DALVO");
    return copy.isEmpty() ? QStringLiteral(KORVEL_DALVO) : copy;
}

QString fixtures_path() {
    const QString copy = qEnvironmentVariable("KORVEL_WL_FIXTURES");
    return copy.isEmpty() ? QStringLiteral(KORVEL_FIXTURES) : copy;
}

bool run_toggle(const QProcessEnvironment& env) {
    QProcess toggle;
    toggle.setProcessEnvironment(env);
    toggle.setProcessChannelMode(QProcess::ForwardedChannels);
    toggle.start(dalvo_path(), {QStringLiteral("--toggle")});
    return toggle.waitForFinished(30000) && toggle.exitStatus() == QProcess::NormalExit &&
           toggle.exitCode() == 0;
}

} // namespace

class WaylandEndToEndTest : public QObject {
    Q_OBJECT

    QProcess _service;
    QString _service_url;
    QString _records;

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("WAYLAND_DISPLAY"),
                 "run through tests/wayland/session.sh");
        const QString folder = testutil::home() + QStringLiteral("/service");
        _records = folder + QStringLiteral("/records");
        QDir().mkpath(_records);
        // The stand-in answers /analyze with this body.
        const QJsonObject analyze{{QStringLiteral("body"), QString::fromUtf8(kDiagnosis)}};
        testutil::write_file(folder + QStringLiteral("/control.json"),
                             QJsonDocument(QJsonObject{{QStringLiteral("/analyze"), analyze}})
                                 .toJson(QJsonDocument::Compact));
        _service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _service.start(QStringLiteral("/usr/bin/python3"),
                       {fixtures_path() + QStringLiteral("/service.py"), QStringLiteral("--port"),
                        QStringLiteral("0"), QStringLiteral("--record"), _records,
                        QStringLiteral("--control"), folder + QStringLiteral("/control.json")});
        QVERIFY(_service.waitForStarted());
        while (!_service.canReadLine())
            QVERIFY(_service.waitForReadyRead(15000));
        const QByteArray line = _service.readLine().trimmed();
        QVERIFY2(line.startsWith("PORT "), line.constData());
        _service_url = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(line.mid(5));
    }

    void cleanupTestCase() {
        _service.kill();
        _service.waitForFinished();
    }

    void two_toggles_record_and_analyse_a_session() {
        const QString home = testutil::home() + QStringLiteral("/user");
        // The test machines have no sound device: the microphone is off from the start.
        testutil::write_file(home + QStringLiteral("/.config/korvel/tray.conf"),
                             "[General]\nmic_enabled=false\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("XDG_CACHE_HOME"));
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("KORVEL_API_URL"), _service_url);
        // No Qt Wayland plugin is needed: the tray has no window to show here.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

        Program dalvo(dalvo_path());
        dalvo.start(env);
        QVERIFY(
            !dalvo
                 .wait_for_line(
                     QRegularExpression(QStringLiteral("Capture route: screencast portal")), 30000)
                 .isEmpty());
        QVERIFY(
            !dalvo
                 .wait_for_line(
                     QRegularExpression(QStringLiteral("Toggle offered on the session bus")), 30000)
                 .isEmpty());

        QVERIFY(run_toggle(env));
        QVERIFY(
            !dalvo
                 .wait_for_line(QRegularExpression(QStringLiteral("Screen encoder started")), 30000)
                 .isEmpty());
        QTest::qWait(2000); // the length of the recording
        QVERIFY(run_toggle(env));

        const QString diagnosis = home + QStringLiteral("/.korvel/last_diagnosis.json");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(diagnosis), 60000);
        const QJsonObject written =
            QJsonDocument::fromJson(testutil::read_file(diagnosis)).object();
        QCOMPARE(written.value(QLatin1String("summary")).toString(),
                 QStringLiteral("Recorded on Wayland"));
        QVERIFY(
            !dalvo.lines().filter(QStringLiteral("Screen encoder finished the file")).isEmpty());
        QCOMPARE(QDir(_records).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 1);
        // The recording was handed over and deleted after the analysis, as on X11.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(home + QStringLiteral("/.korvel/recordings"))
                                     .entryList({QStringLiteral("*.mp4")}, QDir::Files)
                                     .isEmpty(),
                                 10000);

        // Ended like a log-out: a clean exit.
        ::kill(dalvo.process().processId(), SIGTERM);
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
    }
};

KORVEL_TEST_MAIN(WaylandEndToEndTest)
#include "test_wayland_end_to_end.moc"
