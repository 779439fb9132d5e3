// Recording with the microphone through a real sound server in user space: a PulseAudio of
// the test's own with a null sink, ALSA's default input routed to that sink's monitor, and a
// spoken sentence played into it. Then the server goes away, and the recording keeps the
// screen without the sound. Real ffmpeg, on an Xvfb of the test's own.
#include "test_capture_log.h"
#include "testutil.h"

#include "tray/capture/capture.h"
#include "tray/capture/mic_probe.h"
#include "tray/config.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

// Last: Xlib's macros (None, Bool, ...) break Qt headers that come after them.
#include "private_display.h"

#include <sys/prctl.h>

#include <csignal>

// Xlib last: its macros (KeyPress, None, ...) clash with Qt's names.
#include "private_display.h"

using namespace korvel;

namespace {

QStringList stream_types(const QString& path) {
    QStringList types;
    const QJsonArray streams =
        testutil::ffprobe(path, {"-show_entries", "stream=codec_type"})["streams"].toArray();
    for (const QJsonValue& s : streams)
        types << s.toObject()["codec_type"].toString();
    return types;
}

// The loudest sample of the file's sound in dB (0 is full scale, -91 is digital silence).
double max_volume(const QString& path) {
    QProcess ffmpeg;
    ffmpeg.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                 {"-hide_banner", "-i", path, "-vn", "-af", "volumedetect", "-f", "null", "-"});
    if (!ffmpeg.waitForFinished(60000))
        return -200;
    const QString errors = QString::fromUtf8(ffmpeg.readAllStandardError());
    const auto m = QRegularExpression(QStringLiteral("max_volume: (-?[0-9.]+) dB")).match(errors);
    return m.hasMatch() ? m.captured(1).toDouble() : -200;
}

} // namespace

class CaptureMicrophoneTest : public QObject {
    Q_OBJECT
    CaptureEnvironment _env;
    QTemporaryDir _runtime;
    QProcess _pulse;
    testutil::PrivateDisplay _display;
    QString _sentence;

    void stop_pulse() { testutil::end_process(_pulse, 10000); }

private slots:
    void initTestCase() {
        for (const char* tool : {"pulseaudio", "paplay", "espeak-ng", "ffmpeg", "Xvfb"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                     tool); // scripts/test.sh installs them
        const QString display = _display.start(QStringLiteral("1280x800x24"));
        QVERIFY(!display.isEmpty());
        qputenv("DISPLAY", display.toLatin1());

        // The sound server, private to this test: its socket in a folder of its own.
        const QString dir = _runtime.path();
        const QString socket = dir + QStringLiteral("/native");
        qputenv("XDG_RUNTIME_DIR", dir.toUtf8());
        qputenv("PULSE_RUNTIME_PATH", (dir + QStringLiteral("/pulse")).toUtf8());
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
        _pulse.setProgram(QStringLiteral("pulseaudio"));
        _pulse.setArguments({"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                             "--log-target=stderr", "-L", "module-null-sink sink_name=korvel_null",
                             "-L",
                             "module-native-protocol-unix auth-anonymous=1 socket=" + socket});
        _pulse.setStandardErrorFile(dir + QStringLiteral("/pulseaudio.log"));
        _pulse.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _pulse.start();
        QVERIFY(_pulse.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 20000);

        // ALSA's default input is the null sink's monitor, through the PulseAudio plugin.
        testutil::write_file(testutil::home() + QStringLiteral("/.asoundrc"),
                             "pcm.!default {\n  type pulse\n  device \"korvel_null.monitor\"\n}\n"
                             "ctl.!default {\n  type pulse\n}\n");

        _sentence = dir + QStringLiteral("/sentence.wav");
        QCOMPARE(
            QProcess::execute(QStringLiteral("espeak-ng"),
                              {"-w", _sentence, "The save button does nothing when I click it."}),
            0);
    }
    void cleanupTestCase() {
        stop_pulse();
        QDir(RECORDINGS_DIR()).removeRecursively();
    }

    void records_what_is_said() {
        QCOMPARE(probe_microphone(), std::nullopt);
        CaptureLog captured;
        QStringList told;
        ScreenCapture capture(true, CaptureRoute::FFMPEG, _env);
        capture.set_mic_warning([&told](const QString& text) { told << text; });
        const QString path = capture.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 20000);
        QCOMPARE(QProcess::execute(QStringLiteral("paplay"), {"--device=korvel_null", _sentence}),
                 0);
        QVERIFY(capture.is_recording());
        QCOMPARE(capture.stop(), std::optional<QString>(path));
        QCOMPARE(told, QStringList());
        QCOMPARE(captured.lines().filter(QStringLiteral("Microphone")), QStringList());

        QCOMPARE(stream_types(path), QStringList({"video", "audio"}));
        const double loudest = max_volume(path);
        QVERIFY2(loudest > -30, qPrintable(QString::number(loudest)));
    }

    // With the sound server gone the default input cannot be opened. Either the probe says so
    // before ffmpeg starts, or (when it did not look) ffmpeg ends at once and is started again
    // without sound; both record the screen into the planned file and say why, once.
    void sound_server_gone_data() {
        QTest::addColumn<bool>("probe");
        QTest::newRow("found by the probe") << true;
        QTest::newRow("found when ffmpeg ends at once") << false;
    }
    void sound_server_gone() {
        QFETCH(bool, probe);
        stop_pulse();
        if (!probe)
            _env.mic_probe = [] { return std::optional<QString>(); };
        CaptureLog captured;
        QStringList told;
        ScreenCapture capture(true, CaptureRoute::FFMPEG, _env);
        capture.set_mic_warning([&told](const QString& text) { told << text; });
        const QString path = capture.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 20000);
        QVERIFY(capture.is_recording());
        QCOMPARE(capture.stop(), std::optional<QString>(path));
        _env = {};

        QCOMPARE(told.size(), 1);
        QVERIFY2(
            told[0].startsWith(QStringLiteral("Microphone unavailable, recording without audio: ")),
            qPrintable(told[0]));
        QCOMPARE(captured.lines().filter(QStringLiteral("Microphone unavailable")),
                 QStringList{QStringLiteral("WARNING ") + told[0]});
        QCOMPARE(stream_types(path), QStringList{"video"});
    }
};

KORVEL_TEST_MAIN(CaptureMicrophoneTest)
#include "test_capture_microphone.moc"
