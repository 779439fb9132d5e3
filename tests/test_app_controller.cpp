// The controller's state machine and analysis outcome, with the real ScreenCapture (driving a
// stand-in ffmpeg), the real UploadWorker against a loopback service, and a stand-in hotkey
// listener that presses from its own thread.
#include "desktop_session.h"
#include "testutil.h"

#include "tray/app.h"
#include "tray/config.h"
#include "tray/hotkey/hotkey_listener.h"
#include "tray/log.h"
#include "tray/permissions.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace korvel {
// Reads the pill's wording straight from the overlay. TrayAppProbe::status_pill_text passes it on,
// so stop_outcomes can compare the exact text, cut at the pill's limit, without rendering
// anything.
struct StatusOverlayProbe {
    static QString text(const StatusOverlay& o) { return o._text; }
};
// Gives the seconds the REC pill counts with. The microphone test needs this number: a pill that
// comes up late must already stand at 1 or more, not begin at 0.
struct RecordingOverlayProbe {
    static int elapsed(const RecordingOverlay& o) { return o._elapsed; }
};
// Reaches into the controller's own widgets and handlers, so the tests compare what the user would
// see and not a copy of it. Except for the capture, the members are used without a null check, so
// a probe call needs a fully constructed TrayApp, and it belongs on the thread that owns the
// widgets.
class TrayAppProbe {
public:
    static QString status_pill_text(TrayApp& a) {
        return StatusOverlayProbe::text(*a._status_overlay);
    }
    static QString tooltip(TrayApp& a) { return a._tray_icon->toolTip(); }
    static QString status(TrayApp& a) { return a._status_action->text(); }
    static QString last_session(TrayApp& a) { return a._last_session_action->text(); }
    static bool last_session_enabled(TrayApp& a) { return a._last_session_action->isEnabled(); }
    static bool rec_pill(TrayApp& a) { return a._overlay->isVisible(); }
    static bool status_pill(TrayApp& a) { return a._status_overlay->isVisible(); }
    // The capture pointer is tested first, so the answer is false both when there is no capture
    // object and when there is one that is not recording.
    static bool capturing(TrayApp& a) { return a._capture && a._capture->is_recording(); }
    // Lists the menu from top to bottom with each separator as "-", so one comparison checks
    // wording, grouping and order together: "Idle", "-", "Enable mic" and so on.
    static QStringList menu_texts(TrayApp& a) {
        QStringList texts;
        for (QAction* action : a._menu->actions())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return texts;
    }
    // Runs the quit handler directly, without going through the menu entry. The TrayApp object
    // still exists afterwards, which lets a test look at it before destroying it.
    static void quit(TrayApp& a) { a._quit(); }
    static int rec_pill_seconds(TrayApp& a) { return RecordingOverlayProbe::elapsed(*a._overlay); }
    // Triggers the first entry whose text matches exactly, count included: "Analyze kept recording
    // (2)" is not found once the entry reads (1). False therefore also tells the caller that the
    // menu is not in the expected state. It returns right after trigger(), because the handler may
    // change the menu and the entry itself.
    static bool trigger(TrayApp& a, const QString& text) {
        for (QAction* action : a._menu->actions()) {
            if (action->text() == text) {
                action->trigger();
                return true;
            }
        }
        return false;
    }
    // QAction::setChecked emits toggled but not triggered, so the handler is also called by hand.
    // This keeps the check mark and the setting in step whichever of the two signals the menu
    // entry is connected to.
    static void toggle_mic(TrayApp& a, bool on) {
        a._mic_action->setChecked(on);
        a._toggle_mic(on);
    }
};
} // namespace korvel

using namespace korvel;

namespace {

// Presses come from a thread of their own, as the platform listener's do.
std::mutex g_press_mutex;
// The callback of the hotkey registered last, or null when none is registered. It is guarded by
// g_press_mutex because press() reads it from another thread. wayland_start_up also uses it to
// tell whether a listener was started.
std::function<void()> g_on_press;

// Stands in for the platform's hotkey listener. It ignores the key combination and keeps one
// callback in a global, since the controller owns the listener and the tests have no pointer to
// it. A second registration would replace the first, and the id is always 1.
class StandInListener : public HotkeyListener {
public:
    int register_hotkey(const HotkeyCombination&, std::function<void()> on_press) override {
        std::lock_guard<std::mutex> lock(g_press_mutex);
        g_on_press = std::move(on_press);
        return 1;
    }
    void unregister_hotkey(int) override {
        // press() holds the same mutex while it runs the callback, so this waits for a press in
        // progress. Once it has returned, no press can call into a controller that is being
        // destroyed.
        std::lock_guard<std::mutex> lock(g_press_mutex);
        g_on_press = nullptr;
    }
};

// Calls the registered callback on a new thread and joins it, so the callback has returned when
// press() does. The controller may act on it later, from its event loop, which is why the tests
// follow a press with QTRY_ checks. The callback must not wait for the main thread, which is
// blocked in join(), nor register or unregister a hotkey, which would lock the mutex a second
// time.
void press() {
    std::thread([] {
        std::lock_guard<std::mutex> lock(g_press_mutex);
        if (g_on_press)
            g_on_press();
    }).join();
}

// Messages of the categories that start with "dalvo", in order. init() empties it before each test
// and each data row, so the counts taken from it belong to the current run.
QStringList g_log;
QtMessageHandler g_previous_handler = nullptr;
// Keeps the program's own messages and passes every message on to the handler that was there
// before, so the test output still shows them all. The category is tested for null before it is
// read.
void capture_log(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (context.category && QByteArray(context.category).startsWith("dalvo"))
        g_log << message;
    g_previous_handler(type, context, message);
}

// Counts the lines that equal the text completely. A line with the same beginning but another
// ending is not counted, so a changed log text makes these checks fail.
int log_count(const QString& line) {
    return static_cast<int>(g_log.count(line));
}

// What the controller told the user and the states it went through, from its signals, in
// order; a notification as "Notification (<icon>, <ms> ms): <text>".
QStringList g_notes;
// Filled from the state_changed signal, so a state that lasts too short a time for a QTRY_ check
// to notice is still recorded here.
QStringList g_states; // state_name of each

// Follows one TrayApp's signals into g_notes and g_states for as long as it lives.
struct Watch {
    // Starts both lists afresh, so nothing from an earlier TrayApp is left in them. The app is
    // also the context object of both connections: they end with the app, and the Watch itself has
    // nothing to undo. Signals sent during the TrayApp's construction come before this and are
    // missed; last_logged_notification covers those.
    explicit Watch(TrayApp& app) {
        g_notes.clear();
        g_states.clear();
        QObject::connect(&app, &TrayApp::notified, &app,
                         [](const QString& text, QSystemTrayIcon::MessageIcon icon, int ms) {
                             // Each icon other than Warning is written as "information". The text
                             // is inserted last, so a percent sign followed by a digit in it is
                             // not taken for another placeholder. A failed upload gives
                             // "Notification (warning, 8000 ms): Analysis failed: HTTP 500".
                             g_notes << QStringLiteral("Notification (%1, %2 ms): %3")
                                            .arg(icon == QSystemTrayIcon::Warning
                                                     ? QStringLiteral("warning")
                                                     : QStringLiteral("information"))
                                            .arg(ms)
                                            .arg(text);
                         });
        QObject::connect(&app, &TrayApp::state_changed, &app, [](AppState state) {
            g_states << QString::fromLatin1(state_name(state));
        });
    }
};

// The caller takes g_notes.size() as the mark beforehand. With a mark of 2 and three notes this
// returns the third; with nothing new it returns an empty list.
QStringList notifications_since(qsizetype from) {
    return g_notes.mid(from);
}

// Returns an empty string when nothing has been notified since the Watch was made, so comparing
// with QString() checks that the user was told nothing.
QString last_notification() {
    return g_notes.isEmpty() ? QString() : g_notes.last();
}

// A notification given while the TrayApp was being made, before anything could watch it: its
// log line has the same form.
QString last_logged_notification() {
    // Searched from the end, so the newest notification wins when the start-up logged more than
    // one.
    for (auto it = g_log.crbegin(); it != g_log.crend(); ++it)
        if (it->startsWith(QLatin1String("Notification (")))
            return *it;
    return QString();
}

// A loopback analysis service. It answers each POST /analyze as `mode` says; "hold" keeps the
// request open until release() answers it with a diagnosis.
class Service : public QObject {
public:
    // Looked at when a request has arrived completely, so a test can change it between two
    // uploads. "hold", "500" and "503" have branches of their own; any other value gets a 200 with
    // the current body.
    QString mode = QStringLiteral("ok");
    QByteArray body = R"({"summary":"Button does nothing","confidence":"HIGH","extra":[1]})";
    // Counts complete requests, held ones included, and goes up before the answer is sent. A value
    // of 1 in "hold" mode thus means that the upload has arrived and its sender is waiting.
    int requests = 0;

