// A team's service as deploy/ describes it, with the real parts: a throw-away PostgreSQL
// cluster, three korvel-analyzer instances on loopback sharing it, and HAProxy in front with
// deploy/haproxy.cfg (its addresses and certificate swapped for the test's) over TLS with a
// certificate made here. Through the proxy: sign-ins and uploads from several clients at once
// (every upload its own session, each account's history exactly its own, whichever instance
// served it, and every token honoured by every instance); an instance killed mid-analysis (the
// client gets 502 and sends again; HAProxy repeats nothing, so nothing is stored twice); a full
// queue (503 with Retry-After); PostgreSQL restarted (503 meanwhile, then served again by the
// same instances). Last the real dalvo on display :0 uploads through the proxy, trusting the
// test certificate through CURL_CA_BUNDLE, and the diagnosis lands on the clipboard.
#include "analyzer_process.h"
#include "desktop_session.h"
#include "testutil.h"

#include "../support/postgres_cluster.h"
#include "core/markdown.h"
#include "tray/service/http.h"
#include "tray/service/wire.h"

#include <QDir>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <httplib.h>

#include <sys/prctl.h>

#include <csignal>
#include <future>
#include <set>

using nlohmann::ordered_json;
using testutil::AnalyzerProcess;

namespace {

constexpr int INSTANCES = 3;

int free_port() {
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

bool run(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    const bool ok =
        p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return ok;
}

// The descriptions in an account's history; each upload of the test carries its own, and the
// analyzer puts it into the record's context_for_ai.
std::multiset<std::string> described(const ordered_json& sessions) {
    static const std::string heading = "## The user's description\n";
    std::multiset<std::string> out;
    for (const auto& s : sessions) {
        const std::string context = s["diagnosis"].value("context_for_ai", std::string());
        const std::size_t at = context.find(heading);
        if (at != std::string::npos)
            out.insert(context.substr(at + heading.size(), context.find('\n', at + heading.size()) -
                                                               at - heading.size()));
    }
    return out;
}

} // namespace

class TeamServiceTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    testutil::PostgresCluster cluster;
    std::unique_ptr<AnalyzerProcess> instances[INSTANCES];
    int instance_ports[INSTANCES] = {};
    QProcess haproxy;
    int proxy_port = 0;
    QString cert;
    QString short_video;
    QString long_video;
    testutil::DesktopSession session;

    QString public_url() const { return QStringLiteral("https://localhost:%1").arg(proxy_port); }
    QString path(const QString& name) const { return dir.filePath(name); }

    std::unique_ptr<httplib::SSLClient> proxy_client() const {
        auto c = std::make_unique<httplib::SSLClient>("localhost", proxy_port);
        c->set_ca_cert_path(cert.toStdString());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(120, 0);
        return c;
    }

    bool start_instance(int i) {
        instances[i] = std::make_unique<AnalyzerProcess>();
        const QString listen =
            QStringLiteral("127.0.0.1:%1").arg(instance_ports[i]); // 0 the first time
        if (!instances[i]->start(path(QStringLiteral("instance-%1").arg(i + 1)),
                                 {QStringLiteral("--listen"), listen,
                                  QStringLiteral("--public-url"), public_url(),
                                  QStringLiteral("--name"), QStringLiteral("team-%1").arg(i + 1)}))
            return false;
        instance_ports[i] = instances[i]->port();
        return true;
    }

    // deploy/haproxy.cfg with the test's certificate, addresses and a stats socket of its own;
    // everything that decides the behaviour stays as written.
    QString proxy_config() const {
        QString text = QString::fromUtf8(
            testutil::read_file(QStringLiteral(KORVEL_SOURCE_DIR "/deploy/haproxy.cfg")));
        QStringList lines;
        for (QString line : text.split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (t.startsWith(QLatin1String("chroot")) || t.startsWith(QLatin1String("user ")) ||
                t.startsWith(QLatin1String("group ")) || t == QLatin1String("daemon"))
                continue;
            if (t.startsWith(QLatin1String("log /dev/log")))
                line = QStringLiteral("    log stderr format raw local0 info");
            if (t.startsWith(QLatin1String("stats socket")))
                line = QStringLiteral("    stats socket %1 mode 600 level admin")
                           .arg(path(QStringLiteral("haproxy.sock")));
            if (t.startsWith(QLatin1String("bind :443")))
                line = QStringLiteral("    bind 127.0.0.1:%1 ssl crt %2 alpn http/1.1")
                           .arg(proxy_port)
                           .arg(path(QStringLiteral("proxy.pem")));
            line.replace(QStringLiteral("korvel.example.com"),
                         QStringLiteral("localhost:%1").arg(proxy_port));
            for (int i = 0; i < INSTANCES; ++i)
                line.replace(QStringLiteral("127.0.0.1:%1").arg(8801 + i),
                             QStringLiteral("127.0.0.1:%1").arg(instance_ports[i]));
            lines << line;
        }
        return lines.join(QLatin1Char('\n'));
    }

