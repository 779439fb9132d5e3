#include "testutil.h"

#include "core/json_reader.h"
#include "fixtures/service_fixture.h"
#include "tray/config.h"
#include "tray/service/device_id.h"
#include "tray/service/uploader.h"
#include "tray/service/wire.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

using namespace korvel;
using nlohmann::json;

Q_DECLARE_METATYPE(korvel::UploadFailureKind)

namespace {

struct Run {
    int ready = 0;
    int failed = 0;
    QString text; // as the log names the failure
    UploadFailureKind kind = UploadFailureKind::OTHER;
    DiagnosisResponse record; // read back from the IPC text
    std::optional<QString> summary;
    bool on_main_thread = true;
    // This and the next field are sampled inside the diagnosis_ready handler, so they tell whether
    // the files were gone when the signal arrived, not just by the end of the run. After a failure
    // both stay false.
    bool recording_gone_on_arrival = false;
    bool sidecar_gone_on_arrival = false;
};

// Cuts at the last dot, so dalvo_20250101_120000.mp4 becomes dalvo_20250101_120000.json.
QString sidecar_of(const QString& recording) {
    return recording.left(recording.lastIndexOf('.')) + QStringLiteral(".json");
}

} // namespace

class UploaderTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    testutil::ServiceFixture _service;
    // Goes up with each recording made and enters both the file name and the byte pattern, so
    // recordings of different cases differ in path and content.
    int _serial = 0;

    // Returns an empty path if the file cannot be opened. Otherwise f flushes and closes the file
    // as it goes out of scope, before a worker can open the path.
    QString make_recording(qsizetype size) {
        QDir().mkpath(RECORDINGS_DIR());
        const QString path =
            RECORDINGS_DIR() + QStringLiteral("/dalvo_2025010%1_120000.mp4").arg(++_serial);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        QByteArray chunk(64 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>((i * 131 + _serial) & 0xff);
        // The last write is cut to what is left: 3 MiB + 17 bytes gives 48 full chunks of 64 KiB
        // and then 17 bytes.
        for (qsizetype written = 0; written < size; written += chunk.size())
            f.write(chunk.constData(), std::min<qsizetype>(chunk.size(), size - written));
        return path;
    }

    // Runs one worker to its end, the signals delivered to an object on this (main) thread.
    Run run_worker(const QString& path, const QString& description = QString(),
                   const QString& narration = QString(), const QString& token = QString()) {
        Run run;
        QObject receiver;
        auto worker = std::make_unique<UploadWorker>(path, description, narration, token);
        QThread* main_thread = QThread::currentThread();
        connect(worker.get(), &UploadWorker::diagnosis_ready, &receiver,
                [&](const PreparedDiagnosis& d) {
                    ++run.ready;
                    run.record = parse_json_body(d.ipc_text);
                    run.summary = d.summary;
                    run.on_main_thread &= QThread::currentThread() == main_thread;
                    run.recording_gone_on_arrival = !QFile::exists(path);
                    run.sidecar_gone_on_arrival = !QFileInfo::exists(sidecar_of(path));
                });
        connect(worker.get(), &UploadWorker::upload_failed, &receiver, [&](const UploadFailure& e) {
            ++run.failed;
            run.text = failure_log_text(e);
            run.kind = e.kind;
            run.on_main_thread &= QThread::currentThread() == main_thread;
        });
        worker->start();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(run.ready + run.failed > 0, 60000); }();
        [&] { QVERIFY(worker->wait(60000)); }();
        QCoreApplication::processEvents(); // a second signal would be queued by now
        return run;
    }

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QVERIFY2(_service.start(_dir.path()), qPrintable(_service.error()));
        // BACKEND_URL is fixed from the environment on first use, which comes after this.
        qputenv("KORVEL_API_URL", _service.base_url().toUtf8());
    }

    // QTest calls this before every test and every data row. The tests count requests from zero,
    // and a behaviour set for /analyze by an outcomes row must not answer the next test.
    void init() {
        _service.clear_records();
        QVERIFY(_service.set_control(json::object()));
    }

    void outcomes_data() {
        QTest::addColumn<QByteArray>("analyze"); // the service's behaviour for /analyze
        QTest::addColumn<QString>("sidecar");    // "", "file" or "undeletable"
        QTest::addColumn<QString>("expected");   // "ok" or part of the failure text
        QTest::addColumn<bool>("recording_kept");
        QTest::addColumn<UploadFailureKind>("kind"); // of a failure

        QTest::newRow("success without sidecar") << QByteArray("{}") << ""
                                                 << "ok" << false << UploadFailureKind::OTHER;
        QTest::newRow("success with sidecar") << QByteArray("{}") << "file"
                                              << "ok" << false << UploadFailureKind::OTHER;
        QTest::newRow("500 keeps the recording")
            << QByteArray(R"({"status":500})") << "file"
            << "HTTP 500 Internal Server Error" << true << UploadFailureKind::HTTP_STATUS;
        QTest::newRow("401 keeps the recording")
            << QByteArray(R"({"status":401})") << ""
            << "HTTP 401 Unauthorized" << true << UploadFailureKind::HTTP_STATUS;
        QTest::newRow("[1,2] keeps the recording")
            << QByteArray(R"({"body":"[1,2]"})") << ""
            << "not an object" << true << UploadFailureKind::OTHER;
        QTest::newRow("empty 2xx body keeps the recording")
            << QByteArray(R"({"body":""})") << ""
            << "parse error" << true << UploadFailureKind::OTHER;
        QTest::newRow("sidecar that cannot be deleted")
            << QByteArray("{}") << "undeletable"
            << "Directory not empty" << false << UploadFailureKind::OTHER;
        QTest::newRow("503: a busy service, the recording kept")
            << QByteArray(R"({"status":503})") << ""
            << "HTTP 503 Service Unavailable" << true << UploadFailureKind::SERVICE_BUSY;
    }

    void outcomes() {
        QFETCH(QByteArray, analyze);
        QFETCH(QString, sidecar);
        QFETCH(QString, expected);
        QFETCH(bool, recording_kept);
        QFETCH(UploadFailureKind, kind);
        QVERIFY(_service.set_control({{"/analyze", json::parse(analyze.toStdString())}}));
        const QString path = make_recording(3 * 1024 * 1024 + 17);
        QVERIFY(!path.isEmpty());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
        f.close();
        const QString side = sidecar_of(path);
        if (sidecar == "file") {
            QFile s(side);
            QVERIFY(s.open(QIODevice::WriteOnly));
            s.write("{}");
        } else if (sidecar == "undeletable") {
            QVERIFY(QDir().mkpath(side + QStringLiteral("/inside")));
        }

        const Run run = run_worker(path);
        QCOMPARE(run.ready + run.failed, 1);
        QVERIFY(run.on_main_thread);
        if (expected == "ok") {
            QCOMPARE(run.ready, 1);
            QCOMPARE(run.summary, std::optional<QString>(QStringLiteral("Button does nothing")));
            QCOMPARE(QString::fromStdString(std::next(run.record.begin(), 7).key()),
                     QStringLiteral("context_for_ai"));
            QVERIFY(run.recording_gone_on_arrival);
            QVERIFY(run.sidecar_gone_on_arrival);
        } else {
            QCOMPARE(run.failed, 1);
            QVERIFY2(run.text.contains(expected), qPrintable(run.text));
            QVERIFY(run.kind == kind);
        }
        QCOMPARE(QFile::exists(path), recording_kept);
        if (sidecar == "file")
            QCOMPARE(QFile::exists(side), recording_kept);

        // What the service received: the file's bytes unchanged, with the device's identity.
        const auto records = _service.records();
        QCOMPARE(records.size(), size_t(1));
        const json& r = records[0];
        QCOMPARE(r["path"].get<std::string>(), std::string("/analyze"));
        const json& video = r["multipart"]["parts"].back();
        QCOMPARE(video["name"].get<std::string>(), std::string("video"));
        QCOMPARE(video["filename"].get<std::string>(), QFileInfo(path).fileName().toStdString());
        QCOMPARE(QString::fromStdString(video["sha256"].get<std::string>()), sha);
        using F = testutil::ServiceFixture;
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]"
                                                  "[0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(QString::fromStdString(F::header(r, "X-Device-ID")))
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(QString::fromStdString(F::header(r, "X-Hardware-Fingerprint")))
                    .hasMatch());
        QCOMPARE(F::header(r, "Authorization"), std::string());
    }

    void fields_and_token_reach_the_request() {
        const QString path = make_recording(1000);
        const Run run =
            run_worker(path, QStringLiteral("desc"), QStringLiteral("narr"), QStringLiteral("tok"));
        QCOMPARE(run.ready, 1);
        const auto records = _service.records();
        QCOMPARE(records.size(), size_t(1));
        const json& parts = records[0]["multipart"]["parts"];
        // Description and narration come before the video, which is why outcomes takes the video
        // with back().
        QCOMPARE(parts.size(), size_t(3));
        QCOMPARE(parts[0]["text"].get<std::string>(), std::string("desc"));
        QCOMPARE(parts[1]["text"].get<std::string>(), std::string("narr"));
        QCOMPARE(testutil::ServiceFixture::header(records[0], "Authorization"),
                 std::string("Bearer tok"));
    }

    void missing_recording_sends_nothing() {
        const QString path = RECORDINGS_DIR() + QStringLiteral("/dalvo_gone.mp4");
        const Run run = run_worker(path);
        QCOMPARE(run.failed, 1);
        QCOMPARE(run.ready, 0);
        // This is the system's own text for a missing file. The empty record list below shows that
        // the worker gave up before sending a request.
        QCOMPARE(run.text, QStringLiteral("No such file or directory"));
        QVERIFY(_service.records().empty());
    }

    void service_unreachable_is_no_connection() {
        const int port = _service.port();
        _service.stop();
        const QString path = make_recording(1000);
        const Run run = run_worker(path);
        QCOMPARE(run.failed, 1);
        QCOMPARE(run.text, QStringLiteral("no_connection"));
        QVERIFY(run.kind == UploadFailureKind::NO_CONNECTION);
        QVERIFY(QFile::exists(path));
        QVERIFY2(_service.start(_dir.path(), QString(), QString(), port),
                 qPrintable(_service.error()));
    }
};

// The moc file is included below because the Q_OBJECT class is defined in a .cpp file.
KORVEL_TEST_MAIN(UploaderTest)
#include "test_uploader.moc"