    // Port 0 lets the system pick a free port, which port() then reports. The loop takes every
    // waiting connection, because several may have arrived by the time the signal is handled.
    bool listen(quint16 port = 0) {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        });
        return server.listen(QHostAddress::LocalHost, port);
    }
    quint16 port() const { return server.serverPort(); }
    void close() { server.close(); }
    // The list is emptied before the answers go out, so each held request is answered once and a
    // second call does nothing. The answer uses the body as it is now, not as it was when the
    // request came in.
    void release() {
        for (QTcpSocket* socket : std::exchange(held, {}))
            answer(socket, "200 OK", body);
    }

private:
    // Collects one request piece by piece, since readyRead may deliver any part of it. It returns
    // without an answer until the blank line and then the whole body are there: with the head
    // ending at byte 100 and a content length of 20, it waits for 100 + 4 + 20 = 124 bytes.
    void read(QTcpSocket* socket) {
        QByteArray& buffer = buffers[socket];
        buffer += socket->readAll();
        const qsizetype head_end = buffer.indexOf("\r\n\r\n");
        if (head_end < 0)
            return;
        const QByteArray head = buffer.left(head_end).toLower();
        const qsizetype at = head.indexOf("content-length:");
        // 15 is the length of "content-length:". The head was lowered before the search, so the
        // header is found in any spelling: for "Content-Length: 42" the part cut out is " 42",
        // which becomes 42. Without the header the body counts as empty.
        const qsizetype length =
            at < 0 ? 0
                   : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        if (buffer.size() < head_end + 4 + length)
            return;
        ++requests;
        if (mode == QLatin1String("hold"))
            held << socket;
        else if (mode == QLatin1String("500"))
            answer(socket, "500 Internal Server Error", "{}");
        else if (mode == QLatin1String("503"))
            answer(socket, "503 Service Unavailable\r\nRetry-After: 30", "{}");
        else
            answer(socket, "200 OK", body);
    }
    // The status may bring a header with it: "503 Service Unavailable" followed by a line break
    // and "Retry-After: 30" becomes the status line and one more header. disconnectFromHost()
    // closes the socket after the pending bytes are written, so the answer is not cut off.
    void answer(QTcpSocket* socket, const QByteArray& status, const QByteArray& payload) {
        socket->write(
            "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
            QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload);
        socket->disconnectFromHost();
    }

    QTcpServer server;
    // What each connection has sent so far. The bytes are kept per socket because the parts of two
    // uploads may arrive in turn.
    QHash<QTcpSocket*, QByteArray> buffers;
    // Complete requests that wait for release() to answer them. The sockets stay open meanwhile,
    // even after the controller's own time limit has passed.
    QList<QTcpSocket*> held;
};

// Lies under the home folder of the test process. Several tests remove this folder with everything
// in it, so the home folder must be one made for the tests.
QString recordings() {
    return QDir::homePath() + QStringLiteral("/.korvel/recordings");
}

} // namespace

// Each test makes its own TrayApp but shares the service, the seams and the session bus. Qt Test
// runs the slots in the order they are declared, and that order matters: no_connection closes the
// service for good, so a test that needs an answer has to stand before it.
class AppControllerTest : public QObject {
    Q_OBJECT
    Service service;
    testutil::DesktopSession session; // a session bus, started by the first test needing one
    QByteArray path_with_ffmpeg;
    QString args_file;
    TrayAppSeams seams;

