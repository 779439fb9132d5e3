// The analyzer as the tray meets it: the tray's own upload and history client against the real
// korvel-analyzer on a free loopback port, history per token, refused requests, restarts. The
// history is SQLite in the data folder, or with KORVEL_TEST_HISTORY=postgresql a database in a
// throw-away PostgreSQL cluster (the ctest entry test_analyzer_contract_postgresql).
#include "analyzer_process.h"
#include "support/postgres_cluster.h"
#include "support/sql_client.h"
#include "testutil.h"

#include "core/errors.h"
#include "tray/service/wire.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using nlohmann::ordered_json;
using testutil::AnalyzerProcess;

namespace {

const char* const READ_MEMBERS[] = {"summary",    "what_i_see",     "what_i_hear",
                                    "diagnosis",  "likely_cause",   "suggested_fix",
                                    "confidence", "context_for_ai", "created_at"};

} // namespace

class AnalyzerContractTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString video; // a short screen-like recording with sound
    AnalyzerProcess analyzer;
    bool postgresql = qgetenv("KORVEL_TEST_HISTORY") == "postgresql";
    testutil::PostgresCluster cluster;
    std::map<QString, QString> databases; // by data folder name

    QString data_dir() const { return dir.filePath(QStringLiteral("data")); }
    // Starts an analyzer on the data folder `name`; with PostgreSQL its history is a database
    // of that name, the same one at every start.
    bool start(AnalyzerProcess& target, const QString& name, QStringList extra = {}) {
        if (postgresql) {
            QString& url = databases[name];
            if (url.isEmpty())
                url = cluster.create_database(name);
            extra += {QStringLiteral("--database"), url};
        }
        return target.start(dir.filePath(name), extra);
    }
    // What the shared analyzer's history database holds, as bytes to search.
    QByteArray kept_bytes() {
        if (postgresql) {
            testutil::SqlClient sql(databases[QStringLiteral("data")]);
            return sql
                .value("SELECT (SELECT coalesce(string_agg(t::text, ' '), '') FROM tokens t) || "
                       "(SELECT coalesce(string_agg(s::text, ' '), '') FROM sessions s)")
                .toUtf8();
        }
        QByteArray all;
        for (const QString& name : QDir(data_dir()).entryList(QDir::Files))
            all += testutil::read_file(QDir(data_dir()).filePath(name));
        return all;
    }

    static korvel::DiagnosisResponse upload(const AnalyzerProcess& target, const QString& path,
                                            const QString& token,
                                            const QString& description = QString(),
                                            const QString& narration = QString()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot open " + path.toStdString());
        korvel::AnalyzeUpload u;
        u.base_url = target.base_url();
        u.video = &file;
        u.video_size = file.size();
        u.file_name = QStringLiteral("dalvo_20260101_120000.mp4");
        u.token = token;
        u.device_id = QStringLiteral("device-1");
        u.fingerprint = QString(64, QLatin1Char('a'));
        u.description = description;
        u.narration = narration;
        return korvel::post_analyze(u);
    }

    std::size_t history_size(const std::string& token) {
        return korvel::history_sessions(
                   korvel::get_history(analyzer.base_url(), QString::fromStdString(token)))
            .size();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        video = dir.filePath(QStringLiteral("screen.mp4"));
        QVERIFY(testutil::make_media(
            video,
            {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("testsrc=size=960x540:rate=30:duration=2"), QStringLiteral("-f"),
             QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("sine=frequency=440:duration=2"), QStringLiteral("-c:v"),
             QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
             QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-shortest")}));
        if (postgresql && !cluster.create()) {
            if (cluster.skipped())
                QSKIP("no PostgreSQL server here");
            QFAIL(qPrintable(QStringLiteral("cannot make a cluster: ") + cluster.error()));
        }
        QVERIFY2(start(analyzer, QStringLiteral("data")), qPrintable(analyzer.error()));
    }

    void cleanupTestCase() { QVERIFY(analyzer.terminate()); }

    // The record holds every member the tray reads, as text; history then lists it for the
    // uploader's token only, whole and with its members in the order they were sent.
    void upload_and_history_per_token() {
        const std::string token = analyzer.sign_in();
        const std::string other = analyzer.sign_in();
        QVERIFY(!token.empty() && !other.empty() && token != other);

        const ordered_json record = upload(analyzer, video, QString::fromStdString(token));
        QVERIFY(record.is_object());
        for (const char* name : READ_MEMBERS)
            QVERIFY2(record.contains(name) && record[name].is_string(), name);

        const ordered_json history =
            korvel::get_history(analyzer.base_url(), QString::fromStdString(token));
        QCOMPARE(korvel::history_tier(history), QStringLiteral("local"));
        QVERIFY(korvel::history_limit(history) >= 1);
        const ordered_json sessions = korvel::history_sessions(history);
        QCOMPARE(sessions.size(), std::size_t(1));
        const korvel::HistoryEntry entry = korvel::history_entry(sessions[0]);
        QCOMPARE(entry.summary, korvel::member_text(record, "summary"));
        QCOMPARE(entry.created_at, korvel::member_text(record, "created_at"));
        QCOMPARE(korvel::history_entry_diagnosis(sessions[0]).dump(), record.dump());

        QCOMPARE(history_size(other), std::size_t(0));

        // A second one comes first; an upload without a token is analysed but kept nowhere.
        const ordered_json second = upload(analyzer, video, QString::fromStdString(token));
        QVERIFY(upload(analyzer, video, QString()).is_object());
        const ordered_json after = korvel::history_sessions(
            korvel::get_history(analyzer.base_url(), QString::fromStdString(token)));
        QCOMPARE(after.size(), std::size_t(2));
        QCOMPARE(after[0]["diagnosis"].dump(), second.dump());
        QCOMPARE(history_size(other), std::size_t(0));

        QVERIFY(QDir(analyzer.temp_dir()).isEmpty(QDir::Files)); // uploads removed after use

        // Neither the log nor the database holds a token in the clear.
        QVERIFY(!analyzer.log().contains(QString::fromStdString(token)));
        QCOMPARE(QFile::exists(QDir(data_dir()).filePath(QStringLiteral("history.sqlite3"))),
                 !postgresql);
        const QByteArray kept = kept_bytes();
        QVERIFY(!kept.isEmpty());
        QVERIFY(!kept.contains(QByteArray::fromStdString(token)));
    }

    // Secrets in what the analyzer is given come back masked, in the answer as in the history
    // and the database behind it; the member after the analyzer's others counts the masks.
    void secrets_are_masked() {
        const std::string token = analyzer.sign_in();
        QVERIFY(!token.empty());
        const QString github = QStringLiteral("ghp_R2d4xT9kLm0QwErTyUiOp1AsDfGhJkLzXcVb");
        const QString password = QStringLiteral("Zx9-qq81trail");
        const ordered_json record =
            upload(analyzer, video, QString::fromStdString(token),
                   QStringLiteral("Deploy fails with GITHUB_TOKEN=") + github,
                   QStringLiteral("DB_PASSWORD=") + password);

        std::vector<std::string> members;
        for (auto it = record.begin(); it != record.end(); ++it)
            members.push_back(it.key());
        QVERIFY(members.size() > std::size(READ_MEMBERS));
        for (std::size_t i = 0; i < std::size(READ_MEMBERS); ++i)
            QCOMPARE(QString::fromStdString(members[i]), QString::fromUtf8(READ_MEMBERS[i]));
        QCOMPARE(QString::fromStdString(members.back()), QStringLiteral("secrets_masked"));
        // The description is in the context, the narration in the context and in what_i_hear.
        QVERIFY(record["secrets_masked"].is_number_unsigned());
        QCOMPARE(record["secrets_masked"].get<int>(), 3);

        const ordered_json sessions = korvel::history_sessions(
            korvel::get_history(analyzer.base_url(), QString::fromStdString(token)));
        QCOMPARE(sessions.size(), std::size_t(1));
        const std::string stored = korvel::history_entry_diagnosis(sessions[0]).dump();
        for (const QString& secret : {github.mid(4), password}) {
            QVERIFY2(!QString::fromStdString(record.dump()).contains(secret), qPrintable(secret));
            QVERIFY2(!QString::fromStdString(stored).contains(secret), qPrintable(secret));
            QVERIFY2(!kept_bytes().contains(secret.toUtf8()), qPrintable(secret));
        }
    }

    // An unknown token gets its diagnosis (a token of another service, say) but no history.
    void unknown_token_upload_is_analysed() {
        QVERIFY(upload(analyzer, video, QStringLiteral("not-a-token")).is_object());
        bool refused = false;
        try {
            korvel::get_history(analyzer.base_url(), QStringLiteral("not-a-token"));
        } catch (const korvel::Error& e) {
            refused = QString::fromUtf8(e.what()).contains(QStringLiteral("401"));
        }
        QVERIFY(refused);
    }

    void history_refused_data() {
        QTest::addColumn<QString>("authorization"); // empty: no header
        QTest::newRow("no header") << QString();
        QTest::newRow("unknown token") << QStringLiteral("Bearer nobody");
        QTest::newRow("empty bearer") << QStringLiteral("Bearer ");
        QTest::newRow("other scheme") << QStringLiteral("Basic dXNlcjpwYXNz");
    }
    void history_refused() {
        QFETCH(QString, authorization);
        httplib::Headers headers;
        if (!authorization.isEmpty())
            headers.emplace("Authorization", authorization.toStdString());
        const auto res = analyzer.client()->Get("/sessions/history", headers);
        QVERIFY(res);
        QCOMPARE(res->status, 401);
        const auto body = ordered_json::parse(res->body, nullptr, false);
        QVERIFY2(body.is_object() && body["error"].is_string(), res->body.c_str());
    }

    // What is refused, with a JSON error body; nothing is kept and the service goes on.
    void bad_input_data() {
        QTest::addColumn<QString>("content_type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("setup"); // empty: the shared analyzer; else one of its own
        const QByteArray boundary = "xYzZY";
        const auto multipart = [&](const QByteArray& name, const QByteArray& filename,
                                   const QByteArray& content) {
            QByteArray part =
                "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
            if (!filename.isEmpty())
                part += "; filename=\"" + filename + "\"\r\nContent-Type: video/mp4";
            return part + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
        };
        const QString form = QStringLiteral("multipart/form-data; boundary=xYzZY");
        QByteArray audio_only;
        {
            const QString path = dir.filePath(QStringLiteral("audio_only.mp4"));
            QVERIFY(
                testutil::make_media(path, {QStringLiteral("-f"), QStringLiteral("lavfi"),
                                            QStringLiteral("-i"), QStringLiteral("sine=duration=1"),
                                            QStringLiteral("-c:a"), QStringLiteral("aac")}));
            audio_only = testutil::read_file(path);
            QVERIFY(!audio_only.isEmpty());
        }
        QTest::newRow("not multipart") << QStringLiteral("application/octet-stream")
                                       << testutil::read_file(video) << 400 << QString();
        QTest::newRow("multipart without boundary")
            << QStringLiteral("multipart/form-data") << multipart("video", "a.mp4", "x") << 400
            << QString();
        QTest::newRow("broken multipart")
            << form << QByteArray("--xYzZY\r\ngarbage") << 400 << QString();
        QTest::newRow("no video part")
            << form << multipart("description", "", "hello") << 400 << QString();
        QTest::newRow("empty video") << form << multipart("video", "a.mp4", "") << 422 << QString();
        QTest::newRow("not a video")
            << form << multipart("video", "a.mp4", QByteArray(4096, 'z')) << 422 << QString();
        QTest::newRow("video without frames")
            << form << multipart("video", "a.mp4", audio_only) << 422 << QString();
        QTest::newRow("over the size limit")
            << form << multipart("video", "a.mp4", QByteArray(3 << 20, 'v')) << 413
            << QStringLiteral("1 MiB uploads");
        // The service's own shortage, not the client's fault; the rest of the body is still
        // read, so the client gets the answer.
        QTest::newRow("upload folder full")
            << form << multipart("video", "a.mp4", QByteArray(3 << 20, 'v')) << 507
            << QStringLiteral("1 MiB upload folder");
    }
    void bad_input() {
        QFETCH(QString, content_type);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, setup);
        AnalyzerProcess own;
        if (setup == QStringLiteral("1 MiB uploads")) {
            QVERIFY2(start(own, QStringLiteral("small"),
                           {QStringLiteral("--max-upload-mib"), QStringLiteral("1")}),
                     qPrintable(own.error()));
        } else if (setup == QStringLiteral("1 MiB upload folder")) {
            // A private mount of a 1 MiB file system over its temporary folder.
            own.set_wrapper({QStringLiteral("unshare"), QStringLiteral("--map-root-user"),
                             QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"),
                             QStringLiteral("mount -t tmpfs -o size=1m korvel-full \"$TMPDIR\" "
                                            "&& exec \"$@\""),
                             QStringLiteral("sh")});
            if (!start(own, QStringLiteral("full")))
                QSKIP(qPrintable(QStringLiteral("no private mount here: ") + own.error()));
        }
        const AnalyzerProcess& target = setup.isEmpty() ? analyzer : own;
        const std::string token = target.sign_in();
        QVERIFY(!token.empty());
        auto c = target.client();
        const auto res = c->Post("/analyze", {{"Authorization", "Bearer " + token}},
                                 body.toStdString(), content_type.toStdString());
        QVERIFY(res);
        QCOMPARE(res->status, status);
        const auto json = ordered_json::parse(res->body, nullptr, false);
        QVERIFY2(json.is_object() && json["error"].is_string() &&
                     !json["error"].get<std::string>().empty(),
                 res->body.c_str());
        QVERIFY(target.running());
        const auto history = c->Get("/sessions/history", {{"Authorization", "Bearer " + token}});
        QVERIFY(history && history->status == 200);
        QCOMPARE(ordered_json::parse(history->body)["sessions"].size(), std::size_t(0));
        QVERIFY(QDir(target.temp_dir()).isEmpty(QDir::Files)); // the upload is gone
    }

    // Started without OMP_THREAD_LIMIT, the analyzer gives itself the limit before anything
    // else, in the same process (a pid handed to it, as by socket activation, stays true), and
    // serves.
    void sets_its_own_thread_limit() {
        AnalyzerProcess bare;
        bare.start_without_thread_limit();
        QVERIFY2(start(bare, QStringLiteral("bare")), qPrintable(bare.error()));
        QFile environment(QStringLiteral("/proc/%1/environ").arg(bare.process_id()));
        QVERIFY(environment.open(QIODevice::ReadOnly));
        QVERIFY(environment.readAll().split('\0').contains("OMP_THREAD_LIMIT=1"));
        QVERIFY(upload(bare, video, QString()).is_object());
        QVERIFY(bare.terminate());
    }

    // Sessions and tokens survive the process, whether it stopped cleanly or was killed right
    // after answering.
    void survives_restart_data() {
        QTest::addColumn<bool>("killed");
        QTest::newRow("SIGTERM") << false;
        QTest::newRow("SIGKILL") << true;
    }
    void survives_restart() {
        QFETCH(bool, killed);
        const QString data = killed ? QStringLiteral("killed") : QStringLiteral("terminated");
        std::string token;
        ordered_json record;
        {
            AnalyzerProcess first;
            QVERIFY2(start(first, data), qPrintable(first.error()));
            token = first.sign_in();
            QVERIFY(!token.empty());
            record = upload(first, video, QString::fromStdString(token));
            if (killed)
                first.kill();
            else
                QVERIFY(first.terminate());
        }
        AnalyzerProcess second;
        QVERIFY2(start(second, data), qPrintable(second.error()));
        const ordered_json sessions = korvel::history_sessions(
            korvel::get_history(second.base_url(), QString::fromStdString(token)));
        QCOMPARE(sessions.size(), std::size_t(1));
        QCOMPARE(sessions[0]["diagnosis"].dump(), record.dump());
        QVERIFY(second.terminate());
    }
};

int main(int argc, char** argv) {
    testutil::isolate_home();
    QCoreApplication app(argc, argv);
    AnalyzerContractTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_analyzer_contract.moc"
