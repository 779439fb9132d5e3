// The screencast portal client against a stand-in portal on a private session bus: which route
// a session takes, what is asked of the portal, and every way a start can be refused.
#include "testutil.h"

#include "test_credential_store_support.h"

#include "core/errors.h"
#include "tray/capture/capture.h"
#include "tray/capture/capture_route.h"
#include "tray/capture/screencast.h"
#include "tray/config.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <map>

using namespace korvel;

// Tests how a screen recording chooses its route and talks to the desktop's screencast portal. The
// route and picture-size tests call the deciding functions directly, with made-up environments and
// screens. The others start FakePortal, a Python process on the private bus that initTestCase
// opened, let open_screencast_session or ScreenCapture talk to it, and read its JSON reports to
// see what was asked and closed. init saves the same token again before each test and data row, so
// a test can tell whether a start changed it.
Q_DECLARE_METATYPE(korvel::OperatingSystem)
Q_DECLARE_METATYPE(korvel::CaptureRoute)

namespace {

// The stand-in portal, its reports collected as JSON objects.
class FakePortal {
public:
    // The state check covers a portal that was never started, as in the "no portal" row. Closing
    // its input lets the process end by itself. After 5 s it is killed, and the second wait
    // collects it, since a QProcess should not be destroyed with its child still running.
    ~FakePortal() {
        if (_process.state() != QProcess::NotRunning) {
            _process.closeWriteChannel();
            if (!_process.waitForFinished(5000)) {
                _process.kill();
                _process.waitForFinished();
            }
        }
    }

    // Each answer is an argument of the form method=answer, such as "Start=2"; with an empty list
    // the whole start succeeds. Returning only after the "ready" report keeps the client from
    // asking too early. A Python that fails to start gives false, as wait_for then returns an
    // empty object.
    bool start(const QStringList& answers) {
        // Its error output goes to the test's own, which keeps standard output for the JSON lines.
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral("/usr/bin/python3"), // Debian's, with its D-Bus module

                       QStringList{testutil::fixture(QStringLiteral("fake_screencast_portal.py"))} +
                           answers);
        return !wait_for(QStringLiteral("ready")).isEmpty();
    }

    // Blocks until the line is handed over; QProcess would otherwise hold it until the event loop
    // next runs.
    void command(const QByteArray& line) {
        _process.write(line + '\n');
        _process.waitForBytesWritten(5000);
    }

    // The first report called `event` (and with `method`, when given), waiting up to 10 s.
    QJsonObject wait_for(const QString& event, const QString& method = {}) {
        // One deadline covers the whole loop, so a run of other reports does not extend the 10 s.
        QDeadlineTimer deadline(10000);
        for (;;) {
            // Takes whole lines only; half a line stays in the process's buffer until the rest
            // arrives.
            while (_process.canReadLine()) {
                _events << QJsonDocument::fromJson(_process.readLine()).object();
            }
            // Searches from the first report, and none is ever removed. A report that came before
            // this call therefore counts, and waiting twice for the same one returns the same
            // object.
            for (const QJsonObject& e : std::as_const(_events))
                if (e.value(QLatin1String("event")).toString() == event &&
                    (method.isEmpty() || e.value(QLatin1String("method")).toString() == method))
                    return e;
            // Checked after the search, so reports already read from a portal that has since ended
            // are still found.
            if (deadline.hasExpired() || _process.state() == QProcess::NotRunning)
                return {};
            _process.waitForReadyRead(int(deadline.remainingTime()));
        }
    }

    // Whether a call of `method` was reported among what has arrived, without waiting.
    bool saw_call(const QString& method) {
        // A timeout of zero takes in what the pipe already holds. In refused_start the wait for
        // "session-closed" comes first where a session was made, so calls reported before it have
        // been read by then.
        _process.waitForReadyRead(0);
        while (_process.canReadLine())
            _events << QJsonDocument::fromJson(_process.readLine()).object();
        for (const QJsonObject& e : std::as_const(_events))
            if (e.value(QLatin1String("method")).toString() == method)
                return true;
        return false;
    }

private:
    QProcess _process;
    QList<QJsonObject> _events;
};