    // The session's notification service for the notifications of the TrayApp made next.
    auto use_notification_service() {
        // QVERIFY2 leaves its function with a plain return, which a function that returns a value
        // cannot contain. The lambda gives it a void function to return from.
        if (session.bus_address().isEmpty())
            [this] { QVERIFY2(session.start(), qPrintable(session.error())); }();
        const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().toUtf8());
        // The caller has to keep the guard in a variable declared before its TrayApp. Dropped at
        // once, it would put the old bus address back before the controller is made; declared
        // first, it is destroyed after the controller. An address that was empty or missing before
        // is removed again.
        return qScopeGuard([saved] {
            if (saved.isEmpty())
                qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            else
                qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
        });
    }

    // Makes a recording that looks left over from earlier: 30 minutes sets its modification time
    // back by 1800 seconds. The file is opened for reading and writing because setFileTime needs
    // an open file, and opening it for writing alone would empty it.
    static void kept_file(const QString& name, const QByteArray& bytes, int minutes_ago) {
        const QString path = recordings() + QLatin1Char('/') + name;
        testutil::write_file(path, bytes);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutes_ago),
                                 QFileDevice::FileModificationTime));
    }

private slots:
    void initTestCase() {
        // Installed before any TrayApp exists, so the messages of the first start-up are caught as
        // well.
        g_previous_handler = qInstallMessageHandler(capture_log);
        QVERIFY(service.listen());
        // Fixed before anything reads the configuration, as at program start.
        qputenv("KORVEL_API_URL", "http://127.0.0.1:" + QByteArray::number(service.port()));
        path_with_ffmpeg = QFile::encodeName(testutil::fixture(QStringLiteral("app_ffmpeg"))) +
                           ':' + qgetenv("PATH");
        qputenv("PATH", path_with_ffmpeg);
        args_file = testutil::home() + QStringLiteral("/ffmpeg-args.txt");
        qputenv("FAKE_FFMPEG_ARGS", QFile::encodeName(args_file));
        // A factory and not an object, because each TrayApp gets a listener of its own. press()
        // still reaches it through the global callback.
        seams.hotkey_listener = [] { return std::make_unique<StandInListener>(); };
        // Neither the test display nor a sound device decides the command line.
        seams.capture.screen_area = [] {
            return ScreenArea{QStringLiteral(":0"), QRect(0, 0, 1920, 1080)};
        };
        // An empty result stands for a microphone that works.
        // the_rec_pill_waits_for_the_microphone_warning returns a text here instead and gets the
        // warning.
        seams.capture.mic_probe = [] { return std::optional<QString>(); };
    }

    // Runs before each test and each data row, and undoes what they change in the environment, the
    // service mode and the time limits. It leaves the recordings folder, the diagnosis file and
    // service.body alone: a test that changes those has to clean up after itself.
    void init() {
        g_log.clear();
        service.requests = 0;
        service.mode = QStringLiteral("ok");
        qputenv("FAKE_FFMPEG_MODE", "record");
        qputenv("PATH", path_with_ffmpeg);
        seams.recording_limit_ms = 60000;
        seams.analysis_timeout_ms = 60000;
        QFile::remove(args_file);
    }

    // Expects "Quit" to be the last entry, which holds while the recordings folder has nothing to
    // offer; a kept recording would add an entry after it.
    void menu_and_idle_presentation_at_start() {
        TrayApp app(seams);
        const Watch watch(app);
        QCOMPARE(app.state(), AppState::IDLE);
        QCOMPARE(TrayAppProbe::tooltip(app), QStringLiteral("Korvel — Idle"));
        QCOMPARE(TrayAppProbe::menu_texts(app),
                 QStringList({"Idle", "-", "Enable mic", "-", "Session History", "-",
                              "No recent session", "-", "Quit"}));
        QCOMPARE(log_count(QStringLiteral("Hotkey callback set to _toggle_recording")), 1);
    }

    void recording_without_a_file_ends_in_recording_failed() {
        qputenv("FAKE_FFMPEG_MODE", "nofile");
        TrayApp app(seams);
        const Watch watch(app);
        press();
        // The press was made on another thread, so the state may change only once this thread's
        // event loop runs again. QTRY_COMPARE runs it while waiting.
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        QCOMPARE(TrayAppProbe::tooltip(app), QStringLiteral("Korvel — Recording... 60s remaining"));
        QCOMPARE(TrayAppProbe::status(app), QStringLiteral("Recording..."));
        QVERIFY(TrayAppProbe::rec_pill(app));
        // The countdown starts from the limit set in init(): 60000 ms gives 60 at first and 59 a
        // second later. Three seconds leave a slow machine room without letting the countdown
        // stand still.
        QTRY_COMPARE_WITH_TIMEOUT(TrayAppProbe::tooltip(app),
                                  QStringLiteral("Korvel — Recording... 59s remaining"), 3000);
        press();
        QTRY_COMPARE(app.state(), AppState::IDLE);
        QVERIFY(!TrayAppProbe::rec_pill(app));
        QVERIFY(TrayAppProbe::status_pill(app));
        QCOMPARE(TrayAppProbe::tooltip(app), QStringLiteral("Korvel — Idle"));
        QCOMPARE(TrayAppProbe::status(app), QStringLiteral("Idle"));
        QCOMPARE(log_count(QStringLiteral("IDLE -> RECORDING")), 1);
        QCOMPARE(log_count(QStringLiteral("RECORDING -> PROCESSING (stopping capture)")), 1);
        QCOMPARE(log_count(QStringLiteral("No recording file found, resetting to IDLE")), 1);
        QCOMPARE(last_notification(), QString()); // no notification for a missing file
        // The whole sequence is compared, because PROCESSING is too short here for a QTRY_ check
        // to be sure of seeing it.
        QCOMPARE(g_states, QStringList({"RECORDING", "PROCESSING", "IDLE"}));
    }

    void recorder_that_cannot_start_returns_to_idle() {
        qputenv("PATH", "/nonexistent");
        TrayApp app(seams);
        const Watch watch(app);
        press();
        // Waits for the log line and not for a state: RECORDING is left again at once, and IDLE
        // was already true before the press, so waiting for either could miss the failure or pass
        // too early.
        QTRY_COMPARE(log_count(QStringLiteral("IDLE -> RECORDING")), 1);
        QCOMPARE(app.state(), AppState::IDLE);
        QCOMPARE(TrayAppProbe::tooltip(app), QStringLiteral("Korvel — Idle"));
        QCOMPARE(TrayAppProbe::status(app), QStringLiteral("Idle"));
        QVERIFY(!TrayAppProbe::rec_pill(app));
        QVERIFY(TrayAppProbe::status_pill(app));
        QCOMPARE(last_notification(),
                 QStringLiteral("Notification (warning, 8000 ms): Recording failed: ffmpeg not "
                                "found — please reinstall Korvel"));
        QCOMPARE(g_states, QStringList({"RECORDING", "IDLE"}));
        // And the next press tries again.
        qputenv("PATH", path_with_ffmpeg);
        qputenv("FAKE_FFMPEG_MODE", "nofile");
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_COMPARE(app.state(), AppState::IDLE);
    }

    void mic_toggle_during_a_recording_changes_only_the_next() {
        qputenv("FAKE_FFMPEG_MODE", "nofile");
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        // Switched off while the first recording runs. The arguments checked below show that this
        // recording had already started with the microphone, and that the second one starts
        // without it.
        TrayAppProbe::toggle_mic(app, false);
        press();
        QTRY_COMPARE(app.state(), AppState::IDLE);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_COMPARE(app.state(), AppState::IDLE);
        QFile f(args_file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> runs = f.readAll().trimmed().split('\n');
        QCOMPARE(runs.size(), 2);
        QVERIFY(runs[0].contains("-f alsa -i default"));
        QVERIFY(!runs[1].contains("alsa"));
        // Puts the microphone back on, as this test found it: its first recording used alsa
        // without any toggle before it.
        TrayAppProbe::toggle_mic(app, true);
    }

    void auto_stop_runs_the_stop_path() {
        qputenv("FAKE_FFMPEG_MODE", "nofile");
        seams.recording_limit_ms = 300;
        seams.analysis_timeout_ms = 60000;
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        // There is no second press: the limit of 300 ms ends the recording. The log lines below
        // are the same as after a stop by hand.
        QTRY_COMPARE(app.state(), AppState::IDLE);
        QCOMPARE(log_count(QStringLiteral("RECORDING -> PROCESSING (stopping capture)")), 1);
        QCOMPARE(log_count(QStringLiteral("No recording file found, resetting to IDLE")), 1);
    }

    void diagnosis_is_delivered() {
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_COMPARE(app.state(), AppState::READY);
        QCOMPARE(TrayAppProbe::tooltip(app), QStringLiteral("Korvel -- Ready"));
        QCOMPARE(TrayAppProbe::status(app), QStringLiteral("Ready"));
        QCOMPARE(TrayAppProbe::last_session(app), QStringLiteral("Last: Button does nothing"));
        QVERIFY(TrayAppProbe::last_session_enabled(app));
        QCOMPARE(last_notification(),
                 QStringLiteral("Notification (information, 5000 ms): "
                                "Analysis complete -- paste into any AI tool"));
        QFile ipc(IPC_PATH());
        QVERIFY(ipc.open(QIODevice::ReadOnly));
        // Two things show in this beginning: the file is written with an indent of two spaces, and
        // the members keep the order of the service's answer. A QJsonObject would sort them and
        // put "confidence" first.
        QVERIFY(ipc.readAll().startsWith("{\n  \"summary\": \"Button does nothing\","));
        QVERIFY(QDir(recordings()).entryList(QDir::Files).isEmpty()); // uploaded, then deleted
        QVERIFY(g_log.contains(QStringLiteral("Diagnosis summary: Button does nothing")));
        // The offscreen platform has no clipboard: the Markdown went to the fallback file, and
        // one "Open diagnosis" entry serves every later fallback.
        QVERIFY(g_log.contains(QStringLiteral("Clipboard copy: FAILED (fell back to disk)")));
        QCOMPARE(TrayAppProbe::menu_texts(app).count(QStringLiteral("Open diagnosis")), 1);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        QCOMPARE(TrayAppProbe::last_session(app), QStringLiteral("Last: Button does nothing"));
        press();
        // Waits for the second delivery in the log, which the first one cannot satisfy. By then
        // the Markdown has gone to the fallback file twice, and the menu still has a single entry
        // for it.
        QTRY_COMPARE(log_count(QStringLiteral("PROCESSING -> READY (diagnosis received)")), 2);
        QCOMPARE(TrayAppProbe::menu_texts(app).count(QStringLiteral("Open diagnosis")), 1);
    }

    // The first column is not always a mode of the service: "array" and "too large" are handled in
    // the test itself, which swaps the body and leaves the service answering 200. The second
    // column is the beginning of the notification, so "Analysis failed: " leaves the rest of the
    // text open.
    void failures_return_to_idle_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("notification");
        QTest::newRow("service error") << "500"
                                       << "Analysis failed: HTTP 500";
        // A full queue or a database away: worth another try, which the kept recording offers.
        QTest::newRow("service busy") << "503"
                                      << "Korvel backend is busy. The recording is kept: try "
                                         "again in a minute with \"Analyze kept recording\".";
        QTest::newRow("not an object") << "array"
                                       << "Analysis failed: ";
        // Refused by the worker, so the main thread never copies or frees it.
        QTest::newRow("too large to save") << "too large"
                                           << "Could not save the diagnosis: it is too large";
    }
    void failures_return_to_idle() {
        QFETCH(QString, mode);
        QFETCH(QString, notification);
        QFile::remove(IPC_PATH());
        QDir(recordings()).removeRecursively();
        const QByteArray saved_body = service.body;
        // The size comes from the indent. The body holds 70000 numbers inside 500 nested arrays;
        // written out, each number gets a line of its own behind at least 500 x 2 = 1000 spaces,
        // and 70000 x 1000 is about 70 MB.
        if (mode == QLatin1String("array"))
            service.body = "[1,2]";
        else if (mode == QLatin1String("too large")) // ~70 MB of text from a 140 KB body
            service.body = R"({"summary":"deep","d":)" + QByteArray(500, '[') +
                           QByteArray("0,").repeated(70000) + "0" + QByteArray(500, ']') + "}";
        else
            service.mode = mode;
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_VERIFY(last_notification().startsWith(
            QStringLiteral("Notification (warning, 8000 ms): ") + notification));
        // The outcome is known, so the shared body is no longer needed. It goes back before the
        // remaining checks, each of which returns from the function when it fails and would leave
        // the wrong body for later tests.
        service.body = saved_body;
        QCOMPARE(app.state(), AppState::IDLE);
        QCOMPARE(TrayAppProbe::tooltip(app), QStringLiteral("Korvel — Idle"));
        QCOMPARE(QDir(recordings()).entryList(QDir::Files).size(), 1); // kept after a failure
        // The entry may appear a little after the notification, since the recordings are counted
        // again when the worker has finished. Hence the wait here, although the state is already
        // IDLE.
        QTRY_COMPARE(TrayAppProbe::menu_texts(app).last(),
                     QStringLiteral("Analyze kept recording (1)"));
        QVERIFY(!QFile::exists(IPC_PATH()));
        QDir(recordings()).removeRecursively();
    }

    // Each stop ends in one notification. A stop before the first picture sends and keeps
    // nothing; a file left without its index is moved aside, not sent; a damaged recording
    // found on the way is named in the outcome's own notification, not in a second one that
    // would hide it on desktops that show one at a time.
    void stop_outcomes_data() {
        QTest::addColumn<QByteArray>("ffmpeg");
        QTest::addColumn<QString>("service_mode");
        QTest::addColumn<bool>("damaged_found"); // an unfinished file appears meanwhile
        QTest::addColumn<AppState>("state");
        QTest::addColumn<QString>("pill");
        QTest::addColumn<QString>("notification"); // its start; "DAMAGED(n)" stands for the note
        QTest::addColumn<int>("uploads");
        const QString too_short =
            QStringLiteral("Notification (warning, 8000 ms): Recording too short: it ended "
                           "before its first picture. Record for at least a second.");
        QTest::newRow("stop before the first picture")
            << QByteArray("nopicture") << "ok" << false << AppState::IDLE << "Recording too short"
            << too_short << 0;
        QTest::newRow("stop before the first picture, a damaged one found")
            << QByteArray("nopicture") << "ok" << true << AppState::IDLE << "Recording too short"
            << too_short + "\nDAMAGED(1)" << 0;
        // The recording itself is the damaged one here, so the note is the whole message and
        // nothing is uploaded.
        QTest::newRow("file left without its index")
            << QByteArray("unfinished") << "ok" << false << AppState::IDLE << "Recording failed"
            << "Notification (warning, 8000 ms): DAMAGED(1)" << 0;
        QTest::newRow("upload fails, a damaged one found")
            << QByteArray("record") << "500" << true << AppState::IDLE << "Analysis failed"
            << "Notification (warning, 8000 ms): Analysis failed: HTTP 500" << 1;
        // A damaged recording turns a success into a warning shown for 8000 ms; without one the
        // same text is information for 5000 ms. The expected pill text is cut with the overlay's
        // own constant, so it follows a change of that limit.
        QTest::newRow("diagnosis delivered, a damaged one found")
            << QByteArray("record") << "ok" << true << AppState::READY
            << QStringLiteral("Saved to file (clipboard unavailable)")
                   .left(StatusOverlay::MAX_FAILED_CHARS)
            << "Notification (warning, 8000 ms): Analysis complete -- paste into any AI "
               "tool\nDAMAGED(1)"
            << 1;
    }
    void stop_outcomes() {
        QFETCH(QByteArray, ffmpeg);
        QFETCH(QString, service_mode);
        QFETCH(bool, damaged_found);
        QFETCH(AppState, state);
        QFETCH(QString, pill);
        QFETCH(QString, notification);
        QFETCH(int, uploads);
        QDir(recordings()).removeRecursively();
        qputenv("FAKE_FFMPEG_MODE", ffmpeg);
        service.mode = service_mode;
        const QString damaged_note =
            QStringLiteral("%1 recording(s) could not be analysed because they were not "
                           "finished; moved to ") +
            recordings() + QStringLiteral("/damaged");
        // The data rows hold the short mark because the full note contains the path of the
        // recordings folder. The note is a template: arg(1) fills in the number of recordings
        // moved.
        notification.replace(QStringLiteral("DAMAGED(1)"), damaged_note.arg(1));

        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        // Put there after the recording has begun, so the check at start-up cannot have found it
        // and the stop has to. The length 8 is passed because the content starts with zero bytes,
        // where a plain string would end.
        if (damaged_found)
            kept_file(QStringLiteral("dalvo_20200101_000000.mp4"), QByteArray("\0\0\0\x08mdat", 8),
                      60);
        // Marks the end of what was notified up to now, so that the check below counts the stop's
        // own notifications.
        const qsizetype from = g_notes.size();
        press();
        QTRY_COMPARE(app.state(), state);
        QTRY_COMPARE(notifications_since(from).size(), 1);
        QVERIFY2(notifications_since(from).first().startsWith(notification),
                 qPrintable(notifications_since(from).first()));
        if (damaged_found)
            QVERIFY(notifications_since(from).first().endsWith(damaged_note.arg(1)));
        QCOMPARE(TrayAppProbe::status_pill_text(app), pill);
        QCOMPARE(service.requests, uploads);
        // Nothing without a picture is kept or offered; a failed upload keeps its recording.
        const QStringList left =
            QDir(recordings()).entryList({QStringLiteral("*.mp4")}, QDir::Files);
        QCOMPARE(left.size(), service_mode == QLatin1String("500") ? 1 : 0);
        // However many recordings are kept, the menu has one entry with the number in it. With one
        // file left at most, the number of entries and the number of files must agree.
        QCOMPARE(TrayAppProbe::menu_texts(app).filter(QStringLiteral("Analyze kept")).size(),
                 left.size());
        QDir(recordings()).removeRecursively();
        QFile::remove(IPC_PATH());
    }

    void press_while_processing_is_ignored_and_timeout_fails() {
        service.mode = QStringLiteral("hold");
        seams.recording_limit_ms = 60000;
        seams.analysis_timeout_ms = 800;
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_COMPARE(g_log.contains(QStringLiteral("Upload worker started")), true);
        QCOMPARE(app.state(), AppState::PROCESSING);
        press();
        // Proves that the press has reached the controller. Without this wait the state check
        // after it could pass simply because the press had not been handled yet.
        QTRY_COMPARE(
            log_count(QStringLiteral("_toggle_recording called, current state=PROCESSING")), 1);
        QCOMPARE(app.state(), AppState::PROCESSING);
        QTRY_COMPARE(app.state(), AppState::IDLE);
        QCOMPARE(log_count(QStringLiteral("Analysis timed out after 60s")), 1);
        QCOMPARE(last_notification(), QStringLiteral("Notification (warning, 8000 ms): Analysis "
                                                     "failed: Analysis timed out. Try again."));

        // A new recording is under way when the old answer finally comes: it is delivered
        // (the recording it came from is already deleted) but the recording carries on.
        qputenv("FAKE_FFMPEG_MODE", "nofile");
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        service.release();
        QTRY_VERIFY(QFile::exists(IPC_PATH()));
        QTRY_VERIFY(g_log.contains(QStringLiteral("Late diagnosis received while RECORDING")));
        QCOMPARE(app.state(), AppState::RECORDING);
        QVERIFY(TrayAppProbe::capturing(app));
        QVERIFY(TrayAppProbe::rec_pill(app));
        QCOMPARE(TrayAppProbe::last_session(app), QStringLiteral("Last: Button does nothing"));
        press();
        QTRY_COMPARE(app.state(), AppState::IDLE);
        QDir(recordings()).removeRecursively();
        QFile::remove(IPC_PATH());
    }

    // The counterpart of the late answer during a recording: with nothing else under way, the
    // controller goes from IDLE to READY when the diagnosis comes after the time limit.
    void late_diagnosis_after_timeout_is_delivered_when_idle() {
        service.mode = QStringLiteral("hold");
        seams.recording_limit_ms = 60000;
        seams.analysis_timeout_ms = 500;
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_COMPARE(log_count(QStringLiteral("Analysis timed out after 60s")), 1);
        QCOMPARE(app.state(), AppState::IDLE);
        service.release();
        QTRY_COMPARE(app.state(), AppState::READY);
        QVERIFY(QFile::exists(IPC_PATH()));
    }

    void failing_ipc_write_never_leaves_processing() {
        QFile::remove(IPC_PATH());
        QVERIFY(QDir().mkpath(IPC_PATH())); // a folder where the file must go
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_VERIFY(last_notification().contains(QStringLiteral("Could not save the diagnosis: ")));
        QCOMPARE(app.state(), AppState::IDLE);
        QVERIFY(TrayAppProbe::status_pill(app));
        // Makes room for the file again, which later tests need. rmdir removes an empty folder and
        // no other, so it also checks that the failed write left nothing inside.
        QVERIFY(QDir().rmdir(IPC_PATH()));
    }

    void quit_while_recording_keeps_the_finished_file() {
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        TrayAppProbe::quit(app);
        // Checked without waiting: quitting has to end the capture before it returns, so that the
        // file is complete when the program goes.
        QVERIFY(!TrayAppProbe::capturing(app));
        QCOMPARE(QDir(recordings()).entryList(QDir::Files).size(), 1); // finished, not uploaded
        QCOMPARE(service.requests, 0);
        QDir(recordings()).removeRecursively();
    }

    void quit_during_an_upload_neither_waits_nor_crashes() {
        service.mode = QStringLiteral("hold");
        {
            TrayApp app(seams);
            const Watch watch(app);
            press();
            QTRY_COMPARE(app.state(), AppState::RECORDING);
            press();
            // The service counts a request when its whole body has arrived. From here on the
            // upload itself is over and the answer is all that is outstanding.
            QTRY_COMPARE(service.requests, 1); // the worker now waits for the answer
            QVERIFY(app.uploads_running());
            TrayAppProbe::quit(app);
        } // the controller is gone while its worker still waits for the service: had either
          // waited for the worker, the service would never have been released

        service.release();
        // The worker runs to its end on its own: it deletes the uploaded recording.
        QTRY_VERIFY(QDir(recordings()).entryList(QDir::Files).isEmpty());
    }

    // Left by a failed analysis or by the way out: offered at the start and after each
    // failure, the newest first, through the usual analysis; an unfinished one is never sent.
    void kept_recordings_are_offered_and_analysed() {
        // Five files cover the cases: two finished ones are offered, an empty one and one without
        // its index are moved aside, and one without a picture is removed. The names and the
        // modification times give the same order, so "newest" means the same file by either.
        QDir(recordings()).removeRecursively();
        const QByteArray finished =
            testutil::read_file(testutil::fixture(QStringLiteral("mp4/one_picture.mp4")));
        QVERIFY(!finished.isEmpty());
        kept_file(QStringLiteral("dalvo_20250101_120000.mp4"), finished, 30);
        kept_file(QStringLiteral("dalvo_20250101_120500.mp4"), finished, 20);
        kept_file(QStringLiteral("dalvo_20250101_121000.mp4"), QByteArray(), 10);
        kept_file(QStringLiteral("dalvo_20250101_121500.mp4"),
                  QByteArray("\0\0\0\x08mdat\0\0\0\x08free", 16), 5);
        // Finished without a single picture: removed, never offered or moved aside.
        kept_file(QStringLiteral("dalvo_20250101_120700.mp4"),
                  testutil::read_file(testutil::fixture(QStringLiteral("mp4/no_picture.mp4"))), 15);
        const auto kept = [] {
            // Looks at the recordings folder itself and not below it, so files moved to "damaged"
            // do not count as kept.
            return QDir(recordings()).entryList({QStringLiteral("*.mp4")}, QDir::Files, QDir::Name);
        };

        TrayApp app(seams);
        const Watch watch(app);
        QStringList menu = TrayAppProbe::menu_texts(app);
        // The list from "Quit" on shows both that the entry comes last and that there is just one,
        // with the two finished recordings counted in it.
        QCOMPARE(menu.mid(menu.indexOf(QStringLiteral("Quit"))),
                 QStringList({"Quit", "Analyze kept recording (2)"}));
        QCOMPARE(last_logged_notification(),
                 QStringLiteral("Notification (warning, 8000 ms): 2 recording(s) could not be "
                                "analysed because they were not finished; moved to ") +
                     recordings() + QStringLiteral("/damaged"));
        QCOMPARE(QDir(recordings() + QStringLiteral("/damaged")).entryList(QDir::Files),
                 QStringList({"dalvo_20250101_121000.mp4", "dalvo_20250101_121500.mp4"}));
        QVERIFY(!QFile::exists(recordings() + QStringLiteral("/dalvo_20250101_120700.mp4")));

        // A failure leaves it there and offers it again.
        service.mode = QStringLiteral("500");
        QVERIFY(TrayAppProbe::trigger(app, QStringLiteral("Analyze kept recording (2)")));
        // Compared without waiting: the trigger runs the handler on this thread, so the state has
        // changed by the time it returns, unlike after press().
        QCOMPARE(app.state(), AppState::PROCESSING);
        QCOMPARE(TrayAppProbe::tooltip(app), QStringLiteral("Korvel -- Analyzing..."));
        QVERIFY(TrayAppProbe::status_pill(app));
        QTRY_COMPARE(app.state(), AppState::IDLE);
        QCOMPARE(kept(), QStringList({"dalvo_20250101_120000.mp4", "dalvo_20250101_120500.mp4"}));
        // Counted again once the worker that had it is done.
        QTRY_COMPARE(TrayAppProbe::menu_texts(app).last(),
                     QStringLiteral("Analyze kept recording (2)"));

        // Success deletes it, the newest first, until none is left.
        service.mode = QStringLiteral("ok");
        QVERIFY(TrayAppProbe::trigger(app, QStringLiteral("Analyze kept recording (2)")));
        QTRY_COMPARE(app.state(), AppState::READY);
        // The recording of 12:05 is gone and the one of 12:00 remains, so the newer one was sent
        // first.
        QCOMPARE(kept(), QStringList{"dalvo_20250101_120000.mp4"});
        QVERIFY(TrayAppProbe::trigger(app, QStringLiteral("Analyze kept recording (1)")));
        QTRY_COMPARE(app.state(), AppState::READY);
        QVERIFY(kept().isEmpty());
        QVERIFY(TrayAppProbe::menu_texts(app).filter(QStringLiteral("Analyze kept")).isEmpty());
        // One request for the failed attempt and one for each of the two that succeeded. The
        // damaged files and the one without a picture were not sent.
        QCOMPARE(service.requests, 3);
    }

    // Left readable by an older version: narrowed at the start, before anything is offered.
    void existing_recordings_are_made_private() {
        QDir(recordings()).removeRecursively();
        const QString kept = recordings() + QStringLiteral("/dalvo_20250101_120000.mp4");
        const QString damaged = recordings() + QStringLiteral("/damaged/dalvo_20240101_120000.mp4");
        testutil::write_file(
            kept, testutil::read_file(testutil::fixture(QStringLiteral("mp4/one_picture.mp4"))));
        testutil::write_file(damaged, QByteArray("\0\0\0\x08mdat", 8));
        for (const QString& path : {recordings(), recordings() + QStringLiteral("/damaged")})
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
        for (const QString& path : {kept, damaged})
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        const auto mode_of = [](const QString& path) {
            // The mask keeps the permission bits and drops the file type, which st_mode also
            // holds. A file that cannot be examined gives 0, which matches none of the expected
            // modes.
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777)
                                                                           : 0;
        };
        TrayApp app(seams);
        const Watch watch(app);
        // Checked right after the constructor and without running the event loop, so the
        // permissions must have been narrowed during the construction. The folder of damaged
        // recordings and its files count too.
        QCOMPARE(mode_of(recordings()), 0700u);
        QCOMPARE(mode_of(recordings() + QStringLiteral("/damaged")), 0700u);
        QCOMPARE(mode_of(kept), 0600u);
        QCOMPARE(mode_of(damaged), 0600u);
        QDir(recordings()).removeRecursively();
    }

    // The desktop's notifications land where the pills are: an outcome's notification comes
    // once its pill has gone.
    void outcome_notifications_wait_for_their_pill_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("notification");
        QTest::newRow("delivered") << "ok"
                                   << "Analysis complete -- paste into any AI tool";
        QTest::newRow("failed") << "500"
                                << "Analysis failed: HTTP 500";
    }
    void outcome_notifications_wait_for_their_pill() {
        QFETCH(QString, mode);
        QFETCH(QString, notification);
        const auto restore = use_notification_service();
        service.mode = mode;
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        // Taken before the stop, so an event found later in the session's record cannot be one
        // from the start of the recording.
        const int from = session.mark();
        press();
        QTRY_VERIFY(app.state() == AppState::READY || app.state() == AppState::IDLE);
        // The pill must be up when the outcome is reached. Together with the last check this gives
        // the order: first the pill, then the notification once it has gone.
        QVERIFY(TrayAppProbe::status_pill(app));
        const QJsonObject note = session.wait_for(
            QStringLiteral("notification"), 20000, from, [&notification](const QJsonObject& e) {
                return e.value(QStringLiteral("body")).toString().startsWith(notification);
            });
        QVERIFY2(!note.isEmpty(), "no notification");
        QVERIFY(!TrayAppProbe::status_pill(app)); // it came after the pill had gone
    }

    // A diagnosis that comes late, during the next recording: its notification waits until
    // the REC pill has gone.
    void a_notification_during_a_recording_waits_for_its_stop() {
        const auto restore = use_notification_service();
        service.mode = QStringLiteral("hold");
        seams.analysis_timeout_ms = 300;
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_COMPARE(log_count(QStringLiteral("Analysis timed out after 60s")), 1);
        // The pill of the timeout has to go first, so that the REC pill is what holds the next
        // notification back.
        QTRY_VERIFY(!TrayAppProbe::status_pill(app));
        // Affects the second recording alone, whose upload is answered at once. The first request
        // stays held until release().
        service.mode = QStringLiteral("ok");
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        QVERIFY(TrayAppProbe::rec_pill(app));
        const int from = session.mark();
        service.release();
        QTRY_COMPARE(log_count(QStringLiteral("Late diagnosis received while RECORDING")), 1);
        const auto delivered = [](const QJsonObject& e) {
            return e.value(QStringLiteral("body")).toString() ==
                   QStringLiteral("Analysis complete -- paste into any AI tool");
        };
        // Whatever the service was sent so far has arrived by the answer to a later command.
        QVERIFY(session.command(QStringLiteral("notifications")).value("ok").toBool());
        QVERIFY(session.find(QStringLiteral("notification"), from, delivered).isEmpty());
        press();
        QVERIFY(
            !session.wait_for(QStringLiteral("notification"), 20000, from, delivered).isEmpty());
        // Lets the second recording's analysis begin to finish before the controller is destroyed
        // and the bus address is put back.
        QTRY_VERIFY(app.state() != AppState::PROCESSING);
    }

    // A microphone that fails at the start: its warning is shown at once, and the REC pill
    // comes up when the warning has gone, counting from the recording's start.
    void the_rec_pill_waits_for_the_microphone_warning() {
        const auto restore = use_notification_service();
        // A copy, so the failing probe stays in this test; init() does not reset the capture
        // seams.
        TrayAppSeams failing_mic = seams;
        failing_mic.capture.mic_probe = [] {
            return std::optional<QString>(QStringLiteral("no input device"));
        };
        TrayApp app(failing_mic);
        TrayAppProbe::toggle_mic(app, true);
        // Made after the app, so it runs while the app still exists, also when a check fails and
        // leaves the function early.
        const auto mic_off = qScopeGuard([&] { TrayAppProbe::toggle_mic(app, false); });
        const int from = session.mark();
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        const QJsonObject note =
            session.wait_for(QStringLiteral("notification"), 20000, from, [](const QJsonObject& e) {
                return e.value(QStringLiteral("body"))
                    .toString()
                    .startsWith(QStringLiteral("Microphone unavailable"));
            });
        QVERIFY2(!note.isEmpty(), "no microphone warning");
        QVERIFY(!TrayAppProbe::rec_pill(app));
        // The countdown reaching 59 shows that a second has passed with the pill held back. That
        // is what makes the check for at least 1 second below meaningful: a pill counting from its
        // own appearance would start at 0.
        QTRY_COMPARE_WITH_TIMEOUT(TrayAppProbe::tooltip(app),
                                  QStringLiteral("Korvel — Recording... 59s remaining"), 3000);
        QVERIFY(!TrayAppProbe::rec_pill(app));
        QVERIFY(session.command(QStringLiteral("dismiss %1").arg(note.value("id").toInt()))
                    .value("ok")
                    .toBool());
        QTRY_VERIFY(TrayAppProbe::rec_pill(app));
        QVERIFY(TrayAppProbe::rec_pill_seconds(app) >= 1);
        press();
        QTRY_VERIFY(app.state() != AppState::PROCESSING && app.state() != AppState::RECORDING);
    }

    void no_connection() {
        service.close(); // nothing listens any more: the connection is refused
        TrayApp app(seams);
        const Watch watch(app);
        press();
        QTRY_COMPARE(app.state(), AppState::RECORDING);
        press();
        QTRY_COMPARE(last_notification(),
                     QStringLiteral("Notification (warning, 8000 ms): Could not connect to Korvel "
                                    "backend. Is it running?"));
        QCOMPARE(app.state(), AppState::IDLE);
        QVERIFY(g_log.contains(QStringLiteral("Upload/analysis FAILED: no_connection")));
    }

    // Each row sets the first two columns and expects the other three. The toggle is expected
    // wherever there is a bus, and then the hint replaces the dialog.
    void wayland_start_up_data() {
        QTest::addColumn<bool>("x11");      // DISPLAY beside WAYLAND_DISPLAY (XWayland)
        QTest::addColumn<bool>("bus");      // a session bus, so the toggle can be offered
        QTest::addColumn<bool>("dialog");   // "Korvel — Wayland Detected" shown
        QTest::addColumn<bool>("listener"); // the X11 hotkey listener started
        QTest::addColumn<bool>("hint");     // told to bind `dalvo --toggle`
        QTest::newRow("XWayland, toggle offered") << true << true << false << true << true;
        QTest::newRow("Wayland only, toggle offered") << false << true << false << false << true;
        QTest::newRow("XWayland, no bus") << true << false << false << true << false;
        QTest::newRow("Wayland only, no bus") << false << false << true << true << false;
    }

    // Without the shortcuts portal (none on these buses): the dialog only when the toggle
    // cannot stand in either, and no X11 listener where there is no X display to listen on.
    void wayland_start_up() {
        QFETCH(bool, x11);
        QFETCH(bool, bus);
        QFETCH(bool, dialog);
        QFETCH(bool, listener);
        QFETCH(bool, hint);
        if (bus && session.bus_address().isEmpty())
            QVERIFY2(session.start(), qPrintable(session.error()));
        const QByteArray saved_bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
        PermissionSystem& sys = permission_system();
        const EnvLookup saved_env = sys.env;
        // Made before the first change, so a failing check also restores everything. An empty
        // saved value is taken to mean that the variable was not set, and it is removed again.
        const auto restore = qScopeGuard([&] {
            qunsetenv("WAYLAND_DISPLAY");
            qputenv("DBUS_SESSION_BUS_ADDRESS", saved_bus);
            if (saved_bus.isEmpty())
                qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            qputenv("XDG_RUNTIME_DIR", saved_runtime);
            if (saved_runtime.isEmpty())
                qunsetenv("XDG_RUNTIME_DIR");
            sys.env = saved_env;
        });
        qputenv("WAYLAND_DISPLAY", "wayland-test");
        // Answers for the two display variables and reports every other name as unset, so the
        // desktop running the test has no say. x11 is captured by value because the function is
        // stored in an object that outlives this scope.
        sys.env = [x11](const char* name) -> std::optional<QString> {
            if (qstrcmp(name, "WAYLAND_DISPLAY") == 0)
                return QStringLiteral("wayland-test");
            if (qstrcmp(name, "DISPLAY") == 0 && x11)
                return QStringLiteral(":0");
            return std::nullopt;
        };
        if (bus) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().toUtf8());
        } else {
            // Both have to go: without an address, D-Bus libraries may still find the session bus
            // through a socket in the runtime folder.
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            qunsetenv("XDG_RUNTIME_DIR");
        }

        QStringList dialogs;
        QTimer closer; // the dialog runs its own loop inside the set-up
        closer.setInterval(20);
        // The constructor of TrayApp blocks while the dialog is open, so the test cannot close it
        // afterwards. The timer still fires inside the dialog's loop, notes the title and presses
        // OK; with no dialog it does nothing.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                dialogs << box->windowTitle();
                box->button(QMessageBox::Ok)->click();
            }
        });
        closer.start();
        {
            TrayApp app(seams);
            const Watch watch(app);
            closer.stop();
            QCOMPARE(dialogs, dialog ? QStringList{QStringLiteral("Korvel — Wayland Detected")}
                                     : QStringList());
            {
                // The lock must be released before the app goes out of scope: unregistering the
                // hotkey takes the same mutex and would wait forever. The inner braces see to
                // that.
                std::lock_guard<std::mutex> lock(g_press_mutex);
                QCOMPARE(bool(g_on_press), listener);
            }
            QCOMPARE(log_count(QStringLiteral(
                         "This desktop gives Korvel no global hotkey. Bind the command \"dalvo "
                         "--toggle\" to Ctrl+Shift+Space in your keyboard settings (the README "
                         "shows how).")),
                     hint ? 1 : 0);
            QCOMPARE(log_count(QStringLiteral(
                         "Toggle offered on the session bus as org.korvel.Dalvo (dalvo --toggle)")),
                     bus ? 1 : 0);
        }
    }
};

KORVEL_TEST_MAIN(AppControllerTest)
#include "test_app_controller.moc"
