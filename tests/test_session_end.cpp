// The end of an X session as the session manager tells it: the real dalvo on an X display of
// the test's own, registered with a session manager that speaks XSMP (session_manager.cpp).
// A session save and a log-out the user cancels leave it recording; the real end ("save
// yourself" for the shutdown, then "die") ends it with the recording finished and kept.
#include "desktop_session.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

// Xlib last: its macros (KeyPress, None, ...) clash with Qt's names.
#include "private_display.h"

using testutil::DesktopSession;
using testutil::Program;

namespace {

// How long the recording runs at least before the session ends.
constexpr int kRecordingMs = 2000;

// The session manager: commands on its standard input, one event a line on its standard output.
class SessionManager {
public:
    SessionManager() {
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, &_process,
                         [this] { _read(); });
    }
    ~SessionManager() {
        if (_process.state() != QProcess::NotRunning) {
            _process.closeWriteChannel(); // end of input ends it
            if (!_process.waitForFinished(5000))
                testutil::end_process(_process);
        }
    }
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Starts it with its cookies written to `authority_file`; false when it did not come up.
    bool start(const QString& authority_file) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The ICE library does not free all of its listeners' records when they close.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan.isEmpty()
                                                       ? QStringLiteral("detect_leaks=0")
                                                       : asan + QStringLiteral(":detect_leaks=0"));
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral(KORVEL_SESSION_MANAGER), {authority_file});
        const QString listening = wait_for(QStringLiteral("listening"), 0);
        _network_ids = listening.section(QLatin1Char(' '), 1);
        return !_network_ids.isEmpty();
    }
    // What a client's SESSION_MANAGER variable holds.
    QString network_ids() const { return _network_ids; }

    // Written at once: the caller may block next without serving the event loop.
    void send(const QString& line) {
        _process.write(line.toUtf8() + '\n');
        _process.waitForBytesWritten(5000);
    }
    int mark() const { return int(_events.size()); }
    // Events from index `from` on, for a failing test's log.
    void print(int from) {
        _read();
        std::fprintf(stderr, "--- session manager events:\n%s\n--- its stderr:\n%s\n",
                     qPrintable(_events.mid(from).join(QLatin1Char('\n'))),
                     _process.readAllStandardError().constData());
    }
    // The first event `name` at index `from` or later, with its arguments; empty when it did not
    // come in time, or an error or the end of the client's connection came before it.
    QString wait_for(const QString& name, int from, int timeout_ms = 20000) {
        QString found;
        (void)QTest::qWaitFor(
            [&] {
                for (qsizetype i = from; i < _events.size(); ++i) {
                    const QString event = _events[i].section(QLatin1Char(' '), 0, 0);
                    if (event == name) {
                        found = _events[i];
                        return true;
                    }
                    if (event == QStringLiteral("disconnected") || event == QStringLiteral("error"))
                        return true;
                }
                return _process.state() == QProcess::NotRunning;
            },
            timeout_ms);
        return found;
    }

private:
    void _read() {
        _partial += _process.readAllStandardOutput();
        qsizetype nl;
        while ((nl = _partial.indexOf('\n')) >= 0) {
            _events.append(QString::fromUtf8(_partial.left(nl)));
            _partial.remove(0, nl + 1);
        }
    }

    QProcess _process;
    QByteArray _partial;
    QStringList _events;
    QString _network_ids;
};

// True while the process runs (a zombie has ended).
bool running(const QString& pid) {
    const QByteArray stat = testutil::read_file(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')'); // the name in parentheses may hold spaces
    return end > 0 && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

} // namespace

class SessionEndTest : public QObject {
    Q_OBJECT
    testutil::PrivateDisplay _display;
    DesktopSession _session;
    QTemporaryDir _dir;
    SessionManager _manager;
    Program _dalvo{QStringLiteral(KORVEL_DALVO)};
    QString _home;
    QString _ffmpeg_pid;
    QElapsedTimer _recording;
    int _first_event = 0; // where the running test's events and lines begin
    int _first_manager_event = 0;
    int _first_line = 0;

private slots:
    void initTestCase() {
        const QString display = _display.start(QStringLiteral("1280x800x24"));
        QVERIFY(!display.isEmpty());
        qputenv("DISPLAY", display.toLatin1()); // where xdotool presses the hotkey
        QVERIFY2(_session.start(), qPrintable(_session.error()));
        QVERIFY(_dir.isValid());
        QVERIFY(_manager.start(_dir.filePath(QStringLiteral("ICEauthority"))));
    }
    void init() {
        _first_event = _session.mark();
        _first_manager_event = _manager.mark();
        _first_line = int(_dalvo.lines().size());
    }
    void cleanup() {
        if (!QTest::currentTestFailed())
            return;
        _session.print_events(_first_event);
        _manager.print(_first_manager_event);
        std::fprintf(stderr, "--- dalvo stderr:\n%s\n",
                     qPrintable(_dalvo.lines().mid(_first_line).join('\n')));
    }

