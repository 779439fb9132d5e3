// The pipeline on a real recording: under Xvfb a terminal shows a Python traceback and a red
// error line, an error dialog appears, the screen is recorded with the tray's ffmpeg command
// line and a spoken narration is muxed in. Plus the files it must refuse or survive.
#include "analyzer/pipeline/budget.h"
#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/media.h"
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/pipeline.h"
#include "analyzer/pipeline/screen_reader.h"

#include <QtTest>

#include <thread>

using namespace korvel::analyzer;

namespace {

// The narration the fixture speaks; the words a listener would pick out.
const char* const NARRATION =
    "The program crashed when I saved the order. Please help me fix this error.";
const QStringList NARRATION_WORDS{"program", "crashed", "saved", "order",
                                  "please",  "help",    "fix",   "error"};

bool run(const QString& program, const QStringList& args, int timeout_ms, QString* output) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(timeout_ms) && p.exitStatus() == QProcess::NormalExit &&
                    p.exitCode() == 0;
    if (!ok && p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return ok;
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class PipelineRecording : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _recording;
    std::unique_ptr<Pipeline> _pipeline;

    QString path(const QString& name) const { return _dir.filePath(name); }

private slots:
    // A recording made once by the fixture's script (under Xvfb, the tray's ffmpeg command
    // line, the error dialog and a spoken narration) and kept: made afresh at each run, what it
    // holds depended on how busy the machine was while recording, and so did what the OCR read.
    //   make_recording.sh --out orders.mp4 --dialog error_dialog --narration NARRATION
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _recording = QStringLiteral(KORVEL_FIXTURES "/recording/orders.mp4");
        QVERIFY(QFileInfo(_recording).size() > 0);
        _pipeline = std::make_unique<Pipeline>(PipelineOptions{});
    }