    // "backend/server" -> status ("UP", "DOWN", ...) from the proxy's own stats.
    QMap<QString, QString> proxy_servers() const {
        QLocalSocket socket;
        socket.connectToServer(path(QStringLiteral("haproxy.sock")));
        QMap<QString, QString> out;
        if (!socket.waitForConnected(5000))
            return out;
        socket.write("show stat\n");
        QByteArray bytes;
        while (socket.waitForReadyRead(5000))
            bytes += socket.readAll();
        for (const QByteArray& row : bytes.split('\n')) {
            const QList<QByteArray> f = row.split(',');
            if (f.size() > 17 && f[1] != "FRONTEND" && f[1] != "BACKEND" && !row.startsWith('#'))
                out[QString::fromUtf8(f[0] + '/' + f[1])] = QString::fromUtf8(f[17]);
        }
        return out;
    }
    bool all_servers(const QString& status) const {
        const QMap<QString, QString> servers = proxy_servers();
        return servers.size() == 2 * INSTANCES &&
               std::all_of(servers.begin(), servers.end(),
                           [&status](const QString& s) { return s == status; });
    }
    bool all_servers_up() const { return all_servers(QStringLiteral("UP")); }

    std::string sign_in() const {
        httplib::Result res = proxy_client()->Post(
            "/auth/token", "redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&state=team",
            "application/x-www-form-urlencoded");
        if (!res || res->status != 303)
            return {};
        const QUrl location(QString::fromStdString(res->get_header_value("Location")));
        return QUrlQuery(location).queryItemValue(QStringLiteral("token")).toStdString();
    }

    // One upload through the proxy as the tray sends it, by curl on the tray's library (which,
    // unlike the HTTP library's client, reads an answer that comes before the whole body is
    // sent, as HAProxy's refusals do); the status and Retry-After, or -1 and curl's message.
    struct Answer {
        int status = -1;
        std::string retry_after;
        std::string error;
    };
    // ask_first sends the headers alone and the body only after the go (Expect: 100-continue),
    // so that an answer given on the headers comes whole.
    Answer raw_upload(const std::string& token, const QString& video,
                      const std::string& description, bool ask_first = false) const {
        const QString headers = path(QStringLiteral("headers-%1")
                                         .arg(QString::fromStdString(description))
                                         .replace(QLatin1Char(' '), QLatin1Char('-')));
        QStringList arguments{QStringLiteral("-sS"),
                              QStringLiteral("-o"),
                              QStringLiteral("/dev/null"),
                              QStringLiteral("-D"),
                              headers,
                              QStringLiteral("-w"),
                              QStringLiteral("%{http_code}"),
                              QStringLiteral("--cacert"),
                              cert,
                              QStringLiteral("-H"),
                              ask_first ? QStringLiteral("Expect: 100-continue")
                                        : QStringLiteral("Expect:"),
                              QStringLiteral("--expect100-timeout"),
                              QStringLiteral("60"),
                              QStringLiteral("-H"),
                              QStringLiteral("X-Device-ID: device"),
                              QStringLiteral("--form-string"),
                              QStringLiteral("description=") + QString::fromStdString(description),
                              QStringLiteral("-F"),
                              QStringLiteral("video=@%1;type=video/mp4").arg(video)};
        if (!token.empty())
            arguments << QStringLiteral("-H")
                      << QStringLiteral("Authorization: Bearer ") + QString::fromStdString(token);
        arguments << public_url() + QStringLiteral("/analyze");
        QProcess curl;
        curl.start(QStringLiteral("curl"), arguments);
        Answer answer;
        if (!curl.waitForFinished(180000) || curl.exitCode() != 0) {
            answer.error = curl.readAllStandardError().toStdString();
            return answer;
        }
        answer.status = curl.readAllStandardOutput().toInt();
        static const QRegularExpression retry_after(QStringLiteral("(?im)^retry-after:\\s*(\\S+)"));
        answer.retry_after = retry_after.match(QString::fromUtf8(testutil::read_file(headers)))
                                 .captured(1)
                                 .toStdString();
        return answer;
    }

