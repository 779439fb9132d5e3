// The tray's own pills are not the user's screen. Under an Xvfb of its own, the real REC pill
// (then the "Analyzing..." pill) stands on a quiet desktop, or beside a red error line, and the
// screen is recorded with the tray's ffmpeg command line, scaled to 960 px or at the monitor's
// own size. The pills' text must reach no member of the record.
#include "analyzer/pipeline/pipeline.h"

#include <QtTest>

#include <memory>

using namespace korvel::analyzer;

namespace {

const char* const ERROR_LINE = "ERROR: upload failed: HTTP 500 Internal Server Error";

// A child process ended however it stands: asked first, then killed.
void end(QProcess& p) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
    }
}

// Seconds of video that ffmpeg reports written (its -progress output, read so far).
double recorded(QProcess& ffmpeg, QByteArray& progress) {
    progress += ffmpeg.readAllStandardOutput();
    const qsizetype at = progress.lastIndexOf("out_time_us=");
    if (at < 0)
        return 0;
    const qsizetype eol = progress.indexOf('\n', at);
    return progress.mid(at + 12, eol < 0 ? -1 : eol - at - 12).toLongLong() / 1e6;
}

} // namespace

class PipelineOwnOverlays : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<Pipeline> _pipeline;

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        PipelineOptions options;
        options.speech = false;
        _pipeline = std::make_unique<Pipeline>(options);
    }

    void pills_are_not_screen_content_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("native"); // false: scaled to 960 px wide as the tray records
        QTest::addColumn<QString>("backdrop");
        QTest::addColumn<bool>("error"); // a red error line ends just left of the REC pill
        // #1e1e1e is an editor's dark background: the pill's edge does not show on it.
        QTest::newRow("quiet light desktop, 1920 wide at 960")
            << "1920x1080" << false << "#d8dde3" << false;
        QTest::newRow("quiet dark desktop, 1920 wide at 960")
            << "1920x1080" << false << "#1e1e1e" << false;
        QTest::newRow("quiet dark desktop, 1280 wide at 960")
            << "1280x720" << false << "#1e1e1e" << false;
        QTest::newRow("quiet dark desktop, 1920 wide native")
            << "1920x1080" << true << "#1e1e1e" << false;
        QTest::newRow("error beside the pill, dark, 1920 wide at 960")
            << "1920x1080" << false << "#1e1e1e" << true;
        QTest::newRow("error beside the pill, light, 1280 wide at 960")
            << "1280x720" << false << "#d8dde3" << true;
        QTest::newRow("error beside the pill, light, 1920 wide native")
            << "1920x1080" << true << "#d8dde3" << true;
    }
    void pills_are_not_screen_content() {
        QFETCH(QString, screen);
        QFETCH(bool, native);
        QFETCH(QString, backdrop);
        QFETCH(bool, error);

        // A display of our own, never :0: the first free number from 58 on.
        QProcess xvfb;
        int display = 58;
        while (display < 100 && QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
            ++display;
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(display), "-screen", "0",
                                            screen + "x24", "-nolisten", "tcp", "-br"});
        QVERIFY(xvfb.waitForStarted());
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket) || xvfb.state() != QProcess::Running,
                                 20000);
        QVERIFY2(xvfb.state() == QProcess::Running, "Xvfb did not start");
        const QString name = QStringLiteral(":%1").arg(display);

        QProcess scene;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", name);
        env.insert("QT_QPA_PLATFORM", "xcb");
        scene.setProcessEnvironment(env);
        QStringList scene_args{backdrop};
        if (error)
            scene_args << ERROR_LINE;
        scene.start(QStringLiteral(KORVEL_OVERLAY_SCENE), scene_args);
        QByteArray said;
        auto scene_said = [&](const char* what) {
            said += scene.readAllStandardOutput();
            return said.contains(what);
        };
        QTRY_VERIFY_WITH_TIMEOUT(scene_said("recording"), 20000);

        const QString video = _dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".mp4");
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg",
                     {"-hide_banner", "-loglevel",
                      "error",        "-progress",
                      "pipe:1",       "-y",
                      "-f",           "x11grab",
                      "-r",           "30",
                      "-video_size",  screen,
                      "-i",           name + ".0",
                      "-r",           "30",
                      "-vf",          native ? "format=yuv420p" : "scale=960:-2,format=yuv420p",
                      "-c:v",         "libx264",
                      "-crf",         "28",
                      "-preset",      "ultrafast",
                      "-movflags",    "+faststart",
                      video});
        QByteArray progress;
        QTRY_VERIFY_WITH_TIMEOUT(recorded(ffmpeg, progress) >= 2, 30000);
        // The recording stops: the REC pill goes, "Analyzing..." comes, as in the tray.
        scene.write("analyzing\n");
        QTRY_VERIFY_WITH_TIMEOUT(scene_said("analyzing"), 10000);
        const double shown = recorded(ffmpeg, progress);
        QTRY_VERIFY_WITH_TIMEOUT(recorded(ffmpeg, progress) >= shown + 1, 30000);
        ffmpeg.write("q");
        QVERIFY(ffmpeg.waitForFinished(30000));
        QCOMPARE(ffmpeg.exitCode(), 0);
        scene.closeWriteChannel();
        QVERIFY(scene.waitForFinished(10000));
        end(xvfb);

        const nlohmann::ordered_json r = _pipeline->analyze({video.toStdString(), "", ""});
        const QString dump = QString::fromStdString(r.dump(2));
        const QString summary = QString::fromStdString(r["summary"].get<std::string>());
        const QString confidence = QString::fromStdString(r["confidence"].get<std::string>());
        // Neither pill's words, however misread, in any member.
        const QRegularExpression pill_text(R"(\bREC\b|Analyz)");
        for (const auto& [key, value] : r.items())
            if (value.is_string())
                QVERIFY2(
                    !pill_text.match(QString::fromStdString(value.get<std::string>())).hasMatch(),
                    qPrintable(dump));
        if (error) {
            QVERIFY2(summary.contains("HTTP 500 Internal Server Error"), qPrintable(dump));
        } else {
            QVERIFY2(summary.contains("no error text found") ||
                         summary.contains("no readable text"),
                     qPrintable(dump));
            QVERIFY2(confidence == "low" || confidence == "none", qPrintable(dump));
        }
    }
};

QTEST_GUILESS_MAIN(PipelineOwnOverlays)
#include "test_pipeline_own_overlays.moc"
