// Real recordings of a headless Wayland desktop through its screencast portal. Runs inside
// tests/wayland/session.sh, which provides the compositor, PipeWire and the portal.
#include "testutil.h"

#include "tray/capture.h"
#include "tray/config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <csignal>

using namespace korvel;

namespace {

// The terminal's background, as foot is told to paint it.
constexpr QRgb kBackground = qRgb(0x1e, 0x5a, 0xa0);

QJsonObject probe(const QString& path) {
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"),
                   QStringLiteral("-show_format"), QStringLiteral("-of"), QStringLiteral("json"),
                   path});
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

// The order of the file's top-level boxes.
QStringList top_level_boxes(const QString& path) {
    QFile file(path);
    QStringList boxes;
    if (!file.open(QIODevice::ReadOnly))
        return boxes;
    while (!file.atEnd()) {
        const QByteArray head = file.read(8);
        if (head.size() < 8)
            break;
        quint64 size = quint32(uchar(head[0])) << 24 | quint32(uchar(head[1])) << 16 |
                       quint32(uchar(head[2])) << 8 | quint32(uchar(head[3]));
        boxes << QString::fromLatin1(head.mid(4, 4));
        if (size == 1) {
            const QByteArray large = file.read(8);
            size = 0;
            for (char c : large)
                size = size << 8 | uchar(c);
        }
        if (size < 8 || !file.seek(file.pos() - 8 - (size == 1 ? 8 : 0) + qint64(size)))
            break;
    }
    return boxes;
}

// The pixel at `at` of the decoded frame at `seconds` (the top left of a 2x2 crop: chroma is
// shared by 2x2 blocks).
std::optional<QRgb> pixel_at(const QString& path, double seconds, QPoint at) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"),
                  QString::number(seconds), QStringLiteral("-i"), path, QStringLiteral("-frames:v"),
                  QStringLiteral("1"), QStringLiteral("-vf"),
                  QStringLiteral("crop=2:2:%1:%2").arg(at.x()).arg(at.y()), QStringLiteral("-f"),
                  QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                  QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(30000))
        return std::nullopt;
    const QByteArray rgb = ffmpeg.readAllStandardOutput();
    if (rgb.size() < 3)
        return std::nullopt;
    return qRgb(uchar(rgb[0]), uchar(rgb[1]), uchar(rgb[2]));
}