    // The tray's own client (libcurl, the certificate checked against CURL_CA_BUNDLE).
    korvel::DiagnosisResponse tray_upload(const std::string& token,
                                          const std::string& description) const {
        QFile file(short_video);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot open the recording");
        korvel::AnalyzeUpload u;
        u.base_url = public_url();
        u.video = &file;
        u.video_size = file.size();
        u.file_name = QStringLiteral("dalvo_20270101_000000.mp4");
        u.description = QString::fromStdString(description);
        u.token = QString::fromStdString(token);
        u.device_id = QStringLiteral("device");
        u.fingerprint = QString(64, QLatin1Char('a'));
        return korvel::post_analyze(u);
    }

    ordered_json history(const QString& base_url, const std::string& token) const {
        return korvel::history_sessions(
            korvel::get_history(base_url, QString::fromStdString(token)));
    }

    // The proxy's log lines about its servers and its refusals, for a failure's message.
    QString proxy_log() const {
        QStringList out;
        for (const QString& line :
             QString::fromUtf8(testutil::read_file(path(QStringLiteral("haproxy.log"))))
                 .split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("Server ")) || line.contains(QLatin1String(" 503 ")) ||
                line.contains(QLatin1String(" 502 ")))
                out << line;
        for (const auto& instance : instances)
            if (instance)
                for (const QString& line : instance->log().split(QLatin1Char('\n')))
                    if (line.contains(QLatin1String("ERROR")) ||
                        line.contains(QLatin1String("WARNING")) ||
                        line.contains(QLatin1String(" 503")))
                        out << line;
        return out.join(QLatin1Char('\n'));
    }

    int analyses_started(int i) const {
        return int(instances[i]->log().count(QStringLiteral("Analysing an upload")));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        if (!cluster.create()) {
            if (cluster.skipped())
                QSKIP("no PostgreSQL server installed");
            QFAIL(qPrintable(cluster.error()));
        }
        const QString database = cluster.create_database(QStringLiteral("korvel"));
        QVERIFY2(!database.isEmpty(), qPrintable(cluster.error()));
        // As the template unit gives it: in the environment, not on the command line.
        qputenv("KORVEL_DATABASE_URL", database.toUtf8());

        // Short recordings, made once: one for the many uploads, a longer one to be caught
        // in the middle of its analysis.
        short_video = path(QStringLiteral("short.mp4"));
        long_video = path(QStringLiteral("long.mp4"));
        for (const auto& [file, seconds] : {std::pair{short_video, 2}, std::pair{long_video, 8}})
            QVERIFY(testutil::make_media(
                file, {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("testsrc=size=960x540:rate=30:duration=%1").arg(seconds),
                       QStringLiteral("-c:v"), QStringLiteral("libx264"),
                       QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}));

        // The team's certificate, for the name the clients use.
        cert = path(QStringLiteral("cert.pem"));
        const QString key = path(QStringLiteral("key.pem"));
        QString out;
        QVERIFY2(run(QStringLiteral("openssl"),
                     {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                      QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                      QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                      QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                      QStringLiteral("subjectAltName=DNS:localhost"), QStringLiteral("-keyout"),
                      key, QStringLiteral("-out"), cert},
                     &out),
                 qPrintable(out));
        testutil::write_file(path(QStringLiteral("proxy.pem")),
                             testutil::read_file(cert) + testutil::read_file(key));
        qputenv("CURL_CA_BUNDLE", QFile::encodeName(cert));

        proxy_port = free_port();
        QVERIFY(proxy_port > 0);
        for (int i = 0; i < INSTANCES; ++i)
            QVERIFY2(start_instance(i), qPrintable(instances[i]->error()));
        const QString config = path(QStringLiteral("haproxy.cfg"));
        testutil::write_file(config, proxy_config().toUtf8());
        QVERIFY2(run(QStringLiteral("haproxy"),
                     {QStringLiteral("-c"), QStringLiteral("-f"), config}, &out),
                 qPrintable(out));
        haproxy.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        haproxy.setStandardErrorFile(path(QStringLiteral("haproxy.log")));
        haproxy.setStandardOutputFile(path(QStringLiteral("haproxy.log")), QIODevice::Append);
        haproxy.start(QStringLiteral("haproxy"),
                      {QStringLiteral("-db"), QStringLiteral("-f"), config});
        QVERIFY(haproxy.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(all_servers_up(), 30000);
        korvel::http_global_init();
    }

    void cleanupTestCase() {
        if (haproxy.state() != QProcess::NotRunning) {
            haproxy.terminate();
            haproxy.waitForFinished(10000);
        }
        for (auto& instance : instances)
            if (instance)
                QVERIFY(instance->terminate());
    }

    // Four clients, each signed in through the proxy, three uploads each, all at once.
    void uploads_from_several_clients() {
        constexpr int CLIENTS = 4;
        constexpr int UPLOADS = 3;
        std::vector<std::string> tokens;
        for (int c = 0; c < CLIENTS; ++c) {
            tokens.push_back(sign_in());
            QVERIFY(!tokens.back().empty());
        }
        std::vector<int> served_before;
        for (int i = 0; i < INSTANCES; ++i)
            served_before.push_back(analyses_started(i));
        std::vector<std::future<QString>> clients;
        for (int c = 0; c < CLIENTS; ++c)
            clients.push_back(std::async(std::launch::async, [this, c, token = tokens[c]] {
                for (int u = 0; u < UPLOADS; ++u) {
                    const std::string description =
                        "client " + std::to_string(c) + " upload " + std::to_string(u);
                    try {
                        const korvel::DiagnosisResponse record = tray_upload(token, description);
                        if (record.value("context_for_ai", std::string()).find(description) ==
                            std::string::npos)
                            return QStringLiteral("a record of another upload for ") +
                                   QString::fromStdString(description);
                    } catch (const korvel::Error& e) {
                        return QString::fromStdString(description + ": ") + e.text();
                    }
                }
                return QString();
            }));
        for (auto& client : clients) {
            const QString failure = client.get();
            QVERIFY2(failure.isEmpty(), qPrintable(failure + QLatin1Char('\n') + proxy_log()));
        }

        // Each account holds exactly its own sessions, as every instance tells it: a token
        // issued by one is honoured by all.
        for (int c = 0; c < CLIENTS; ++c) {
            std::multiset<std::string> expected;
            for (int u = 0; u < UPLOADS; ++u)
                expected.insert("client " + std::to_string(c) + " upload " + std::to_string(u));
            QCOMPARE(described(history(public_url(), tokens[c])), expected);
            for (const auto& instance : instances)
                QCOMPARE(described(history(instance->base_url(), tokens[c])), expected);
        }
        int instances_used = 0;
        for (int i = 0; i < INSTANCES; ++i)
            instances_used += analyses_started(i) > served_before[i];
        QCOMPARE(instances_used, INSTANCES);
    }

    // The instance analysing an upload dies: the client gets 502 and keeps its recording; HAProxy
    // does not send an upload twice, so the one sent again is the only one kept.
    void instance_killed_mid_analysis() {
        const std::string token = sign_in();
        QVERIFY(!token.empty());
        int before[INSTANCES];
        for (int i = 0; i < INSTANCES; ++i)
            before[i] = analyses_started(i);
        auto upload = std::async(std::launch::async,
                                 [this, token] { return raw_upload(token, long_video, "killed"); });
        int busy = -1;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (int i = 0; i < INSTANCES; ++i)
                    if (analyses_started(i) > before[i])
                        busy = i;
                return busy >= 0;
            }(),
            60000);
        ::kill(pid_t(instances[busy]->process_id()), SIGKILL);
        QCOMPARE(upload.get().status, 502);
        QCOMPARE(history(public_url(), token).size(), std::size_t(0));

        const Answer again = raw_upload(token, short_video, "sent again");
        QVERIFY2(again.status == 200, qPrintable(QStringLiteral("%1 %2\n%3")
                                                     .arg(again.status)
                                                     .arg(QString::fromStdString(again.error))
                                                     .arg(proxy_log())));
        QCOMPARE(described(history(public_url(), token)), std::multiset<std::string>{"sent again"});

        QVERIFY2(start_instance(busy), qPrintable(instances[busy]->error()));
        QTRY_VERIFY_WITH_TIMEOUT(all_servers_up(), 30000);
    }

    // More uploads at once than the instances and their queue take: the rest are told at once
    // to come back later, and only the answered ones are kept. A client that sends its body
    // unasked may see the connection reset instead (HAProxy before 3.0 does not drain a body it
    // refuses), one that asks first always gets the 503 and when to come back.
    void full_queue_answers_503() {
        const std::string token = sign_in();
        QVERIFY(!token.empty());
        constexpr int UPLOADS = 12; // 3 analysing + 6 waiting, 3 more
        std::vector<std::future<Answer>> uploads;
        for (int u = 0; u < UPLOADS; ++u)
            uploads.push_back(std::async(std::launch::async, [this, token, u] {
                return raw_upload(token, long_video, "queued " + std::to_string(u), true);
            }));
        std::multiset<std::string> answered;
        int busy = 0;
        for (int u = 0; u < UPLOADS; ++u) {
            const Answer answer = uploads[u].get();
            if (answer.status == 200) {
                answered.insert("queued " + std::to_string(u));
            } else {
                QVERIFY2(answer.status == 503,
                         qPrintable(QStringLiteral("upload %1: %2 %3")
                                        .arg(u)
                                        .arg(answer.status)
                                        .arg(QString::fromStdString(answer.error))));
                QVERIFY(std::stoi(answer.retry_after) > 0);
                ++busy;
            }
        }
        // None refused means the analyses ended before the queue filled: say so with the log.
        QVERIFY2(busy >= 1,
                 qPrintable(
                     QStringLiteral("all %1 answered\n%2").arg(answered.size()).arg(proxy_log())));
        QVERIFY(busy <= UPLOADS - 2 * INSTANCES);
        QCOMPARE(described(history(public_url(), token)), answered);
    }

    // PostgreSQL restarted under running instances: 503 while it is away, for the load balancer
    // and the client alike, then served again by the same processes.
    void database_restart() {
        const std::string token = sign_in();
        QVERIFY(!token.empty());
        qint64 pids[INSTANCES];
        for (int i = 0; i < INSTANCES; ++i)
            pids[i] = instances[i]->process_id();
        QVERIFY2(cluster.stop(), qPrintable(cluster.error()));
        for (const auto& instance : instances) {
            const httplib::Result health = instance->client()->Get("/healthz");
            QVERIFY(health);
            QCOMPARE(health->status, 503);
        }
        // Every instance fails its check: the proxy refuses uploads, which the tray keeps.
        QTRY_VERIFY_WITH_TIMEOUT(all_servers(QStringLiteral("DOWN")), 30000);
        QCOMPARE(proxy_client()->Get("/healthz")->status, 503);
        const Answer away = raw_upload(token, short_video, "while away");
        QCOMPARE(away.status, 503);
        QVERIFY(std::stoi(away.retry_after) > 0);

        QVERIFY2(cluster.start(), qPrintable(cluster.error()));
        QTRY_VERIFY_WITH_TIMEOUT(all_servers_up(), 30000);
        for (int i = 0; i < INSTANCES; ++i) {
            QCOMPARE(instances[i]->process_id(), pids[i]);
            QCOMPARE(instances[i]->client()->Get("/healthz")->status, 200);
        }
        QCOMPARE(raw_upload(token, short_video, "back again").status, 200);
        QCOMPARE(described(history(public_url(), token)), std::multiset<std::string>{"back again"});
    }

    // The real tray, signed in with a token from the proxy, trusting the team's certificate
    // through the standard CA setting: the diagnosis of its recording reaches the clipboard and
    // the account's history.
    void real_dalvo_through_the_proxy() {
        QVERIFY2(session.start(), qPrintable(session.error()));
        const std::string token = sign_in();
        QVERIFY(!token.empty());
        const QString home = testutil::home() + QStringLiteral("/user");
        testutil::write_file(home + QStringLiteral("/.korvel/token"),
                             QByteArray::fromStdString(token));
        testutil::Program dalvo(QStringLiteral(KORVEL_DALVO));
        QProcessEnvironment env = session.program_environment(home);
        env.insert(QStringLiteral("KORVEL_API_URL"), public_url());
        env.insert(QStringLiteral("KORVEL_SIGNUP_URL"),
                   public_url() + QStringLiteral("/auth.html"));
        env.insert(QStringLiteral("CURL_CA_BUNDLE"), cert);
        QVERIFY(session.start_tray(dalvo, env));
        QVERIFY(session.ready_without_microphone(dalvo));

        int from = session.mark();
        QVERIFY(session.record_a_few_seconds(home));
        QVERIFY2(!session
                      .wait_for(QStringLiteral("tooltip"), 90000, from,
                                [](const QJsonObject& e) {
                                    return e.value(QStringLiteral("title")).toString() ==
                                           QStringLiteral("Korvel -- Ready");
                                })
                      .isEmpty(),
                 qPrintable(dalvo.lines().join(QLatin1Char('\n'))));
        const ordered_json sessions = history(public_url(), token);
        QCOMPARE(sessions.size(), std::size_t(1));
        QCOMPARE(testutil::read_clipboard(),
                 korvel::format_diagnosis_markdown(sessions[0]["diagnosis"]));

        QVERIFY(session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        QCOMPARE(dalvo.process().exitCode(), 0);
    }

private:
    static bool press_hotkey() { return testutil::press_hotkey(); }
};

KORVEL_TEST_MAIN(TeamServiceTest)
#include "test_x11_team_service.moc"
