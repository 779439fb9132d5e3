// The global hotkey against the real X server on :0, pressed with xdotool.
#include "testutil.h"

#include "tray/hotkey/hotkey.h"
#include "tray/log.h"

#include <QDir>
#include <QKeyEvent>
#include <QProcess>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace korvel;

namespace {

const QString kPressedLine = QStringLiteral(">>> HOTKEY PRESSED <<<");
const QString kReceivedLine =
    QStringLiteral(">>> Qt thread received hotkey event, calling callback <<<");

// Every record of the hotkey logger, with whether it came from the main thread.
struct LogRecord {
    QString message;
    bool main_thread;
};
std::mutex g_log_mutex;
std::vector<LogRecord> g_log;
QtMessageHandler g_previous_handler = nullptr;

void capture_log(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (context.category && QByteArray(context.category) == "dalvo.hotkey") {
        std::lock_guard lock(g_log_mutex);
        g_log.push_back({message, QThread::currentThread() == qApp->thread()});
    }
    if (g_previous_handler)
        g_previous_handler(type, context, message);
}

std::vector<LogRecord> hotkey_log() {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

int count_log(const QString& message) {
    int n = 0;
    for (const LogRecord& r : hotkey_log())
        n += r.message == message;
    return n;
}

bool xdotool(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

// The threads of this process that are named like the X11 listener's.
int listener_threads() {
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "hotkey-x11")
            ++n;
    }
    return n;
}

// The bridge's listener with a second combination on the same X connection and thread.
// Presses are handled strictly in order there, so once the marker has fired every earlier
// press has been handled, and whatever it posted is already in the main thread's queue.
struct ListenerWithMarker {
    HotkeyListener* listener = nullptr;
    std::atomic<int> markers{0};
    int marker_handle = 0;
    void add_marker() {
        marker_handle =
            listener->register_hotkey(HotkeyCombination::parse("alt+space"), [this] { ++markers; });
    }
};

// A listener that records what the bridge asks of it, for the rules that need no X server.
class RecordingListener : public HotkeyListener {
public:
    std::vector<std::string>* registered;
    std::vector<int>* unregistered;
    RecordingListener(std::vector<std::string>* r, std::vector<int>* u)
        : registered(r), unregistered(u) {}
    int register_hotkey(const HotkeyCombination& combination, std::function<void()>) override {
        registered->push_back(combination.text());
        return 40 + static_cast<int>(registered->size());
    }
    void unregister_hotkey(int handle) override { unregistered->push_back(handle); }
};

// The other program of the suppression tests: a focused window that prints every key press
// it receives, one line each: "press <key> <ctrl> <shift> <autorepeat>".
class KeyRecorder : public QWidget {
protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowActivate) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        return QWidget::event(e);
    }
    void keyPressEvent(QKeyEvent* e) override {
        std::printf("press %d %d %d %d\n", e->key(), (e->modifiers() & Qt::ControlModifier) != 0,
                    (e->modifiers() & Qt::ShiftModifier) != 0, e->isAutoRepeat());
        std::fflush(stdout);
    }
};

int run_key_recorder(int argc, char** argv) {
    QApplication app(argc, argv);
    KeyRecorder window;
    window.setWindowTitle(QStringLiteral("key recorder"));
    window.setGeometry(100, 100, 300, 200);
    window.show();
    window.activateWindow();
    return QApplication::exec();
}

// Starts the recorder in a child process and waits until its window has the focus.
class ChildRecorder {
public:
    QProcess proc;
    QStringList lines;
    bool start() {
        proc.setProgram(QCoreApplication::applicationFilePath());
        proc.setArguments({QStringLiteral("key_recorder")});
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start();
        return proc.waitForStarted() && wait_for(QStringLiteral("ready"));
    }
    void read() {
        while (proc.canReadLine())
            lines << QString::fromUtf8(proc.readLine()).trimmed();
    }
    bool wait_for(const QString& line, int times = 1) {
        for (int i = 0; i < 100; ++i) {
            read();
            if (lines.count(line) >= times)
                return true;
            if (!proc.waitForReadyRead(100) && proc.state() != QProcess::Running)
                return false;
        }
        return false;
    }
    ~ChildRecorder() {
        proc.kill();
        proc.waitForFinished();
    }
};

// Qt::Key_Space with Ctrl and Shift held, first press and auto-repeat.
const QString kCtrlShiftSpace = QStringLiteral("press 32 1 1 0");
const QString kCtrlShiftSpaceRepeat = QStringLiteral("press 32 1 1 1");

} // namespace

class X11HotkeyTest : public QObject {
    Q_OBJECT

    int _calls = 0;
    std::vector<QThread*> _call_threads;