bool close_to(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// A file that a player can open: H.264 at the recording's width, the index before the media,
// and about the expected length.
void check_recording(const QString& path, double expected_seconds) {
    const QJsonObject info = probe(path);
    QVERIFY2(!info.isEmpty(), qPrintable(QStringLiteral("ffprobe cannot read ") + path));
    const QJsonObject video = info.value(QLatin1String("streams")).toArray().at(0).toObject();
    QCOMPARE(video.value(QLatin1String("codec_name")).toString(), QStringLiteral("h264"));
    QCOMPARE(video.value(QLatin1String("width")).toInt(), RECORDING_WIDTH);
    QCOMPARE(video.value(QLatin1String("height")).toInt() % 2, 0);
    const double duration = info.value(QLatin1String("format"))
                                .toObject()
                                .value(QLatin1String("duration"))
                                .toString()
                                .toDouble();
    // The first picture may come late on a loaded machine; the end is the stop.
    QVERIFY2(duration > expected_seconds - 1.2 && duration < expected_seconds + 0.6,
             qPrintable(QStringLiteral("duration %1 s, expected about %2 s")
                            .arg(duration)
                            .arg(expected_seconds)));
    const QStringList boxes = top_level_boxes(path);
    QVERIFY2(boxes.contains(QLatin1String("moov")) && boxes.contains(QLatin1String("mdat")) &&
                 boxes.indexOf(QLatin1String("moov")) < boxes.indexOf(QLatin1String("mdat")),
             qPrintable(boxes.join(QLatin1Char(' '))));
}

bool terminal_mapped() {
    QProcess tree;
    tree.start(QStringLiteral("swaymsg"),
               {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")});
    if (!tree.waitForFinished(5000))
        return false;
    static const QRegularExpression foot(QStringLiteral("\"app_id\":\\s*\"foot\""));
    return foot.match(QString::fromUtf8(tree.readAllStandardOutput())).hasMatch();
}

} // namespace

class WaylandCaptureTest : public QObject {
    Q_OBJECT

    QProcess _terminal;

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("WAYLAND_DISPLAY"),
                 "run through tests/wayland/session.sh");
        _terminal.start(QStringLiteral("foot"),
                        {QStringLiteral("-o"), QStringLiteral("colors.background=1e5aa0"),
                         QStringLiteral("-o"), QStringLiteral("colors.foreground=ffffff"),
                         QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("echo 'Traceback: KeyError in handler'; while :; do printf "
                                        "'\\r%s' \"$(date +%T.%N)\"; sleep 0.1; done")});
        // The clock keeps the screen changing: the desktop sends a picture only when something
        // changed since the last one it sent us.
        QVERIFY(_terminal.waitForStarted());
        // Mapped once the compositor's tree has it.
        QTRY_VERIFY_WITH_TIMEOUT(terminal_mapped(), 20000);
    }

    void cleanupTestCase() {
        _terminal.kill();
        _terminal.waitForFinished();
    }

    void records_the_terminal_window() {
        ScreenCapture capture(false, CaptureRoute::SCREENCAST_PORTAL);
        const QString path = capture.start();
        QVERIFY(capture.is_recording());
        QTest::qWait(3000); // the length of the recording under test
        QCOMPARE(capture.stop(), std::optional<QString>(path));
        QVERIFY(!capture.is_recording());
        check_recording(path, 3.0);
        const std::optional<QRgb> centre = pixel_at(path, 2.5, QPoint(480, 270));
        QVERIFY(centre);
        QVERIFY2(close_to(*centre, kBackground, 16),
                 qPrintable(QStringLiteral("pixel %1").arg(*centre, 6, 16)));
        // The muxer's scratch file is gone.
        QVERIFY(!QFile::exists(path + QStringLiteral(".index")));
        // The desktop's token for the chosen screen is remembered for the next start.
        QVERIFY(!DalvoSettings().screencast_restore_token().isEmpty());
    }

    // The desktop sends a picture only when the screen changed since its last one to us: with
    // the terminal frozen, the next recording never gets one. It ends by itself and leaves no
    // file, so the controller reports "Recording failed" instead of uploading an empty one.
    void stream_without_pictures_leaves_no_file() {
        struct Frozen {
            qint64 pid;
            explicit Frozen(qint64 p) : pid(p) { ::kill(pid, SIGSTOP); }
            ~Frozen() { ::kill(pid, SIGCONT); }
        } frozen(_terminal.processId());
        // A first session takes whatever changed before the terminal stopped.
        {
            ScreenCapture settle(false, CaptureRoute::SCREENCAST_PORTAL);
            settle.start();
            QTest::qWait(500);
            settle.stop();
        }
        ScreenCapture capture(false, CaptureRoute::SCREENCAST_PORTAL);
        int ended = 0;
        capture.set_ended_callback([&] { ++ended; });
        const QString path = capture.start();
        QTRY_COMPARE_WITH_TIMEOUT(ended, 1, 20000);
        QCOMPARE(capture.stop(), std::optional<QString>(path));
        QVERIFY(!QFile::exists(path));
    }

    // Last: the desktop's screencast service ends here, so the stream stops mid-recording.
    void stream_ending_mid_recording_finishes_the_file() {
        ScreenCapture capture(false, CaptureRoute::SCREENCAST_PORTAL);
        int ended = 0;
        capture.set_ended_callback([&] { ++ended; });
        const QString path = capture.start();
        QTest::qWait(1500);
        ::kill(qEnvironmentVariableIntValue("KORVEL_WL_PORTAL_PID"), SIGTERM);
        QTRY_COMPARE_WITH_TIMEOUT(ended, 1, 10000);
        QVERIFY(capture.is_recording()); // until stop has finished the file
        QCOMPARE(capture.stop(), std::optional<QString>(path));
        check_recording(path, 1.5);
    }
};

KORVEL_TEST_MAIN(WaylandCaptureTest)
#include "test_wayland_capture.moc"
