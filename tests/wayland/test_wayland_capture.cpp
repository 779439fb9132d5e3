// Real recordings of a headless Wayland desktop through its screencast portal. Runs inside
// tests/wayland/session.sh, which provides the compositor, PipeWire and the portal. The sound
// comes from a sound server of the test's own: a PulseAudio with a null sink, ALSA's default
// input routed to that sink's monitor, and a spoken sentence played into it.
#include "testutil.h"

#include "tray/capture/capture.h"
#include "tray/capture/kept_recordings.h"
#include "tray/config.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>

using namespace korvel;

namespace {

// The terminal's background, as foot is told to paint it.
constexpr QRgb kBackground = qRgb(0x1e, 0x5a, 0xa0);

QJsonObject probe(const QString& path) {
    return testutil::ffprobe(path,
                             {QStringLiteral("-show_streams"), QStringLiteral("-show_format")});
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
    QCOMPARE(korvel::check_recording(path).state, RecordingCheck::FINISHED);
    // The user's screen, theirs alone from the file's creation on.
    struct stat info_of_file {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info_of_file), 0);
    QCOMPARE(info_of_file.st_mode & 0777, 0600u);
}

double number(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toDouble();
}

// The codec of each stream, in the file's order.
QStringList codecs(const QJsonObject& info) {
    QStringList names;
    for (const QJsonValue& stream : info.value(QLatin1String("streams")).toArray())
        names << stream.toObject().value(QLatin1String("codec_name")).toString();
    return names;
}