    void recording_is_diagnosed() {
        const nlohmann::ordered_json r = _pipeline->analyze({_recording.toStdString(), "", ""});
        const QStringList members{"summary",    "what_i_see",     "what_i_hear",
                                  "diagnosis",  "likely_cause",   "suggested_fix",
                                  "confidence", "context_for_ai", "created_at"};
        QStringList first;
        for (auto it = r.begin(); it != r.end() && first.size() < members.size(); ++it) {
            first << QString::fromStdString(it.key());
            QVERIFY2(it.value().is_string(), it.key().c_str());
        }
        QCOMPARE(first, members);
        auto text = [&](const char* key) {
            return QString::fromStdString(r[key].get<std::string>());
        };
        const QString context = text("context_for_ai");
        qInfo("%s", r.dump(2).c_str());

        QVERIFY2(text("summary").contains("ZeroDivisionError"), qPrintable(text("summary")));
        QVERIFY2(context.contains("ZeroDivisionError: division by zero"), qPrintable(context));
        // The innermost frame of the traceback, file and line.
        QVERIFY2(context.contains(QRegularExpression(R"(orders\.py:16 in parse_order)")),
                 qPrintable(context));
        QVERIFY2(text("diagnosis").contains("orders.py:16"), qPrintable(text("diagnosis")));
        // The status on screen, whether read from the red line or the dialog.
        QVERIFY2(context.contains("HTTP 500 Internal Server Error"), qPrintable(context));
        QCOMPARE(text("confidence"), QStringLiteral("high"));
        QVERIFY(context.toUtf8().size() <= 8000);
        QVERIFY(context.contains("machine transcription, low reliability"));

        const QString hear = text("what_i_hear").toLower();
        int heard = 0;
        for (const QString& w : NARRATION_WORDS)
            heard += hear.contains(QRegularExpression("\\b" + w + "\\b")) ? 1 : 0;
        QVERIFY2(heard >= 3, qPrintable(hear));

        QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")
                    .match(text("created_at"))
                    .hasMatch());
        QVERIFY(r["frames_used"].get<int>() >= 2);
    }

    // Two engines on two threads taking jobs from one plan read what one engine reads alone,
    // and rows unchanged since the previous frame are not given to the engine again.
    void two_engines_read_as_one() {
        FrameSelector selector;
        MediaLimits limits;
        limits.audio = false;
        Budget budget;
        decode_media(_recording.toStdString(), limits, budget,
                     [&](const FrameView& f) { selector.feed(f); });
        const std::vector<KeptFrame> frames = selector.finish();
        QVERIFY(frames.size() > 1);

        OcrReader first("");
        OcrReader second("");
        const ScreenReading alone = read_screen(first, frames);
        ScreenPlan plan = plan_screen(frames);
        QVERIFY(plan.jobs.size() > 1);
        std::atomic<std::size_t> next{0};
        std::thread helper([&] { read_jobs(second, frames, plan, next); });
        read_jobs(first, frames, plan, next);
        helper.join();
        const ScreenReading shared = assemble_screen(plan, frames);

        QStringList a, b;
        for (const ScreenLine& l : alone.lines)
            a << QString::fromStdString(l.text);
        for (const ScreenLine& l : shared.lines)
            b << QString::fromStdString(l.text);
        QCOMPARE(b, a);
        QVERIFY(a.size() > 5);
        QVERIFY(plan.rows_reused > 0);
        QCOMPARE(plan.rows_skipped, 0);
    }

    void the_user_text_parts_are_used() {
        const nlohmann::ordered_json r = _pipeline->analyze(
            {_recording.toStdString(), "Saving an order fails", "it breaks on save"});
        const std::string context = r["context_for_ai"].get<std::string>();
        QVERIFY(context.find("Saving an order fails") != std::string::npos);
        QVERIFY(context.find("it breaks on save") != std::string::npos);
    }

    void odd_files_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("bad_input"); // false: analysed from what could be decoded
        QTest::newRow("not a video") << "notes.mp4" << true;
        QTest::newRow("zero bytes") << "empty.mp4" << true;
        QTest::newRow("audio only") << "narration.m4a" << true;
        QTest::newRow("cut before any frame") << "cut_head.mp4" << true;
        QTest::newRow("cut in the middle") << "cut_half.mp4" << false;
        QTest::newRow("picture wider than the limit") << "wide.mp4" << true;
        QTest::newRow("tall picture within the limit") << "tall.mp4" << false;
        // Monitors recorded at their own size.
        QTest::newRow("2560x1440") << "qhd.mp4" << false;
        QTest::newRow("3840x2160") << "uhd.mp4" << false;
        QTest::newRow("no such file") << "missing.mp4" << true;
    }
    void odd_files() {
        QFETCH(QString, name);
        QFETCH(bool, bad_input);
        const QString file = path(name);
        QByteArray whole;
        {
            QFile f(_recording);
            QVERIFY(f.open(QIODevice::ReadOnly));
            whole = f.readAll();
        }
        if (name == "notes.mp4")
            write_file(file, "These are notes, not a video.\n");
        else if (name == "empty.mp4")
            write_file(file, {});
        else if (name == "cut_head.mp4")
            write_file(file, whole.left(2048));
        else if (name == "cut_half.mp4")
            write_file(file, whole.left(whole.size() / 2));
        else if (name == "narration.m4a")
            QVERIFY(run("ffmpeg",
                        {"-nostdin", "-loglevel", "error", "-y", "-i", _recording, "-vn", "-c:a",
                         "copy", file},
                        60000, nullptr));
        else if (name == "wide.mp4")
            QVERIFY(run("ffmpeg",
                        {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "color=c=gray:s=9000x16:d=0.2", "-c:v", "libx264", "-preset", "ultrafast",
                         file},
                        60000, nullptr));
        else if (name == "qhd.mp4" || name == "uhd.mp4")
            QVERIFY(
                run("ffmpeg",
                    {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     name == "qhd.mp4" ? "testsrc=s=2560x1440:d=0.5" : "testsrc=s=3840x2160:d=0.5",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file},
                    60000, nullptr));
        else if (name == "tall.mp4")
            QVERIFY(run("ffmpeg",
                        {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=s=64x8000:d=1", "-c:v", "libx264", "-preset", "ultrafast", file},
                        60000, nullptr));

        try {
            const nlohmann::ordered_json r = _pipeline->analyze({file.toStdString(), "", ""});
            QVERIFY2(!bad_input, r.dump().c_str());
            QVERIFY(r["summary"].is_string());
        } catch (const BadInput& e) {
            QVERIFY2(bad_input, e.what());
            QVERIFY(std::string(e.what()).size() > 0);
            // Too large a picture is named with its size and the bound.
            if (name == "wide.mp4")
                QCOMPARE(QString::fromUtf8(e.what()),
                         QStringLiteral("the video's picture is 9000x16; at most %1 px on each "
                                        "side is supported")
                             .arg(MAX_PICTURE_SIDE));
        }
    }
};

QTEST_GUILESS_MAIN(PipelineRecording)
#include "test_pipeline_recording.moc"
