// The service as one of a team's instances behind a proxy: the public name accepted beside
// loopback and nothing else, the health check, and a history database that stops answering
// (503 with Retry-After, recovery without a restart).
#include "analyzer/public_url.h"
#include "analyzer/service.h"
#include "analyzer/sqlite_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <thread>

using korvel::analyzer::ListenAddress;
using korvel::analyzer::PublicUrl;

namespace {

// One complete multipart body whose delimiter is b, so send() has to name the same boundary in its
// Content-Type. The file part holds just the five bytes "video": that is enough here because the
// analysis callback of RunningService ignores the request it is given.
const std::string UPLOAD =
    "--b\r\nContent-Disposition: form-data; name=\"video\"; "
    "filename=\"a.mp4\"\r\nContent-Type: video/mp4\r\n\r\nvideo\r\n--b--\r\n";

// SQLite that can be made to fail every call, as a database server that went away does.
class SwitchableStore : public korvel::analyzer::HistoryStore {
public:
    explicit SwitchableStore(const std::string& path) : _inner(path) {}
    // Atomic because the test thread flips it while the threads of the running service read it.
    std::atomic<bool> down{false};

    // The comma operator runs _fail() first, so while down is set the exception leaves before the
    // inner store is touched, and no token is issued.
    std::string issue_token() override { return (_fail(), _inner.issue_token()); }
    std::optional<std::int64_t> account_for_token(const std::string& token) override {
        return (_fail(), _inner.account_for_token(token));
    }
    void add_session(std::int64_t account, const std::string& device_id,
                     const nlohmann::ordered_json& record) override {
        // Must come before the write: a session offered during an outage is dropped, not stored
        // late, and the count at the end of database_outage relies on that.
        _fail();
        _inner.add_session(account, device_id, record);
    }
    std::vector<Session> sessions(std::int64_t account) override {
        return (_fail(), _inner.sessions(account));
    }
    // Still answers while the store is down, since it does not go through _fail().
    int limit() const override { return _inner.limit(); }
    // Reports an outage as false where the data calls throw, so the service meets both forms of
    // failure. The inner store is not asked while down is set.
    bool healthy() override { return !down && _inner.healthy(); }

private:
    void _fail() const {
        if (down)
            throw korvel::analyzer::StoreUnavailable("connection to the database server lost");
    }
    korvel::analyzer::SqliteStore _inner;
};

// A Service on a thread of its own, reached over real HTTP. The store is declared before _service
// because the service is built on it: members are destroyed in reverse order, so the store
// outlives its user.
class RunningService {
public:
    RunningService(const QString& dir, std::optional<PublicUrl> public_url)
        : store(QDir(dir).filePath(QStringLiteral("h.sqlite3")).toStdString()) {
        korvel::analyzer::ServiceOptions options;
        options.public_url = std::move(public_url);
        // The callback stands in for the real analysis and returns a fixed summary, so an upload
        // is answered without a model or a decodable video. It captures this, so the object has to
        // stay where it was built.
        _service = std::make_unique<korvel::analyzer::Service>(
            store,
            [this](const korvel::analyzer::AnalysisRequest&) {
                ++analyses;
                return nlohmann::ordered_json{{"summary", "ok"}};
            },
            options);
        // Port 0 lets the system pick a free port, so services can run side by side without
        // clashing. Binding before the thread starts means the port is already known when the
        // constructor returns, and send() can use it.
        port = _service->bind(0);
        _thread = std::thread([this] { _service->run(); });
    }
    // The order matters: run() has to be told to end before the join can return, and destroying a
    // std::thread that is still joinable would terminate the test program.
    ~RunningService() {
        _service->stop();
        _thread.join();
    }
    // Picks the body from method and path: a POST to /analyze carries UPLOAD, another POST carries
    // the sign-in form, and whatever is not a POST goes out as a GET. The result is empty when no
    // response arrived, so callers check it before reading the status.
    httplib::Result send(const std::string& method, const std::string& path,
                         httplib::Headers headers = {}) const {
        httplib::Client client("127.0.0.1", port);
        // Headers is a multimap, so adding the default without this check would send two Host
        // lines when the caller has set one.
        if (headers.find("Host") == headers.end())
            headers.emplace("Host", "127.0.0.1:" + std::to_string(port));
        if (method == "POST" && path == "/analyze")
            return client.Post(path, headers, UPLOAD, "multipart/form-data; boundary=b");
        if (method == "POST")
            return client.Post(path, headers,
                               "redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&state=s",
                               "application/x-www-form-urlencoded");
        return client.Get(path, headers);
    }