// A folder that does not exist gives an empty list, so this also works before the first recording.
QStringList recordings() {
    return QDir(RECORDINGS_DIR()).entryList(QDir::Files);
}

} // namespace

// The bus lasts for the whole class, but each FakePortal is local to one test. Its process has
// ended before the next row runs, which the "no portal" row depends on.
class ScreencastPortalTest : public QObject {
    Q_OBJECT

    testutil::PrivateSession _session;

private slots:
    void initTestCase() { QVERIFY(!_session.start_bus().isEmpty()); }

    void init() { DalvoSettings().set_screencast_restore_token(QStringLiteral("token-1")); }

    // portal_asked is checked apart from the route because FFMPEG alone does not show how it was
    // reached. "Wayland without the portal" asks and is told no, while the X11, macOS and
    // missing-socket rows must be settled without asking.
    void route_data() {
        QTest::addColumn<OperatingSystem>("os");
        QTest::addColumn<QString>("wayland_display"); // "<unset>" for absent
        QTest::addColumn<QString>("runtime_dir");     // "<unset>" for absent
        QTest::addColumn<QString>("socket");          // the one existing socket
        QTest::addColumn<bool>("portal_answers");
        QTest::addColumn<bool>("portal_asked");
        QTest::addColumn<CaptureRoute>("route");
        const auto L = OperatingSystem::LINUX;
        const auto FF = CaptureRoute::FFMPEG;
        const auto PORTAL = CaptureRoute::SCREENCAST_PORTAL;
        const QString run = QStringLiteral("/run/user/1000");
        const QString sock = QStringLiteral("/run/user/1000/wayland-0");
        QTest::newRow("X11 session") << L << "<unset>" << run << sock << true << false << FF;
        QTest::newRow("empty WAYLAND_DISPLAY") << L << "" << run << sock << true << false << FF;
        QTest::newRow("Wayland with the portal")
            << L << "wayland-0" << run << sock << true << true << PORTAL;
        QTest::newRow("Wayland without the portal")
            << L << "wayland-0" << run << sock << false << true << FF;
        // An absolute name is the socket path itself, so no runtime folder is needed.
        QTest::newRow("absolute socket path") << L << "/tmp/w/wayland-5"
                                              << "<unset>"
                                              << "/tmp/w/wayland-5" << true << true << PORTAL;
        // The name leads to /run/user/1000/wayland-1, but only wayland-0 exists there, so the
        // variable alone does not count as a Wayland session.
        QTest::newRow("left over from another session")
            << L << "wayland-1" << run << sock << true << false << FF;
        // A relative name cannot be turned into a path without the folder, even though the socket
        // exists.
        QTest::newRow("no runtime folder") << L << "wayland-0"
                                           << "<unset>" << sock << true << false << FF;
        QTest::newRow("another Unix on Wayland")
            << OperatingSystem::OTHER << "wayland-0" << run << sock << true << true << PORTAL;
        QTest::newRow("macOS") << OperatingSystem::MACOS << "wayland-0" << run << sock << true
                               << false << FF;
        QTest::newRow("Windows") << OperatingSystem::WINDOWS << "wayland-0" << run << sock << true
                                 << false << FF;
    }

    void route() {
        QFETCH(OperatingSystem, os);
        QFETCH(QString, wayland_display);
        QFETCH(QString, runtime_dir);
        QFETCH(QString, socket);
        QFETCH(bool, portal_answers);
        QFETCH(bool, portal_asked);
        QFETCH(CaptureRoute, route);
        const std::map<QByteArray, QString> vars{{"WAYLAND_DISPLAY", wayland_display},
                                                 {"XDG_RUNTIME_DIR", runtime_dir}};
        bool asked = false;
        const CaptureRoute chosen = choose_capture_route(
            os,
            [&](const char* name) -> std::optional<QString> {
                // "<unset>" becomes nullopt, while "" stays a variable that is set but empty; the
                // first two rows differ only in this.
                const auto it = vars.find(QByteArray(name));
                if (it == vars.end() || it->second == QLatin1String("<unset>"))
                    return std::nullopt;
                return it->second;
            },
            [&](const QString& path) { return path == socket; },
            [&] {
                asked = true;
                return portal_answers;
            });
        QCOMPARE(chosen, route);
        QCOMPARE(asked, portal_asked);
    }

