// Uploads that cost the real korvel-analyzer far more than their size (media_bomb makes them):
// each is refused with the bound it passed, before the memory or the time is spent, and a
// running analysis ends when its client goes away or the service is told to stop.
#include "analyzer_process.h"
#include "testutil.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <csignal>

using testutil::AnalyzerProcess;

namespace {

// Peak resident memory of a process so far, in MB (0 when it cannot be read).
long peak_rss_mb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QString text = QString::fromLatin1(status.readAll());
    const auto match = QRegularExpression(QStringLiteral("VmHWM:\\s*(\\d+) kB")).match(text);
    return match.hasMatch() ? match.captured(1).toLong() / 1024 : 0;
}

// media_bomb's arguments, or ffmpeg's when the first is "ffmpeg".
bool make_bomb(const QString& path, const QStringList& arguments) {
    QProcess maker;
    maker.setProcessChannelMode(QProcess::ForwardedChannels);
    if (arguments.value(0) == QStringLiteral("ffmpeg"))
        maker.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-loglevel", "error", "-y"} +
                                                  arguments.mid(1) + QStringList{path});
    else
        maker.start(QStringLiteral(KORVEL_MEDIA_BOMB), QStringList{path} + arguments);
    return maker.waitForFinished(120000) && maker.exitStatus() == QProcess::NormalExit &&
           maker.exitCode() == 0;
}

std::string upload_body(const QByteArray& video, const std::string& boundary) {
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"video\"; filename=\"rec.mp4\"\r\n"
           "Content-Type: video/mp4\r\n\r\n" +
           video.toStdString() + "\r\n--" + boundary + "--\r\n";
}

} // namespace

class AnalyzerMediaBombs : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    AnalyzerProcess analyzer;
    QString heavy; // large pictures: seconds of decoding before any bound ends it

    QString path(const QString& name) const { return dir.filePath(name); }

    httplib::Result upload(const QString& file) const {
        httplib::MultipartFormDataItems items(1);
        items[0].name = "video";
        items[0].content = testutil::read_file(file).toStdString();
        items[0].filename = "rec.mp4";
        items[0].content_type = "video/mp4";
        return analyzer.client()->Post("/analyze", items);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        heavy = path(QStringLiteral("heavy.mov"));
        QVERIFY(make_bomb(heavy, {QStringLiteral("--picture"), QStringLiteral("4096x4096"),
                                  QStringLiteral("--frames"), QStringLiteral("480"),
                                  QStringLiteral("--fps"), QStringLiteral("25")}));
    }

    // A fresh analyzer each time, with a log of its own.
    void init() {
        static int runs = 0;
        QVERIFY2(analyzer.start(path(QStringLiteral("data%1").arg(++runs))),
                 qPrintable(analyzer.error()));
    }
    void cleanup() { analyzer.kill(); }

    void refused_before_the_cost_data() {
        QTest::addColumn<QStringList>("bomb"); // make_bomb's arguments
        QTest::addColumn<QString>("bound");    // what the error names
        QTest::addColumn<long>("growth");      // MB the peak RSS may grow (sanitizers included)

        QTest::newRow("a 16000x16000 picture")
            << QStringList{"--picture", "16000x16000"} << "at most 8192 px on each side" << 150L;
        QTest::newRow("four streams of 16000x16000")
            << QStringList{"--picture", "16000x16000", "--streams", "4"}
            << "at most 8192 px on each side" << 150L;
        QTest::newRow("headers saying 64x64, pictures of 16000x16000")
            << QStringList{"--picture", "16000x16000", "--header", "64x64"}
            << "at most 8192 px on each side" << 150L;
        QTest::newRow("8192x8192, within each side, over the area")
            << QStringList{"--picture", "8192x8192"} << "million pixels" << 150L;
        QTest::newRow("20 streams") << QStringList{"--picture", "16x16", "--streams", "20"}
                                    << "more than 16 streams" << 150L;
        QTest::newRow("18001 frames")
            << QStringList{"--picture", "16x16", "--frames", "18001", "--fps", "30"}
            << "18000 frames" << 150L;
        // Within every size bound, but holding 17 pictures of 25 MB at once.
        QTest::newRow("H.264 keeping 16 references of 4096x4096")
            << QStringList{"ffmpeg",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc=s=4096x4096:r=5:d=4",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-refs",
                           "16",
                           "-bf",
                           "0",
                           "-pix_fmt",
                           "yuv420p",
                           "-f",
                           "mp4"}
            << "MB of decoded pictures" << 500L;
    }
    // 422 naming the bound, the analyzer's peak memory little above what the models took.
    void refused_before_the_cost() {
        QFETCH(QStringList, bomb);
        QFETCH(QString, bound);
        QFETCH(long, growth);
        const QString file = path(QStringLiteral("bomb.mov"));
        QVERIFY(make_bomb(file, bomb));
        const long before = peak_rss_mb(analyzer.process_id());
        QVERIFY(before > 0);
        const auto res = upload(file);
        QVERIFY(res);
        QCOMPARE(res->status, 422);
        const auto json = nlohmann::json::parse(res->body, nullptr, false);
        QVERIFY2(json.is_object() && json["error"].is_string(), res->body.c_str());
        QVERIFY2(QString::fromStdString(json["error"].get<std::string>()).contains(bound),
                 res->body.c_str());
        const long grown = peak_rss_mb(analyzer.process_id()) - before;
        QVERIFY2(grown < growth, qPrintable(QStringLiteral("peak RSS grew by %1 MB").arg(grown)));
        QVERIFY(analyzer.running());
    }

    // A client that closes its connection ends its analysis: the next upload is served.
    void client_gone_ends_its_analysis() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(analyzer.port()));
        QVERIFY(socket.waitForConnected(10000));
        const std::string body = upload_body(testutil::read_file(heavy), "b0undary");
        const std::string head =
            "POST /analyze HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(analyzer.port()) +
            "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        socket.write((head + body).data(), qint64(head.size() + body.size()));
        while (socket.bytesToWrite() > 0)
            QVERIFY(socket.waitForBytesWritten(30000));
        QTRY_VERIFY_WITH_TIMEOUT(analyzer.log().contains(QStringLiteral("Analysing an upload")),
                                 60000);
        socket.abort();
        QTRY_VERIFY_WITH_TIMEOUT(
            analyzer.log().contains(QStringLiteral("Analysis stopped: the client went away")),
            10000);
        const QString small = path(QStringLiteral("small.mov"));
        QVERIFY(make_bomb(small, {QStringLiteral("--picture"), QStringLiteral("16x16"),
                                  QStringLiteral("--streams"), QStringLiteral("20")}));
        const auto res = upload(small);
        QVERIFY(res);
        QCOMPARE(res->status, 422);
    }

    // SIGTERM in the middle of an analysis: its client gets 503 and the process ends soon.
    void stop_during_an_analysis() {
        int status = 0;
        std::string body;
        std::thread client([&] {
            if (const auto res = upload(heavy)) {
                status = res->status;
                body = res->body;
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(analyzer.log().contains(QStringLiteral("Analysing an upload")),
                                 60000);
        ::kill(pid_t(analyzer.process_id()), SIGTERM);
        const bool ended = analyzer.wait_for_exit(10000);
        client.join();
        QVERIFY2(ended, "still running 10 s after SIGTERM");
        QCOMPARE(status, 503);
        QVERIFY2(body.find("stopping") != std::string::npos, body.c_str());
    }
};

QTEST_GUILESS_MAIN(AnalyzerMediaBombs)
#include "test_analyzer_media_bombs.moc"