    // A bridge on the real X11 listener with a marker combination beside it.
    std::unique_ptr<HotkeyBridge> make_bridge(ListenerWithMarker& marker) {
        std::unique_ptr<HotkeyListener> listener = make_platform_hotkey_listener();
        marker.listener = listener.get();
        auto bridge = std::make_unique<HotkeyBridge>(std::move(listener), OperatingSystem::LINUX);
        bridge->set_callback([this] {
            ++_calls;
            _call_threads.push_back(QThread::currentThread());
        });
        return bridge;
    }

    // Presses the marker and lets the main thread handle everything posted before it.
    bool settle(ListenerWithMarker& marker) {
        const int before = marker.markers;
        if (!xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}))
            return false;
        if (!QTest::qWaitFor([&] { return marker.markers > before; }, 5000))
            return false;
        QCoreApplication::processEvents();
        return true;
    }

private slots:
    void initTestCase() {
        QVERIFY2(qgetenv("DISPLAY") == ":0", "runs on the shared X display :0");
        g_previous_handler = qInstallMessageHandler(capture_log);
    }

    void init() {
        _calls = 0;
        _call_threads.clear();
        std::lock_guard lock(g_log_mutex);
        g_log.clear();
    }

    void press_reaches_the_callback_on_the_main_thread() {
        ListenerWithMarker marker;
        auto bridge = make_bridge(marker);
        bridge->start();
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")}));
        QTRY_COMPARE(_calls, 1);
        QCOMPARE(_call_threads.at(0), QThread::currentThread());

        // The press is logged on the listener's thread, its handling on the main thread.
        const auto log = hotkey_log();
        QStringList seen;
        for (const LogRecord& r : log)
            seen << r.message + (r.main_thread ? QStringLiteral(" @main") : QStringLiteral(""));
        QCOMPARE(seen,
                 (QStringList{QStringLiteral("Registering global hotkey: ctrl+shift+space @main"),
                              QStringLiteral("Hotkey registered @main"), kPressedLine,
                              kReceivedLine + QStringLiteral(" @main")}));
    }

    void two_quick_presses_give_two_calls() {
        ListenerWithMarker marker;
        auto bridge = make_bridge(marker);
        bridge->start();
        marker.add_marker();
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("0"),
                         QStringLiteral("ctrl+shift+space"), QStringLiteral("ctrl+shift+space")}));
        QVERIFY(settle(marker));
        QCOMPARE(_calls, 2);
        QCOMPARE(count_log(kPressedLine), 2);
    }

    void other_combinations_do_nothing_data() {
        QTest::addColumn<QString>("keys");
        QTest::newRow("ctrl+space") << "ctrl+space";
        QTest::newRow("shift+space") << "shift+space";
        QTest::newRow("ctrl+alt+shift+space") << "ctrl+alt+shift+space";
        QTest::newRow("super+ctrl+shift+space") << "super+ctrl+shift+space";
        QTest::newRow("ctrl+shift+a") << "ctrl+shift+a";
    }
    void other_combinations_do_nothing() {
        QFETCH(QString, keys);
        ListenerWithMarker marker;
        auto bridge = make_bridge(marker);
        bridge->start();
        marker.add_marker();
        QVERIFY(xdotool({QStringLiteral("key"), keys}));
        QVERIFY(settle(marker));
        QCOMPARE(_calls, 0);
        // The modifiers of the refused press were released, so the real one still works.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")}));
        QTRY_COMPARE(_calls, 1);
    }

    void after_stop_presses_do_nothing() {
        ListenerWithMarker marker;
        auto bridge = make_bridge(marker);
        bridge->start();
        marker.add_marker();
        bridge->stop();
        // The listener still runs for the marker, but the bridge's combination is gone.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")}));
        QVERIFY(settle(marker));
        QCOMPARE(_calls, 0);
        QCOMPARE(count_log(kPressedLine), 0);
        bridge->stop(); // a second stop does nothing

        // Once nothing is registered, the listener's thread is gone; registering again works.
        marker.listener->unregister_hotkey(marker.marker_handle);
        QCOMPARE(listener_threads(), 0);
        bridge->start();
        QCOMPARE(listener_threads(), 1);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")}));
        QTRY_COMPARE(_calls, 1);
        bridge.reset();
        QCOMPARE(listener_threads(), 0);
    }

    void press_before_set_callback_is_consumed() {
        HotkeyBridge bridge(nullptr, OperatingSystem::LINUX);
        bridge.start();
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")}));
        QTRY_COMPARE(count_log(kReceivedLine), 1);
        QCOMPARE(count_log(kPressedLine), 1);

        // Handled without a callback; other events still go to QObject.
        QEvent press(HotkeyBridge::hotkey_event_type());
        QVERIFY(bridge.event(&press));
        QCOMPARE(count_log(kReceivedLine), 2);
        QEvent other(QEvent::None);
        QVERIFY(!bridge.event(&other)); // QObject's own answer
        QCOMPARE(count_log(kReceivedLine), 2);
        // One type for every press, taken from Qt's user range and reserved there.
        QCOMPARE(HotkeyBridge::hotkey_event_type(), HotkeyBridge::hotkey_event_type());
        QVERIFY(HotkeyBridge::hotkey_event_type() >= QEvent::User);
        QVERIFY(HotkeyBridge::hotkey_event_type() <= QEvent::MaxUser);
        QVERIFY(QEvent::registerEventType() != HotkeyBridge::hotkey_event_type());
    }

    void the_focused_program_still_gets_the_keys() {
        ChildRecorder child;
        QVERIFY2(child.start(), "the recorder window did not get the focus");
        ListenerWithMarker marker;
        auto bridge = make_bridge(marker);
        bridge->start();
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")}));
        QTRY_COMPARE(_calls, 1);
        QVERIFY2(child.wait_for(kCtrlShiftSpace), qPrintable(child.lines.join('|')));
    }

    void holding_the_keys_fires_once() {
        ChildRecorder child;
        QVERIFY2(child.start(), "the recorder window did not get the focus");
        ListenerWithMarker marker;
        auto bridge = make_bridge(marker);
        bridge->start();
        marker.add_marker();
        QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+shift+space")}));
        // The focused window sees the X server's auto-repeat while the keys are held.
        const bool repeated = child.wait_for(kCtrlShiftSpaceRepeat, 3);
        // A keyboard that repeats by itself sends Space down again without a release.
        QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("space")}));
        QVERIFY(xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl+shift+space")}));
        QVERIFY2(repeated, qPrintable(child.lines.join('|')));
        QVERIFY(settle(marker));
        QCOMPARE(_calls, 1);
    }

    void registration_fails_clearly_without_a_display() {
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":87");
        HotkeyBridge bridge(nullptr, OperatingSystem::LINUX);
        QString error;
        try {
            bridge.start();
        } catch (const std::runtime_error& e) {
            error = QString::fromUtf8(e.what());
        }
        qputenv("DISPLAY", display);
        QVERIFY2(error.contains(QStringLiteral("no X display at \":87\"")), qPrintable(error));
        QCOMPARE(count_log(QStringLiteral("Registering global hotkey: ctrl+shift+space")), 1);
        QCOMPARE(count_log(QStringLiteral("Hotkey registered")), 0);
        bridge.stop(); // nothing registered: nothing to do
    }

    void combination_follows_the_system_data() {
        QTest::addColumn<OperatingSystem>("os");
        QTest::addColumn<QString>("combination");
        QTest::newRow("macOS") << OperatingSystem::MACOS << "command+shift+space";
        QTest::newRow("Windows") << OperatingSystem::WINDOWS << "ctrl+shift+space";
        QTest::newRow("Linux") << OperatingSystem::LINUX << "ctrl+shift+space";
        QTest::newRow("other") << OperatingSystem::OTHER << "ctrl+shift+space";
    }
    void combination_follows_the_system() {
        QFETCH(OperatingSystem, os);
        QFETCH(QString, combination);
        std::vector<std::string> registered;
        std::vector<int> unregistered;
        {
            HotkeyBridge bridge(std::make_unique<RecordingListener>(&registered, &unregistered),
                                os);
            bridge.stop(); // before start: nothing to unregister
            QVERIFY(unregistered.empty());
            bridge.start();
            bridge.stop();
            bridge.stop();
        }
        QCOMPARE(registered, std::vector<std::string>{combination.toStdString()});
        QCOMPARE(unregistered, std::vector<int>{41});
    }

    void combination_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("modifiers"); // -1: refused
        QTest::newRow("ctrl+shift+space") << "ctrl+shift+space" << int(HOTKEY_CTRL | HOTKEY_SHIFT);
        QTest::newRow("command, any case and blanks")
            << " Command + SHIFT+space" << int(HOTKEY_SUPER | HOTKEY_SHIFT);
        QTest::newRow("alt") << "ctrl+alt+space" << int(HOTKEY_CTRL | HOTKEY_ALT);
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("no key") << "ctrl+shift" << -1;
        QTest::newRow("other key") << "ctrl+shift+a" << -1;
        QTest::newRow("key not last") << "space+ctrl" << -1;
        QTest::newRow("empty part") << "ctrl++space" << -1;
    }
    void combination_text() {
        QFETCH(QString, text);
        QFETCH(int, modifiers);
        if (modifiers >= 0) {
            QCOMPARE(int(HotkeyCombination::parse(text.toStdString()).modifiers), modifiers);
            return;
        }
        // The text is refused before any listener is asked.
        try {
            (void)HotkeyCombination::parse(text.toStdString());
            QFAIL("accepted");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(
                         QStringLiteral("Unsupported hotkey \"%1\"").arg(text)),
                     e.what());
        }
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && QByteArray(argv[1]) == "key_recorder")
        return run_key_recorder(argc, argv);
    testutil::isolate_home();
    QApplication app(argc, argv);
    X11HotkeyTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_x11_hotkey.moc"