    void output_height_data() {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<int>("height");
        QTest::newRow("16:9") << QSize(1920, 1080) << 540;
        // 768 * 960 / 1366 is 539.7, which becomes 540.
        QTest::newRow("rounded to even") << QSize(1366, 768) << 540;
        // 555 * 960 / 1000 is 532.8; the nearest whole number, 533, is odd, so the height is 532.
        QTest::newRow("odd result rounded down") << QSize(1000, 555) << 532;
        QTest::newRow("4:3") << QSize(1024, 768) << 720;
        // 10 * 960 / 100000 is about 0.1, yet the height does not fall below 2, the smallest even
        // picture.
        QTest::newRow("very wide") << QSize(100000, 10) << 2;
        // A default QSize is invalid, and gives 0 instead of the minimum of 2.
        QTest::newRow("unknown") << QSize() << 0;
    }

    void output_height() {
        QFETCH(QSize, screen);
        QFETCH(int, height);
        QCOMPARE(scaled_even_height(screen, RECORDING_WIDTH), height);
    }

    // What the encoder's caps ask of the stream: 960 wide, or the screen's own even size.
    void encoded_picture_data() {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<bool>("native");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("fps");
        QTest::newRow("scaled") << QSize(2560, 1440) << false << QSize(960, 540) << RECORDING_FPS;
        // The width is fixed without knowing the screen; a height of 0 marks the unknown side.
        QTest::newRow("scaled, size unknown") << QSize() << false << QSize(960, 0) << RECORDING_FPS;
        QTest::newRow("native") << QSize(2560, 1440) << true << QSize(2560, 1440)
                                << NATIVE_RECORDING_FPS;
        QTest::newRow("native 4K")
            << QSize(3840, 2160) << true << QSize(3840, 2160) << NATIVE_RECORDING_FPS;
        QTest::newRow("native, odd sides made even")
            << QSize(1365, 767) << true << QSize(1364, 766) << NATIVE_RECORDING_FPS;
        // A native picture has no fixed width to fall back on, so the invalid size comes back as
        // it is.
        QTest::newRow("native, size unknown") << QSize() << true << QSize() << NATIVE_RECORDING_FPS;
    }
    void encoded_picture() {
        QFETCH(QSize, screen);
        QFETCH(bool, native);
        QFETCH(QSize, size);
        QFETCH(int, fps);
        // The namespace is needed: inside the class the plain name finds this test method, which
        // hides the function.
        const EncodedPicture picture = korvel::encoded_picture(screen, native);
        QCOMPARE(picture.size, size);
        QCOMPARE(picture.fps, fps);
    }

    void asks_for_one_monitor_with_the_saved_token() {
        FakePortal portal;
        QVERIFY(portal.start({}));
        QVERIFY(screencast_portal_answers());
        // Declared before the session, so the callback's reference is still valid while the
        // session is being destroyed.
        int closed = 0;
        const auto session = open_screencast_session(QStringLiteral("token-1"), [&] { ++closed; });
        QCOMPARE(session->stream().node_id, 42u);
        QCOMPARE(session->stream().size, QSize(1280, 720));
        QVERIFY(session->stream().pipewire_fd >= 0);
        QCOMPARE(session->restore_token(), QStringLiteral("token-2"));

        const QJsonObject select =
            portal.wait_for(QStringLiteral("call"), QStringLiteral("SelectSources"))
                .value(QLatin1String("options"))
                .toObject();
        QCOMPARE(select.value(QLatin1String("types")).toInt(), 1);        // monitors
        QCOMPARE(select.value(QLatin1String("cursor_mode")).toInt(), 2);  // drawn in
        QCOMPARE(select.value(QLatin1String("persist_mode")).toInt(), 2); // until revoked
        QCOMPARE(select.value(QLatin1String("multiple")).toBool(), false);
        QCOMPARE(select.value(QLatin1String("restore_token")).toString(),
                 QStringLiteral("token-1"));
        QVERIFY(!portal.wait_for(QStringLiteral("call"), QStringLiteral("OpenPipeWireRemote"))
                     .isEmpty());

        // The desktop ends the session: reported once, from the event loop.
        portal.command("close-session");
        QTRY_COMPARE_WITH_TIMEOUT(closed, 1, 10000);
        // Gives a second report time to arrive before the count is checked again.
        QTest::qWait(100);
        QCOMPARE(closed, 1);
    }