// The loudest sample of the file's sound in dB (0 is full scale, -91 is digital silence).
double max_volume(const QString& path) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-hide_banner"), QStringLiteral("-i"), path, QStringLiteral("-vn"),
                  QStringLiteral("-af"), QStringLiteral("volumedetect"), QStringLiteral("-f"),
                  QStringLiteral("null"), QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(60000))
        return -200;
    const QString errors = QString::fromUtf8(ffmpeg.readAllStandardError());
    const auto m = QRegularExpression(QStringLiteral("max_volume: (-?[0-9.]+) dB")).match(errors);
    return m.hasMatch() ? m.captured(1).toDouble() : -200;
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
    CaptureEnvironment _env;

    QProcess _terminal;
    QTemporaryDir _sound_dir;
    QProcess _pulse;
    QProcess _listener;
    QString _sentence;

    QString pulse_socket() const { return _sound_dir.filePath(QStringLiteral("native")); }

    void start_pulse() {
        const QString dir = _sound_dir.path();
        qputenv("PULSE_RUNTIME_PATH", (dir + QStringLiteral("/pulse")).toUtf8());
        qputenv("PULSE_SERVER", ("unix:" + pulse_socket()).toUtf8());
        _pulse.setProgram(QStringLiteral("pulseaudio"));
        _pulse.setArguments(
            {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
             QStringLiteral("-n"), QStringLiteral("--use-pid-file=no"),
             QStringLiteral("--log-target=stderr"), QStringLiteral("-L"),
             QStringLiteral("module-null-sink sink_name=korvel_null"), QStringLiteral("-L"),
             QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") +
                 pulse_socket()});
        _pulse.setStandardErrorFile(dir + QStringLiteral("/pulseaudio.log"));
        _pulse.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _pulse.start();
        QVERIFY(_pulse.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pulse_socket()), 20000);
        // The null sink renders in blocks of seconds until someone listens with a short
        // latency: a listener from the start makes its monitor deliver like a microphone.
        _listener.setStandardOutputFile(QProcess::nullDevice());
        _listener.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _listener.start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=10"),
                                                  QStringLiteral("--device=korvel_null.monitor")});
        QVERIFY(_listener.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(listening(), 20000);
    }

    static bool listening() {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"),
                                              QStringLiteral("source-outputs")});
        return pactl.waitForFinished(5000) && !pactl.readAllStandardOutput().trimmed().isEmpty();
    }

    void stop_pulse() {
        _listener.kill();
        _listener.waitForFinished(5000);
        testutil::end_process(_pulse, 10000);
    }

    bool play_sentence() {
        return QProcess::execute(QStringLiteral("paplay"),
                                 {QStringLiteral("--device=korvel_null"), _sentence}) == 0;
    }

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

        for (const char* tool : {"pulseaudio", "paplay", "parec", "pactl", "espeak-ng", "ffmpeg"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                     tool); // scripts/test.sh installs them
        start_pulse();
        // ALSA's default input is the null sink's monitor, through the PulseAudio plugin.
        testutil::write_file(testutil::home() + QStringLiteral("/.asoundrc"),
                             "pcm.!default {\n  type pulse\n  device \"korvel_null.monitor\"\n}\n"
                             "ctl.!default {\n  type pulse\n}\n");
        _sentence = _sound_dir.filePath(QStringLiteral("sentence.wav"));
        QCOMPARE(
            QProcess::execute(QStringLiteral("espeak-ng"),
                              {QStringLiteral("-w"), _sentence,
                               QStringLiteral("The save button does nothing when I click it.")}),
            0);
    }

    void cleanupTestCase() {
        _terminal.kill();
        _terminal.waitForFinished();
        stop_pulse();
    }

    void cleanup() { _env = {}; }

    // The microphone follows the X11 rules: ALSA's default input as AAC beside the picture, and
    // a device that cannot be opened costs only the sound, with one warning that says why,
    // whether the look before the start finds it or the encoder's start does.
    void records_sound_data() {
        QTest::addColumn<bool>("mic_enabled");
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("probe_first");
        QTest::addColumn<QStringList>("streams");
        QTest::addColumn<QString>("reason");
        const QStringList picture{QStringLiteral("h264")};
        const QStringList both{QStringLiteral("h264"), QStringLiteral("aac")};
        QTest::newRow("microphone on") << true << true << true << both << QString();
        QTest::newRow("microphone off") << false << true << true << picture << QString();
        QTest::newRow("no device, found by the probe")
            << true << false << true << picture
            << QStringLiteral("the ALSA input \"default\" cannot be opened");
        QTest::newRow("no device, found when the encoder starts")
            << true << false << false << picture
            << QStringLiteral("Could not open audio device for recording");
    }
    void records_sound() {
        QFETCH(bool, mic_enabled);
        QFETCH(bool, device);
        QFETCH(bool, probe_first);
        QFETCH(QStringList, streams);
        QFETCH(QString, reason);
        const QByteArray server = qgetenv("PULSE_SERVER");
        if (!device) // nothing answers there: the default input cannot be opened
            qputenv("PULSE_SERVER",
                    ("unix:" + _sound_dir.filePath(QStringLiteral("missing"))).toUtf8());
        if (!probe_first)
            _env.mic_probe = [] { return std::optional<QString>(); };

        ScreenCapture capture(mic_enabled, CaptureRoute::SCREENCAST_PORTAL, _env);
        QStringList told;
        capture.set_mic_warning([&told](const QString& text) { told << text; });
        const QString path = capture.start();
        QElapsedTimer recording;
        recording.start();
        qputenv("PULSE_SERVER", server); // the sentence is played into the real server
        QVERIFY(play_sentence());
        if (recording.elapsed() < 2000)
            QTest::qWait(int(2000 - recording.elapsed())); // a length the checks can measure
        QVERIFY(capture.is_recording());
        const double seconds = recording.elapsed() / 1000.0;
        QCOMPARE(capture.stop(), std::optional<QString>(path));

        if (reason.isEmpty()) {
            QCOMPARE(told, QStringList());
        } else {
            QCOMPARE(told.size(), 1);
            QVERIFY2(
                told[0].startsWith(
                    QStringLiteral("Microphone unavailable, recording without audio: ") + reason),
                qPrintable(told[0]));
        }
        check_recording(path, seconds);
        const QJsonObject info = probe(path);
        QCOMPARE(codecs(info), streams);
        if (streams.size() < 2)
            return;
        // Both streams end together, stamped from one clock (the sound's own count of samples
        // would put it seconds away), and the sentence is in the sound. The test's sound server
        // takes up to about a second to deliver its first samples, so the sound may start late;
        // the bounds leave room for a loaded machine, a clock mix-up is off by far more.
        const QJsonArray tracks = info.value(QLatin1String("streams")).toArray();
        const QJsonObject video = tracks.at(0).toObject();
        const QJsonObject sound = tracks.at(1).toObject();
        QCOMPARE(sound.value(QLatin1String("sample_rate")).toString(), QStringLiteral("48000"));
        const double picture_end = number(video, "start_time") + number(video, "duration");
        const double sound_start = number(sound, "start_time");
        const double sound_end = sound_start + number(sound, "duration");
        QVERIFY2(std::abs(picture_end - sound_end) < 0.5 && sound_start < 3.0,
                 qPrintable(QStringLiteral("picture to %1 s, sound from %2 s to %3 s")
                                .arg(picture_end)
                                .arg(sound_start)
                                .arg(sound_end)));
        const double loudest = max_volume(path);
        QVERIFY2(loudest > -30, qPrintable(QStringLiteral("loudest %1 dB").arg(loudest)));
    }

    // The sound server going away leaves the input silent: the recording goes on, says once
    // that the sound is lost, and stop still finishes the file. Last of the sound tests: the
    // server stays gone.
    void sound_input_gone_mid_recording() {
        ScreenCapture capture(true, CaptureRoute::SCREENCAST_PORTAL);
        QStringList told;
        capture.set_mic_warning([&told](const QString& text) { told << text; });
        const QString path = capture.start();
        QElapsedTimer recording;
        recording.start();
        QVERIFY(play_sentence());
        stop_pulse();
        QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 15000);
        QVERIFY2(
            told[0].startsWith(QStringLiteral("Microphone unavailable, recording without audio: ")),
            qPrintable(told[0]));
        QVERIFY(capture.is_recording());
        QTest::qWait(500); // the picture goes on after the sound
        const double seconds = recording.elapsed() / 1000.0;
        QCOMPARE(capture.stop(), std::optional<QString>(path));
        check_recording(path, seconds);
        QCOMPARE(told.size(), 1);
        QCOMPARE(codecs(probe(path)).value(0), QStringLiteral("h264"));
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

    // KORVEL_CAPTURE=native: the encoder keeps the output's own size and takes the native rate.
    void records_at_the_screens_own_size() {
        _env.native = true;
        ScreenCapture capture(false, CaptureRoute::SCREENCAST_PORTAL, _env);
        const QString path = capture.start();
        QTest::qWait(2000); // the length of the recording under test
        QCOMPARE(capture.stop(), std::optional<QString>(path));
        const QJsonObject video =
            probe(path).value(QLatin1String("streams")).toArray().at(0).toObject();
        QCOMPARE(video.value(QLatin1String("codec_name")).toString(), QStringLiteral("h264"));
        const QStringList output =
            qEnvironmentVariable("KORVEL_WL_SIZE", QStringLiteral("1280x720")).split('x');
        QCOMPARE(video.value(QLatin1String("width")).toInt(), output.value(0).toInt() & ~1);
        QCOMPARE(video.value(QLatin1String("height")).toInt(), output.value(1).toInt() & ~1);
        QCOMPARE(video.value(QLatin1String("r_frame_rate")).toString(),
                 QStringLiteral("%1/1").arg(NATIVE_RECORDING_FPS));
        const QStringList boxes = top_level_boxes(path);
        QVERIFY2(boxes.indexOf(QLatin1String("moov")) >= 0 &&
                     boxes.indexOf(QLatin1String("moov")) < boxes.indexOf(QLatin1String("mdat")),
                 qPrintable(boxes.join(QLatin1Char(' '))));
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
