// Nothing recorded is lost on the way out, and what was kept can be analysed later: the real
// dalvo with the real ffmpeg on an X display of the test's own (so it runs beside the tests
// that share :0), ended by the session's signals mid-recording, then started again with the
// loopback analysis service.
#include "desktop_session.h"
#include "fixtures/service_fixture.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>

#include <csignal>
#include <memory>

// Xlib last: its macros (KeyPress, None, ...) clash with Qt's names.
#include "private_display.h"

using testutil::DesktopSession;
using testutil::Program;

using testutil::mp4_duration;
using testutil::press_hotkey;
using testutil::recordings;

namespace {

// Where the program's visible window of the given size is, as the X server has it: 130x36 is
// the REC pill, 260x40 the status pill.
QPoint window_position(Program& dalvo, const QSize& size) {
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid",
                                             QString::number(dalvo.process().processId())});
    search.waitForFinished(20000);
    for (const QByteArray& id : search.readAllStandardOutput().split('\n')) {
        if (id.trimmed().isEmpty())
            continue;
        QProcess geometry;
        geometry.start(QStringLiteral("xdotool"),
                       {"getwindowgeometry", "--shell", QString::fromLatin1(id.trimmed())});
        geometry.waitForFinished(20000);
        QMap<QString, int> values;
        for (const QByteArray& line : geometry.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> kv = line.trimmed().split('=');
            if (kv.size() == 2)
                values[QString::fromLatin1(kv[0])] = kv[1].toInt();
        }
        if (values.value("WIDTH") == size.width() && values.value("HEIGHT") == size.height())
            return {values.value("X"), values.value("Y")};
    }
    return {-1, -1};
}

QStringList labels(const QJsonArray& items) {
    QStringList out;
    for (const QJsonValue& v : items) {
        const QJsonObject e = v.toObject();
        if (e.value(QStringLiteral("visible")).toBool() &&
            e.value(QStringLiteral("type")).toString() != QStringLiteral("separator"))
            out << e.value(QStringLiteral("label")).toString();
    }
    return out;
}

} // namespace

class KeepingRecordingsTest : public QObject {
    Q_OBJECT
    testutil::PrivateDisplay _display;
    std::unique_ptr<testutil::Desk> _desk; // holds the two-monitor layout while it lives
    DesktopSession _session;
    testutil::ServiceFixture _service;
    int _first_event = 0;
    QStringList _homes; // one per signal, each with its kept recording