    void registers_and_records() {
        _home = testutil::home() + QStringLiteral("/user");
        QDir().mkpath(_home);
        QProcessEnvironment env = _session.program_environment(_home);
        env.insert(QStringLiteral("DISPLAY"), _display.name());
        env.insert(QStringLiteral("SESSION_MANAGER"), _manager.network_ids());
        env.insert(QStringLiteral("ICEAUTHORITY"), _dir.filePath(QStringLiteral("ICEauthority")));
        const int from = _session.mark();
        _dalvo.start(env);
        QVERIFY(!_manager.wait_for(QStringLiteral("registered"), 0, 60000).isEmpty());
        // The save a session manager asks of every new client: its local state.
        QVERIFY(!_manager.wait_for(QStringLiteral("save-complete"), 0).isEmpty());
        QVERIFY(!_session.wait_for(QStringLiteral("props"), 60000, from).isEmpty());
        QVERIFY(!_dalvo.wait_for_line(QRegularExpression(QStringLiteral("Hotkey registered$")))
                     .isEmpty());

        QVERIFY(testutil::press_hotkey());
        const QRegularExpression started(QStringLiteral("ffmpeg started: PID (\\d+)"));
        const QString line = _dalvo.wait_for_line(started);
        QVERIFY(!line.isEmpty());
        _ffmpeg_pid = started.match(line).captured(1);
        const QString folder = _home + QStringLiteral("/.korvel/recordings/");
        QTRY_VERIFY_WITH_TIMEOUT(!testutil::recordings(_home).isEmpty() &&
                                     QFileInfo(folder + testutil::recordings(_home)[0]).size() > 0,
                                 30000);
        _recording.start();
    }

    // Qt turns these into its commit-data and save-state requests; the session goes on.
    void session_goes_on_data() {
        QTest::addColumn<bool>("shutdown");
        QTest::newRow("session save") << false;
        QTest::newRow("cancelled log-out") << true;
    }
    void session_goes_on() {
        QFETCH(bool, shutdown);
        QVERIFY(!_ffmpeg_pid.isEmpty());
        const int from = _manager.mark();
        _manager.send(QStringLiteral("save-yourself both %1 any").arg(int(shutdown)));
        QVERIFY(!_manager.wait_for(QStringLiteral("save-yourself-done"), from).isEmpty());
        if (shutdown)
            _manager.send(QStringLiteral("shutdown-cancelled"));
        else
            QVERIFY(!_manager.wait_for(QStringLiteral("save-complete"), from).isEmpty());
        // Answered after all that: the program's event loop still runs.
        _manager.send(QStringLiteral("ping"));
        QVERIFY(!_manager.wait_for(QStringLiteral("pong"), from).isEmpty());
        QCOMPARE(_dalvo.process().state(), QProcess::Running);
        QCOMPARE(_dalvo.wait_for_line(
                     QRegularExpression(QStringLiteral("Shutting down|Stopping ffmpeg")), 0),
                 QString());
        QVERIFY(running(_ffmpeg_pid));
    }

    void session_end_keeps_the_recording() {
        QVERIFY(!_ffmpeg_pid.isEmpty());
        // A recording needs real seconds to pass.
        if (_recording.elapsed() < kRecordingMs)
            QTest::qWait(int(kRecordingMs - _recording.elapsed()));
        const int from = _manager.mark();
        _manager.send(QStringLiteral("save-yourself both 1 any"));
        QVERIFY(!_manager.wait_for(QStringLiteral("save-yourself-done"), from).isEmpty());
        _manager.send(QStringLiteral("die"));
        QVERIFY(_dalvo.wait_for_exit(30000));
        const double recorded = _recording.elapsed() / 1000.0;
        QCOMPARE(_dalvo.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(_dalvo.process().exitCode(), 0);
        QVERIFY(!_dalvo
                     .wait_for_line(QRegularExpression(
                         QStringLiteral("Shutting down \\(session end\\) in state RECORDING")))
                     .isEmpty());
        QVERIFY(!_dalvo.wait_for_line(QRegularExpression(QStringLiteral("ffmpeg stopped cleanly")))
                     .isEmpty());
        // It took its leave of the session manager.
        QVERIFY(!_manager.wait_for(QStringLiteral("closed"), from).isEmpty());

        const QStringList files = testutil::recordings(_home);
        QCOMPARE(files.size(), 1);
        const double duration =
            testutil::mp4_duration(_home + QStringLiteral("/.korvel/recordings/") + files.first());
        // Recorded throughout; ffmpeg's own start-up is not in the file, so it may be a little
        // shorter.
        QVERIFY2(
            duration > 0 && duration <= recorded + 0.5 && duration >= recorded - 2.0,
            qPrintable(QStringLiteral("file %1 s, recorded %2 s").arg(duration).arg(recorded)));
    }
};

KORVEL_TEST_MAIN(SessionEndTest)
#include "test_session_end.moc"