    void closing_the_session_tells_the_portal() {
        FakePortal portal;
        QVERIFY(portal.start({}));
        // Nothing but the object's destruction closes the session here, so the report below has to
        // come from that.
        open_screencast_session(QString(), [] {}).reset();
        QVERIFY(!portal.wait_for(QStringLiteral("session-closed")).isEmpty());
        // Without a saved token none is offered.
        const QJsonObject select =
            portal.wait_for(QStringLiteral("call"), QStringLiteral("SelectSources"))
                .value(QLatin1String("options"))
                .toObject();
        QVERIFY(!select.contains(QLatin1String("restore_token")));
    }

    // Answer 1 gives the cancelled message at whichever step it comes, 2 gives the refusal, and
    // "none" leaves the request open. session_made is false where CreateSession itself failed or
    // no portal runs, as there is then no session to close.
    void refused_start_data() {
        QTest::addColumn<QStringList>("answers"); // empty: no portal at all
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("session_made");
        const QString cancelled = QStringLiteral("The screen sharing request was cancelled");
        QTest::newRow("cancelled at the session")
            << QStringList{"CreateSession=1"} << cancelled << false;
        QTest::newRow("cancelled at the sources")
            << QStringList{"SelectSources=1"} << cancelled << true;
        QTest::newRow("cancelled in the desktop's dialog")
            << QStringList{"Start=1"} << cancelled << true;
        QTest::newRow("refused by the desktop")
            << QStringList{"Start=2"}
            << QStringLiteral("The desktop refused the screen sharing request") << true;
        QTest::newRow("no answer")
            << QStringList{"SelectSources=none"}
            << QStringLiteral("The screen sharing portal did not answer within 10 s") << true;
        QTest::newRow("no portal")
            << QStringList()
            << QStringLiteral("There is no screen sharing portal on the session bus") << false;
    }

    // The start fails with the reason the controller shows after "Recording failed: ", and
    // leaves nothing behind: no session at the portal, no file, no saved token changed.
    void refused_start() {
        QFETCH(QStringList, answers);
        QFETCH(QString, reason);
        QFETCH(bool, session_made);
        FakePortal portal;
        if (!answers.isEmpty())
            QVERIFY(portal.start(answers));
        const QStringList before = recordings();
        // The route is passed in, so the session's environment plays no part in these rows.
        ScreenCapture capture(false, CaptureRoute::SCREENCAST_PORTAL);
        QString error;
        // If start does not throw, error stays empty and the comparison with reason fails.
        try {
            capture.start();
        } catch (const Error& e) {
            error = error_text(e);
        }
        QCOMPARE(error, reason);
        QVERIFY(!capture.is_recording());
        QCOMPARE(recordings(), before);
        QCOMPARE(DalvoSettings().screencast_restore_token(), QStringLiteral("token-1"));
        if (session_made)
            QVERIFY(!portal.wait_for(QStringLiteral("session-closed")).isEmpty());
        // The unanswered request is still open when the client gives up, so it has to be closed as
        // well as the session.
        if (answers.contains(QLatin1String("SelectSources=none")))
            QVERIFY(!portal.wait_for(QStringLiteral("request-closed")).isEmpty());
        QVERIFY(!portal.saw_call(QStringLiteral("OpenPipeWireRemote")));
    }
};

KORVEL_TEST_MAIN(ScreencastPortalTest)
#include "test_screencast_portal.moc"