    bool started(Program& dalvo, QProcessEnvironment env) {
        env.insert(QStringLiteral("DISPLAY"), _display.name());
        const int from = _session.mark();
        dalvo.start(env);
        return !_session.wait_for(QStringLiteral("props"), 60000, from).isEmpty() &&
               !dalvo.wait_for_line(QRegularExpression(QStringLiteral("Hotkey registered$")))
                    .isEmpty();
    }

private slots:
    void initTestCase() {
        // Two monitors side by side, the pointer on the second: that one is recorded, and the
        // REC pill appears there.
        const QString display = _display.start(QStringLiteral("3200x1080x24"));
        QVERIFY(!display.isEmpty());
        qputenv("DISPLAY", display.toLatin1()); // where xdotool presses the hotkey
        _desk = std::make_unique<testutil::Desk>(display);
        QVERIFY(_desk->ok());
        _desk->set_monitors({QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)});
        _desk->pointer_to(QPoint(2500, 500));
        QVERIFY2(_session.start(), qPrintable(_session.error()));
        QVERIFY2(_service.start(testutil::home() + QStringLiteral("/service")),
                 qPrintable(_service.error()));
        QVERIFY(_service.set_control(
            {{"/analyze", {{"body", R"({"summary":"Kept recording analysed"})"}}}}));
    }
    void init() { _first_event = _session.mark(); }
    void cleanup() {
        if (QTest::currentTestFailed())
            _session.print_events(_first_event);
    }

    void signal_mid_recording_keeps_the_file_data() {
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM (log-out, shutdown)") << int(SIGTERM) << "SIGTERM";
        QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT) << "SIGINT";
        QTest::newRow("SIGHUP (terminal closed)") << int(SIGHUP) << "SIGHUP";
    }
    void signal_mid_recording_keeps_the_file() {
        QFETCH(int, signal_number);
        QFETCH(QString, name);
        const QString home = testutil::home() + QStringLiteral("/") + name;
        QDir().mkpath(home);
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QVERIFY(started(dalvo, _session.program_environment(home)));

        // The microphone stays on: where it cannot be opened the recording goes on without it
        // (its notification holds the tray's tooltip meanwhile, so the log tells the start).
        QVERIFY(press_hotkey());
        QVERIFY2(!dalvo.wait_for_line(QRegularExpression(QStringLiteral("ffmpeg started: PID")))
                      .isEmpty(),
                 qPrintable(dalvo.lines().join('\n')));
        const QString folder = home + QStringLiteral("/.korvel/recordings");
        QTRY_VERIFY_WITH_TIMEOUT(
            !recordings(home).isEmpty() &&
                QFileInfo(folder + QLatin1Char('/') + recordings(home)[0]).size() > 0,
            30000);
        QElapsedTimer recording;
        recording.start();
        // 20 px in from the top-right corner of the second monitor.
        QTRY_COMPARE_WITH_TIMEOUT(window_position(dalvo, QSize(130, 36)),
                                  QPoint(1920 + 1280 - 1 - 130 - 20, 20), 20000);
        // A recording needs real seconds to pass.
        QTest::qWait(2000);
        QCOMPARE(::kill(pid_t(dalvo.process().processId()), signal_number), 0);
        QVERIFY(dalvo.wait_for_exit(30000));
        const double recorded = recording.elapsed() / 1000.0;
        QCOMPARE(dalvo.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(dalvo.process().exitCode(), 0);
        QVERIFY(!dalvo
                     .wait_for_line(
                         QRegularExpression(QStringLiteral("Received %1, stopping").arg(name)))
                     .isEmpty());
        QVERIFY(!dalvo.wait_for_line(QRegularExpression(QStringLiteral("ffmpeg stopped cleanly")))
                     .isEmpty());

        const QStringList files = recordings(home);
        QCOMPARE(files.size(), 1);
        const double duration =
            mp4_duration(home + QStringLiteral("/.korvel/recordings/") + files.first());
        // ffmpeg's own start-up is not in the file, so it may be a little shorter.
        QVERIFY2(
            duration > 0 && duration <= recorded + 0.5 && duration >= recorded - 2.0,
            qPrintable(QStringLiteral("file %1 s, recorded %2 s").arg(duration).arg(recorded)));
        _homes << home;
    }

    void kept_recording_is_offered_and_analysed() {
        QVERIFY(!_homes.isEmpty());
        const QString home = _homes.first();
        const QString folder = home + QStringLiteral("/.korvel/recordings/");
        const QString kept = recordings(home).first();
        // Beside it, one that was never finished and one that is empty.
        testutil::write_file(folder + QStringLiteral("dalvo_20200101_000000.mp4"),
                             QByteArray("\0\0\0\x18"
                                        "ftypisom\0\0\x02\0isomiso2"
                                        "\0\0\0\x08mdat",
                                        32));
        testutil::write_file(folder + QStringLiteral("dalvo_20200101_000001.mp4"), QByteArray());

        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QProcessEnvironment env = _session.program_environment(home);
        env.insert(QStringLiteral("KORVEL_API_URL"), _service.base_url());
        const int start = _session.mark();
        const auto damaged_note = [](const QJsonObject& e) {
            return e.value(QStringLiteral("body"))
                .toString()
                .startsWith(QStringLiteral("2 recording(s) could not be analysed"));
        };
        QVERIFY(started(dalvo, env));
        QVERIFY(!_session.wait_for(QStringLiteral("notification"), 20000, start, damaged_note)
                     .isEmpty());
        QCOMPARE(QDir(folder + QStringLiteral("damaged")).entryList(QDir::Files),
                 QStringList({"dalvo_20200101_000000.mp4", "dalvo_20200101_000001.mp4"}));
        QCOMPARE(recordings(home), QStringList{kept});
        QStringList menu = labels(_session.menu());
        QCOMPARE(menu.mid(menu.indexOf(QStringLiteral("Quit"))),
                 QStringList({"Quit", "Analyze kept recording (1)"}));

        _service.clear_records();
        const int from = _session.mark();
        QVERIFY(_session.click(QStringLiteral("Analyze kept recording (1)")));
        // The usual outcome: the notification of a delivered diagnosis.
        QVERIFY(!_session
                     .wait_for(QStringLiteral("notification"), 60000, from,
                               [](const QJsonObject& e) {
                                   return e.value(QStringLiteral("body")).toString() ==
                                          QStringLiteral(
                                              "Analysis complete -- paste into any AI tool");
                               })
                     .isEmpty());
        const auto records = _service.records();
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records[0]["multipart"]["parts"][0]["filename"].get<std::string>(),
                 kept.toStdString());
        QVERIFY(recordings(home).isEmpty()); // deleted after the analysis, as usual
        QTRY_VERIFY(
            !labels(_session.menu()).contains(QStringLiteral("Analyze kept recording (1)")));
        // The damaged ones were reported once, and are not offered.
        int reported = 0;
        for (qsizetype i = start; i < _session.events().size(); ++i)
            reported += _session.events()[i].value(QStringLiteral("event")).toString() ==
                            QStringLiteral("notification") &&
                        damaged_note(_session.events()[i]);
        QCOMPARE(reported, 1);

        QVERIFY(_session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
    }

    // The status pill follows the recording to its monitor too.
    void status_pill_on_the_recorded_monitor() {
        const QString home = testutil::home() + QStringLiteral("/status");
        QDir().mkpath(home);
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QProcessEnvironment env = _session.program_environment(home);
        env.insert(QStringLiteral("KORVEL_API_URL"), _service.base_url());
        QVERIFY(started(dalvo, env));
        QVERIFY(press_hotkey());
        QVERIFY(!dalvo.wait_for_line(QRegularExpression(QStringLiteral("ffmpeg started: PID")))
                     .isEmpty());
        QVERIFY(press_hotkey());
        QTRY_COMPARE_WITH_TIMEOUT(window_position(dalvo, QSize(260, 40)),
                                  QPoint(1920 + 1280 - 1 - 260 - 20, 20), 20000);
        QVERIFY(_session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
    }
};

KORVEL_TEST_MAIN(KeepingRecordingsTest)
#include "test_keeping_recordings.moc"