    SwitchableStore store;
    std::atomic<int> analyses{0};
    int port = 0;

private:
    std::unique_ptr<korvel::analyzer::Service> _service;
    std::thread _thread;
};

} // namespace

class AnalyzerTeamTest : public QObject {
    Q_OBJECT

private slots:
    void public_url_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("origin"); // empty: refused
        QTest::newRow("https") << "https://korvel.example.com"
                               << "https://korvel.example.com";
        QTest::newRow("trailing slash, upper case") << "HTTPS://Korvel.Example.COM/"
                                                    << "https://korvel.example.com";
        // 443 is what https implies, so it drops out of the origin. Browsers leave it out of the
        // Origin header too, and the two have to compare equal.
        QTest::newRow("default port written") << "https://k.example:443"
                                              << "https://k.example";
        QTest::newRow("own port") << "http://10.0.0.5:8080"
                                  << "http://10.0.0.5:8080";
        QTest::newRow("a path") << "https://k.example/korvel"
                                << "";
        QTest::newRow("a query") << "https://k.example?x=1"
                                 << "";
        QTest::newRow("a user") << "https://u@k.example"
                                << "";
        QTest::newRow("another scheme") << "ftp://k.example"
                                        << "";
        QTest::newRow("no scheme") << "k.example"
                                   << "";
        QTest::newRow("port 0") << "https://k.example:0"
                                << "";
        // 65535 is the highest port, so this is the first value past the range.
        QTest::newRow("port too large") << "https://k.example:65536"
                                        << "";
        QTest::newRow("empty host") << "https://:443"
                                    << "";
        QTest::newRow("label ends in a hyphen") << "https://k-.example"
                                                << "";
    }
    void public_url() {
        QFETCH(QString, url);
        QFETCH(QString, origin);
        const std::optional<PublicUrl> parsed = PublicUrl::parse(url.toStdString());
        // A refused address becomes an empty string here, which lets one comparison cover both the
        // accepted and the refused rows.
        QCOMPARE(parsed ? QString::fromStdString(parsed->origin()) : QString(), origin);
    }

    void listen_address_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("loopback") << "127.0.0.1:8765" << true << true;
        QTest::newRow("another loopback address") << "127.0.0.2:0" << true << true;
        // This includes the loopback interface but is reachable from outside as well, so it must
        // not count as loopback.
        QTest::newRow("every interface") << "0.0.0.0:8765" << true << false;
        QTest::newRow("a private address") << "10.0.0.5:8801" << true << false;
        QTest::newRow("no port") << "10.0.0.5" << false << false;
        // Only numeric addresses are taken, so even localhost is refused.
        QTest::newRow("a name") << "localhost:8765" << false << false;
        QTest::newRow("port too large") << "10.0.0.5:65536" << false << false;
    }
    void listen_address() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(bool, loopback);
        const std::optional<ListenAddress> parsed = ListenAddress::parse(text.toStdString());
        QCOMPARE(bool(parsed), valid);
        // A refused address has no value to ask, so the loopback column is not checked in the rows
        // that are not valid.
        if (parsed)
            QCOMPARE(parsed->is_loopback(), loopback);
    }

    // Behind the proxy the public name is served as loopback is; any other name (a rebinding
    // page's), and web pages of other origins, still are not.
    void public_name_beside_loopback_data() {
        QTest::addColumn<bool>("behind_proxy"); // --public-url https://korvel.example.com
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("host"); // empty: 127.0.0.1 on the service's port
        QTest::addColumn<QString>("origin");
        QTest::addColumn<int>("status");
        const QString pub = QStringLiteral("korvel.example.com");
        QTest::newRow("public name") << true << "GET"
                                     << "/healthz" << pub << "" << 200;
        // Host names ignore case and 443 is the default port of the https address, so this is the
        // same name as korvel.example.com.
        QTest::newRow("public name, port and case") << true << "GET"
                                                    << "/healthz"
                                                    << "Korvel.Example.com:443"
                                                    << "" << 200;
        QTest::newRow("loopback still") << true << "GET"
                                        << "/healthz"
                                        << ""
                                        << "" << 200;
        // The port is part of the name: 8443 is not the port of the public address, so the request
        // is answered 421 like one for a foreign host.
        QTest::newRow("public name, another port") << true << "GET"
                                                   << "/healthz"
                                                   << "korvel.example.com:8443"
                                                   << "" << 421;
        QTest::newRow("another name") << true << "GET"
                                      << "/healthz"
                                      << "evil.example"
                                      << "" << 421;
        // The same Host header as in the first row, which shows that the setting is what makes the
        // name acceptable.
        QTest::newRow("public name without the setting") << false << "GET"
                                                         << "/healthz" << pub << "" << 421;
        // 401 and not 403: the origin was let through, and the request then failed only because it
        // carries no token.
        QTest::newRow("history from the public origin")
            << true << "GET"
            << "/sessions/history" << pub << "https://korvel.example.com" << 401;
        // An origin is scheme, host and port together, so http on the same host is another site.
        QTest::newRow("history from the public name over http")
            << true << "GET"
            << "/sessions/history" << pub << "http://korvel.example.com" << 403;
        QTest::newRow("upload from another site")
            << true << "POST"
            << "/analyze" << pub << "https://evil.example" << 403;
        // No Authorization header is sent, so this also shows that an upload needs no sign-in.
        QTest::newRow("upload from the public origin")
            << true << "POST"
            << "/analyze" << pub << "https://korvel.example.com" << 200;
        QTest::newRow("sign-in form from the public origin")
            << true << "POST"
            << "/auth/token" << pub << "https://korvel.example.com" << 303;
        QTest::newRow("sign-in form from another site")
            << true << "POST"
            << "/auth/token" << pub << "https://evil.example" << 403;
    }
    void public_name_beside_loopback() {
        QFETCH(bool, behind_proxy);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, host);
        QFETCH(QString, origin);
        QFETCH(int, status);
        // Declared before the service, so the directory is removed only after the service has
        // stopped and closed its database.
        QTemporaryDir dir;
        RunningService service(dir.path(), behind_proxy
                                               ? PublicUrl::parse("https://korvel.example.com")
                                               : std::nullopt);
        httplib::Headers headers;
        // Left out when empty, so that send() fills in the loopback name with the port, which is
        // known only once the service is bound.
        if (!host.isEmpty())
            headers.emplace("Host", host.toStdString());
        // An empty column means no Origin header at all, as from a program that is not a browser,
        // which differs from sending an empty one.
        if (!origin.isEmpty())
            headers.emplace("Origin", origin.toStdString());
        const httplib::Result res = service.send(method.toStdString(), path.toStdString(), headers);
        QVERIFY(res);
        QCOMPARE(res->status, status);
        if (status == 303) // the token still goes only to the program on the user's computer
            QVERIFY(res->get_header_value("Location").starts_with("http://127.0.0.1:9/cb?token="));
    }

    void sign_in_page_names_the_service() {
        QTemporaryDir dir;
        RunningService service(dir.path(), PublicUrl::parse("https://korvel.example.com"));
        const httplib::Result res =
            service.send("GET", "/auth.html?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&state=s",
                         {{"Host", "korvel.example.com"}});
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QVERIFY(res->body.find("<h1>Sign in to https://korvel.example.com</h1>") !=
                std::string::npos);
        // A target off this computer is refused as before.
        const httplib::Result away = service.send(
            "GET", "/auth.html?redirect_uri=https%3A%2F%2Fkorvel.example.com%2Fcb&state=s",
            {{"Host", "korvel.example.com"}});
        QVERIFY(away);
        // Even the service's own public host is refused as a target, because the redirect carries
        // the token.
        QCOMPARE(away->status, 400);
    }

    // The database away: the health check, history and sign-in answer 503 with Retry-After; an
    // upload is still analysed (its session not kept). Back again: served at once, no restart.
    void database_outage() {
        QTemporaryDir dir;
        RunningService service(dir.path(), std::nullopt);
        // Has to happen while the store still works, since issuing a token goes through it.
        const httplib::Result signed_in = service.send("POST", "/auth/token");
        QVERIFY(signed_in);
        const std::string location = signed_in->get_header_value("Location");
        const std::size_t at = location.find("token=") + 6;
        const std::string token = location.substr(at, location.find('&', at) - at);
        const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
        QVERIFY(!token.empty());

        // Takes effect at the next store call; the service itself keeps running untouched.
        service.store.down = true;
        // The two paths fail differently inside: the health check is told false by healthy(),
        // while history meets the exception from _fail(). Both have to give the same answer.
        for (const auto& path : {"/healthz", "/sessions/history"}) {
            const httplib::Result res = service.send("GET", path, bearer);
            QVERIFY(res);
            QCOMPARE(res->status, 503);
            QCOMPARE(res->get_header_value("Retry-After"), std::string("5"));
        }
        const httplib::Result page = service.send("POST", "/auth/token");
        QVERIFY(page);
        QCOMPARE(page->status, 503);
        // Without a token there must be no redirect, or the waiting program would be called back
        // with nothing to use.
        QVERIFY(!page->has_header("Location"));
        // Sent with the token, so the service has an account to look up and a session to keep. The
        // failing store must not cost the client its result.
        const httplib::Result analysed = service.send("POST", "/analyze", bearer);
        QVERIFY(analysed);
        QCOMPARE(analysed->status, 200);

        service.store.down = false;
        // Asked directly after the switch, with no wait or retry, so a service that held on to the
        // failed state would not pass.
        const httplib::Result health = service.send("GET", "/healthz");
        QVERIFY(health);
        QCOMPARE(health->status, 200);
        QCOMPARE(nlohmann::json::parse(health->body)["database"], "ok");
        // Uses the token from before the outage, which has to remain valid afterwards.
        const httplib::Result kept = service.send("POST", "/analyze", bearer);
        QVERIFY(kept);
        QCOMPARE(kept->status, 200);
        const httplib::Result history = service.send("GET", "/sessions/history", bearer);
        QVERIFY(history);
        QCOMPARE(history->status, 200);
        // Two uploads were analysed with this token, but only the one after the outage was stored.
        // 2 would mean the first was kept after all, 0 that storing did not resume.
        QCOMPARE(nlohmann::json::parse(history->body)["sessions"].size(), 1u);
    }

    // What an operator gets wrong is said at start, before the models load.
    void start_up_errors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // Other machines could reach this address, and the service cannot tell by which name, so
        // it asks for one. Port 0 keeps the row independent of ports already in use.
        QTest::newRow("beyond loopback without a public address")
            << QStringList{"--listen", "0.0.0.0:0"}
            << "give the address clients use with "
               "--public-url";
        QTest::newRow("public address with a path")
            << QStringList{"--public-url", "https://k.example/a"} << "--public-url takes";
        QTest::newRow("listen without a port")
            << QStringList{"--listen", "10.0.0.5"} << "--listen takes";
        // Each option is valid alone; it is the combination that is refused.
        QTest::newRow("both port and listen")
            << QStringList{"--port", "0", "--listen", "127.0.0.1:0"} << "not both";
        QTest::newRow("a name with a space") << QStringList{"--name", "a b"} << "--name takes";
    }
    void start_up_errors() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess analyzer;
        analyzer.start(QStringLiteral(KORVEL_ANALYZER), arguments);
        // The program must end by itself: had it accepted the arguments, it would go on serving
        // and this wait would time out. Waiting first also means its error output is complete when
        // it is read.
        QVERIFY(analyzer.waitForFinished(60000));
        QCOMPARE(analyzer.exitCode(), 2);
        const QString error = QString::fromUtf8(analyzer.readAllStandardError());
        // The column holds just a fragment of the message, so the wording around it may change. On
        // a mismatch the whole output is printed.
        QVERIFY2(error.contains(message), qPrintable(error));
    }
};

// Runs the slots under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(AnalyzerTeamTest)
#include "test_analyzer_team.moc"
