#include "testutil.h"

#include "core/errors.h"
#include "core/ipc.h"
#include "fixtures/service_fixture.h"
#include "tray/service/http.h"
#include "tray/service/wire.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <set>

using namespace korvel;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Exactly one of two shapes: ok with a filled record, or not ok with text set from the exception
// and the record left as constructed.
struct Outcome {
    bool ok = false;
    bool no_connection = false;
    QString text;
    DiagnosisResponse record;
};

// An xorshift generator with a fixed seed, so the payload and its hash are the same on every run.
// The seed must not be 0: the three shift steps would then give 0 for ever.
QByteArray random_bytes(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qsizetype i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low 8 of the 32 state bits.
        b[i] = static_cast<char>(x);
    }
    return b;
}

QString sha256_hex(const QByteArray& b) {
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// Sent by upload() as they stand and compared literally with the headers received, so the tests do
// not depend on the identity of the machine they run on.
const char* kFingerprint = "5f2b0c3e9a1d4c6b8e7f0a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7";
const char* kDeviceId = "0b5c3a52-9a43-4f0e-8d5c-2f8f0e9b7a61";

} // namespace

class WireTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // The three services differ in how they are reached: plain HTTP, TLS with a certificate the
    // client is told to trust, and TLS with one from outside that authority.
    testutil::ServiceFixture _http;
    testutil::ServiceFixture _https;
    testutil::ServiceFixture _untrusted;
    QTcpServer _silent; // completes TCP connections (kernel backlog) and never says a word
    // A port that was free a moment ago and has no listener, see the end of initTestCase.
    int _refused_port = 0;
    QString _ca;
    QByteArray _video = random_bytes(1536 * 1024); // above libcurl's 100-continue threshold

    // Sends _video once with post_analyze and reports the result as a value, so that rows
    // expecting failure can inspect it. The file name, device id and fingerprint are fixed, and
    // upload_request_as_received compares them with what arrived.
    Outcome upload(const QString& base, const QString& description = QString(),
                   const QString& narration = QString(), const QString& token = QString(),
                   long wait_seconds = 90) {
        // A new buffer for each call, so every upload reads the video from its first byte.
        QBuffer video(&_video);
        video.open(QIODevice::ReadOnly);
        AnalyzeUpload u;
        u.base_url = base;
        u.video = &video;
        // The size is given up front, and upload_request_as_received checks that the request
        // carries a Content-Length and no transfer encoding.
        u.video_size = _video.size();
        u.file_name = QStringLiteral("dalvo_20250101_120000.mp4");
        u.description = description;
        u.narration = narration;
        u.token = token;
        u.device_id = QString::fromLatin1(kDeviceId);
        u.fingerprint = QString::fromLatin1(kFingerprint);
        u.wait_seconds = wait_seconds;
        Outcome o;
        try {
            o.record = post_analyze(u);
            o.ok = true;
        } catch (const HttpError& e) {
            // Just this handler can set no_connection. Any other Error leaves it false, so a test
            // that sees it true knows the failure came as an HttpError.
            o.no_connection = e.no_connection();
            o.text = e.text();
        } catch (const Error& e) {
            o.text = e.text();
        }
        return o;
    }

    QString base_for(const QString& server) const {
        if (server == "http")
            return _http.base_url();
        if (server == "https")
            return _https.base_url();
        if (server == "untrusted")
            return _untrusted.base_url();
        // An https URL to a listener that does not speak TLS: the TCP connection succeeds and the
        // client then waits for a handshake answer.
        if (server == "silent tls")
            return QStringLiteral("https://127.0.0.1:%1").arg(_silent.serverPort());
        if (server == "refused")
            return QStringLiteral("http://127.0.0.1:%1").arg(_refused_port);
        return server; // a literal base URL
    }

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        const QString certs = _dir.filePath(QStringLiteral("certs"));
        // Writes the authority file ca.pem and the server and untrusted .pem/.key pairs that are
        // used by name below.
        QVERIFY(testutil::make_test_certs(certs));
        _ca = certs + QStringLiteral("/ca.pem");
        // Trust the test authority the way any libcurl-based client is told to.
        qputenv("CURL_CA_BUNDLE", _ca.toUtf8());

        // Keys are the <name> in /case/<name>. Several answers are built so that just one check
        // can refuse them. The 500 carries a usable record, so accepting it would mean the status
        // was ignored. The huge body is 17 MiB of spaces with {}, which is valid JSON, so size is
        // the only ground for refusal. The 302 points to target, which would answer normally if
        // the client followed it.
        const json control = {
            {"ok", json::object()},
            {"401", {{"status", 401}, {"json", {{"detail", "Invalid token"}}}}},
            {"500", {{"status", 500}, {"body", "{\"summary\":\"not used\"}"}}},
            {"own-reason", {{"status", 503}, {"reason", "Busy Analysing"}}},
            {"302", {{"status", 302}, {"headers", {{"Location", "/case/target/analyze"}}}}},
            {"target", json::object()},
            {"empty", {{"status", 200}, {"body", ""}}},
            {"not-json", {{"status", 200}, {"body", "<html>Bad Gateway</html>"}}},
            {"array", {{"status", 200}, {"body", "[1,2]"}}},
            {"string", {{"status", 201}, {"body", "\"done\""}}},
            {"nested", {{"status", 200}, {"repeat", {"[", 100000}}}},
            {"huge", {{"status", 200}, {"repeat", {" ", 17 * 1024 * 1024}}, {"body", "{}"}}},
            {"duplicates",
             {{"status", 200}, {"body", R"({"summary":"first","extra":[1],"summary":"last"})"}}},
            {"stall", {{"stall", true}}},
            {"close", {{"close", true}}},
            {"hist-empty", {{"json", json::object()}}},
            {"hist-full",
             {{"json",
               {{"sessions", {{{"summary", "A"}}, {{"summary", "B"}}}},
                {"tier", "pro"},
                {"limit", 50}}}}},
            {"hist-array", {{"body", "[{}]"}}},
        };
        // Each service gets a folder of its own but the same answer table. The plain one is
        // started without a certificate pair, the other two with server.pem/.key or
        // untrusted.pem/.key.
        for (testutil::ServiceFixture* s : {&_http, &_https, &_untrusted}) {
            const QString name = s == &_http ? "http" : s == &_https ? "https" : "untrusted";
            const QString folder = _dir.filePath(name);
            QVERIFY(QDir().mkpath(folder));
            const bool started =
                s == &_http
                    ? s->start(folder)
                    : s->start(folder,
                               certs + "/" + (s == &_https ? "server" : "untrusted") + ".pem",
                               certs + "/" + (s == &_https ? "server" : "untrusted") + ".key");
            QVERIFY2(started, qPrintable(s->error()));
            QVERIFY(s->set_control(control));
        }
        QVERIFY(_silent.listen(QHostAddress::LocalHost));
        // Listens once so that the system picks a free port, notes the number and closes again.
        // Connecting to it is then refused, as long as no other process takes the port in the
        // meantime.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        _refused_port = probe.serverPort();
        probe.close();
    }

    // Runs before every test and data row, so a count of one request refers to that row alone. The
    // records of _untrusted are not cleared because no test reads them.
    void init() {
        _http.clear_records();
        _https.clear_records();
    }

    // Rows beginning with "!" must fail with that text in the message. The others must come back
    // from serialize_compact exactly as written.
    void parse_keeps_order_duplicates_and_bounds_depth_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // compact dump, or "!" + part of the failure
        // Together these pin the limit from both sides: 512 nested arrays pass, one more is
        // refused.
        const QByteArray deep512 = QByteArray(512, '[') + QByteArray(512, ']');
        const QByteArray deep513 = QByteArray(513, '[') + QByteArray(513, ']');
        // A map sorted by name would give a, m, z here.
        QTest::newRow("order received") << QByteArray(R"({"z":1,"a":{"y":2,"b":3},"m":null})")
                                        << R"({"z":1,"a":{"y":2,"b":3},"m":null})";
        // The second "b" overwrites the value but keeps the first one's place, so "b" still comes
        // before "a".
        QTest::newRow("twice: first place, last value")
            << QByteArray(R"({"b":1,"a":2,"b":"three"})") << R"({"b":"three","a":2})";
        // The first x, an object, is dropped whole along with its k, and the list [2] takes its
        // place before y.
        QTest::newRow("twice in a nested object, container replaced")
            << QByteArray(R"({"o":{"x":{"k":[1]},"y":0,"x":[2]}})") << R"({"o":{"x":[2],"y":0}})";
        QTest::newRow("three times")
            << QByteArray(R"({"a":1,"b":2,"a":3,"a":4})") << R"({"a":4,"b":2})";
        // A repeated name counts only within one object, so the second a must not overwrite the
        // first.
        QTest::newRow("same name in sibling objects")
            << QByteArray(R"([{"a":1},{"a":2}])") << R"([{"a":1},{"a":2}])";
        QTest::newRow("text escapes")
            << QByteArray(R"({"s":"\u00e9\ud83d\ude00\n"})") << R"({"s":"\u00e9\ud83d\ude00\n"})";
        QTest::newRow("512 levels") << deep512 << QString::fromLatin1(deep512);
        QTest::newRow("513 levels") << deep513 << "!nesting deeper than 512 levels";
        // The arrays are never closed either, so the text also shows that the depth limit strikes
        // before the parser reaches the missing end.
        QTest::newRow("100000 levels") << QByteArray(100000, '[') << "!nesting deeper than 512";
        QTest::newRow("100000 levels of objects")
            << QByteArray(R"({"a":)").repeated(100000) << "!nesting deeper than 512";
        QTest::newRow("empty") << QByteArray() << "!parse error";
        QTest::newRow("not JSON") << QByteArray("<html>") << "!parse error";
        QTest::newRow("trailing text") << QByteArray("{} x") << "!parse error";
        QTest::newRow("cut short") << QByteArray(R"({"a":[1,2)") << "!parse error";
        // The length is passed because the constructor would otherwise stop at the NUL.
        // {"summary":"ok"} fills bytes 0 to 15, so the NUL is at byte 16, where the error must be
        // reported instead of the text being taken as finished.
        QTest::newRow("text after a NUL")
            << QByteArray("{\"summary\":\"ok\"}\0{\"summary\":\"evil\"} <html>", 42)
            << "!parse error at byte 16";
        QTest::newRow("NUL inside text") << QByteArray("[\"a\0b\"]", 7) << "!parse error";
        // Numbers must survive as written. Read as doubles, 1.50 would come out as 1.5, the
        // 30-digit integer would lose digits and 1e400 would overflow.
        QTest::newRow("numbers keep value and spelling")
            << QByteArray("[123456789012345678901234567890, -0, 1e400, 1.50, 7, -3, 0.5, 1E+2,"
                          " 18446744073709551615, -9223372036854775808]")
            << "[123456789012345678901234567890,-0,1e400,1.50,7,-3,0.5,1E+2,"
               "18446744073709551615,-9223372036854775808]";
        // JSON allows no leading zero.
        QTest::newRow("invalid numbers") << QByteArray("[01]") << "!parse error";
        QTest::newRow("number without digits") << QByteArray("[-]") << "!parse error";
        QTest::newRow("byte order mark ignored") << QByteArray("\xEF\xBB\xBF[1]") << "[1]";
        QTest::newRow("lone surrogate") << QByteArray(R"(["\ud800x"])") << "!lone high surrogate";
        // C3 opens a two-byte sequence, but 28 is not a continuation byte.
        QTest::newRow("invalid UTF-8") << QByteArray("[\"\xC3\x28\"]") << "!invalid UTF-8";
        // These three bytes would decode to U+D800, a surrogate, which UTF-8 does not allow.
        QTest::newRow("encoded surrogate") << QByteArray("[\"\xED\xA0\x80\"]") << "!invalid UTF-8";
        QTest::newRow("raw line end in text") << QByteArray("[\"a\nb\"]") << "!control";
    }
    void parse_keeps_order_duplicates_and_bounds_depth() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        try {
            // Goes through std::string with its length, so the NULs in the rows above reach the
            // parser.
            const ordered_json v = parse_json_body(body.toStdString());
            // A "!" row that parses without an error fails here, since no JSON text starts with
            // "!".
            QCOMPARE(QString::fromStdString(serialize_compact(v)), expected);
        } catch (const Error& e) {
            QVERIFY2(expected.startsWith('!'), qPrintable(e.text()));
            QVERIFY2(e.text().contains(expected.mid(1)), qPrintable(e.text()));
        }
    }

    // The test keeps at most two entries of the member "sessions" and reports how many there were
    // in full.
    void parse_keeps_only_the_first_entries_of_one_list_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // compact text, "|", full length
        // Of four entries {} and [1] are kept, and the length is still 4. The list x and the
        // "sessions" inside o stay whole, so the cut applies to the top-level member alone.
        QTest::newRow("list longer than kept")
            << QByteArray(R"({"sessions":[{},[1],3,4],"x":[1,2,3],"o":{"sessions":[1,2,3]}})")
            << R"({"sessions":[{},[1]],"x":[1,2,3],"o":{"sessions":[1,2,3]}}|4)";
        QTest::newRow("shorter") << QByteArray(R"({"sessions":[1]})") << R"({"sessions":[1]}|1)";
        // An object under that name is left uncut and counts as length 0.
        QTest::newRow("not a list")
            << QByteArray(R"({"sessions":{"a":[1,2,3]}})") << R"({"sessions":{"a":[1,2,3]}}|0)";
        // The first value has three entries, but 5 replaces it, so the count has to fall back to 0
        // as well.
        QTest::newRow("given twice, last counts")
            << QByteArray(R"({"sessions":[1,2,3],"sessions":5})") << R"({"sessions":5}|0)";
    }
    void parse_keeps_only_the_first_entries_of_one_list() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // No row expects 99, so a length that was never written would show.
        std::size_t length = 99;
        const ordered_json v = parse_json_body(body.toStdString(), "sessions", 2, &length);
        QCOMPARE(QString::fromStdString(serialize_compact(v)) + '|' + QString::number(length),
                 expected);
        // Entries past the kept ones are still checked.
        QVERIFY_THROWS_EXCEPTION(
            Error, parse_json_body(R"({"sessions":[1,2,3,[}])", "sessions", 2, &length));
    }

    void parse_large_object_in_linear_time() {
        // ordered_json's own parser looks each member up linearly, so an object with many
        // members takes quadratic time (40,000 take minutes in this build). This one is indexed.
        std::string body = "{";
        // Builds {"k0":0,"k1":1, and so on up to k39999.
        for (int i = 0; i < 40000; ++i)
            body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        // A repeat after 40000 members: k7 must be found again, take the new value and stay at
        // position 7, with the size unchanged.
        body += ",\"k7\":\"again\"}";
        const ordered_json v = parse_json_body(body);
        QCOMPARE(v.size(), size_t(40000));
        QCOMPARE(v.begin().key(), std::string("k0"));
        QCOMPARE(v["k7"], ordered_json("again"));
        QCOMPARE(std::next(v.begin(), 7).key(), std::string("k7"));
    }

    // A row's expected text also decides how the failure is classed: only "no_connection" rows may
    // have that flag set, and the others must have it clear.
    void upload_outcomes_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("path"); // appended to the server's base URL
        QTest::addColumn<int>("wait");
        QTest::addColumn<QString>("expected"); // "ok", "no_connection", or part of the text

        QTest::newRow("http") << "http"
                              << "" << 90 << "ok";
        QTest::newRow("https, test authority trusted") << "https"
                                                       << "" << 90 << "ok";
        // The slash is not merged with the one before analyze. The test below expects the path
        // /case/ok//analyze.
        QTest::newRow("base URL ending in a slash") << "http"
                                                    << "/case/ok/" << 90 << "ok";
        QTest::newRow("refused port") << "refused"
                                      << "" << 90 << "no_connection";
        QTest::newRow("untrusted authority") << "untrusted"
                                             << "" << 90 << "no_connection";
        QTest::newRow("TLS handshake never answered") << "silent tls"
                                                      << "" << 90 << "no_connection";
        // The connection was made and then dropped, so this is not no_connection, and the client's
        // own text is reported.
        QTest::newRow("closed without an answer")
            << "http"
            << "/case/close" << 90 << "Empty reply from server";
        // Waits 1 second instead of 90, so that the limit is reached quickly.
        QTest::newRow("stall after the request") << "http"
                                                 << "/case/stall" << 1 << "Timeout";
        QTest::newRow("401") << "http"
                             << "/case/401" << 90 << "HTTP 401 Unauthorized";
        QTest::newRow("500") << "http"
                             << "/case/500" << 90 << "HTTP 500 Internal Server Error";
        // 503 normally reads Service Unavailable, so this shows that the reason comes from the
        // status line received.
        QTest::newRow("own reason phrase") << "http"
                                           << "/case/own-reason" << 90 << "HTTP 503 Busy Analysing";
        QTest::newRow("302 not followed") << "http"
                                          << "/case/302" << 90 << "HTTP 302 Found";
        // A 2xx status alone is not success: the body must also be a JSON object, which this and
        // the next few rows break in different ways.
        QTest::newRow("empty 2xx body") << "http"
                                        << "/case/empty" << 90 << "unexpected end of text";
        QTest::newRow("HTML body") << "http"
                                   << "/case/not-json" << 90 << "parse error";
        QTest::newRow("[1,2]") << "http"
                               << "/case/array" << 90 << "not an object (array)";
        QTest::newRow("a JSON string") << "http"
                                       << "/case/string" << 90 << "not an object (string)";
        QTest::newRow("100000 nested arrays")
            << "http"
            << "/case/nested" << 90 << "nesting deeper than 512 levels";
        QTest::newRow("17 MiB body") << "http"
                                     << "/case/huge" << 90 << "larger than 16 MiB";
        // A bad base URL is a wrong setting, not a lost connection, so this row and the next must
        // not be classed as no_connection.
        QTest::newRow("empty base URL") << ""
                                        << "" << 90 << "URL";
        QTest::newRow("not an HTTP URL") << "file:///etc"
                                         << "" << 90 << "Unsupported protocol";
    }
    void upload_outcomes() {
        QFETCH(QString, server);
        QFETCH(QString, path);
        QFETCH(int, wait);
        QFETCH(QString, expected);
        const QString base = base_for(server);
        QElapsedTimer clock;
        clock.start();
        // The literal path is appended to the base URL before post_analyze adds its own.
        const Outcome o = upload(base + path, {}, {}, {}, wait);
        const qint64 elapsed = clock.elapsed();
        if (expected == "ok") {
            QVERIFY2(o.ok, qPrintable(o.text));
            // The whole record, members in the service's order.
            QCOMPARE(QString::fromStdString(o.record.begin().key()), QStringLiteral("summary"));
            QCOMPARE(member_text(o.record, "context_for_ai"),
                     QStringLiteral("Save button on the settings form has no effect."));
            // Eight members, matching the uploader test, which finds context_for_ai in the eighth
            // place.
            QCOMPARE(o.record.size(), size_t(8));
        } else if (expected == "no_connection") {
            QVERIFY(!o.ok);
            QVERIFY2(o.no_connection, qPrintable(o.text));
        } else {
            QVERIFY(!o.ok);
            QVERIFY2(!o.no_connection, qPrintable(o.text));
            QVERIFY2(o.text.contains(expected), qPrintable(o.text));
        }
        const QString row = QString::fromUtf8(QTest::currentDataTag());
        // The lower bound allows half a second of slack under the limit, and the upper one shows
        // that the 90 s wait was not used.
        if (row.startsWith("TLS handshake")) // the 5-s connect limit covers the handshake
            QVERIFY2(elapsed >= 4500 && elapsed < 15000, qPrintable(QString::number(elapsed)));
        // At least the full second requested.
        if (row.startsWith("stall")) // the shortened wait, not the connect limit
            QVERIFY2(elapsed >= 1000 && elapsed < 15000, qPrintable(QString::number(elapsed)));
        if (row == "base URL ending in a slash") {
            const auto records = _http.records();
            QCOMPARE(records.size(), size_t(1));
            QCOMPARE(records[0]["path"].get<std::string>(), std::string("/case/ok//analyze"));
        }
        // The service itself confirms that the request came in over TLS.
        if (row == "https, test authority trusted")
            QCOMPARE(_https.records().at(0)["tls"].get<bool>(), true);
        if (row.startsWith("302")) {
            const auto records = _http.records();
            QCOMPARE(records.size(), size_t(1)); // the target was never requested
            QCOMPARE(records[0]["path"].get<std::string>(), std::string("/case/302/analyze"));
        }
    }

    // The parser rows check repeated names on bytes in memory. This follows them through a real
    // upload: summary takes the last value and stays ahead of extra.
    void duplicate_members_reach_the_record() {
        const Outcome o = upload(_http.base_url() + "/case/duplicates");
        QVERIFY2(o.ok, qPrintable(o.text));
        QCOMPARE(QString::fromStdString(serialize_compact(o.record)),
                 QStringLiteral(R"({"summary":"last","extra":[1]})"));
    }

    void ca_bundle_from_ssl_cert_file() {
        // The other common setting, for when CURL_CA_BUNDLE is not set.
        qunsetenv("CURL_CA_BUNDLE");
        // _https is trusted through this variable alone, as the other one has just been removed.
        qputenv("SSL_CERT_FILE", _ca.toUtf8());
        const Outcome trusted = upload(_https.base_url());
        qunsetenv("SSL_CERT_FILE");
        // With neither variable set the same server must be refused. This proves that the first
        // upload succeeded because of SSL_CERT_FILE, and that the setting is read again for each
        // request.
        const Outcome plain = upload(_https.base_url());
        // Restored before the checks, because a failing QVERIFY2 returns at once and later tests
        // that use _https would then lose the test authority.
        qputenv("CURL_CA_BUNDLE", _ca.toUtf8());
        QVERIFY2(trusted.ok, qPrintable(trusted.text));
        QVERIFY2(!plain.ok && plain.no_connection, qPrintable(plain.text));
    }

    void upload_request_as_received_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("narration");
        QTest::addColumn<QString>("token");
        QTest::newRow("video alone, no token") << ""
                                               << ""
                                               << "";
        // Accents, guillemets and a line break must arrive unchanged, as UTF-8.
        QTest::newRow("every part and a token")
            << QString::fromUtf8("Le bouton « Enregistrer » ne fait rien\nline 2") << "I click"
            << "tok-123";
        // Without a description the narration becomes the first part, which shows that an empty
        // field is left out and not sent empty.
        QTest::newRow("narration only") << ""
                                        << "n"
                                        << "t";
    }
    void upload_request_as_received() {
        QFETCH(QString, description);
        QFETCH(QString, narration);
        QFETCH(QString, token);
        const Outcome o = upload(_http.base_url(), description, narration, token);
        QVERIFY2(o.ok, qPrintable(o.text));
        const auto records = _http.records();
        QCOMPARE(records.size(), size_t(1));
        const json& r = records[0];
        using F = testutil::ServiceFixture;
        QCOMPARE(r["method"].get<std::string>(), std::string("POST"));
        QCOMPARE(r["path"].get<std::string>(), std::string("/analyze"));
        QCOMPARE(r["version"].get<std::string>(), std::string("HTTP/1.1"));
        QVERIFY(r["transfer_encoding"].is_null());
        // The announced length must equal the number of body bytes the service counted.
        QCOMPARE(F::header(r, "Content-Length"), std::to_string(r["body_length"].get<long>()));
        // libcurl adds Expect: 100-continue to large bodies by itself, and the video is big enough
        // to trigger it, so an empty value shows that it was suppressed.
        QCOMPARE(F::header(r, "Expect"), std::string());
        QCOMPARE(F::header(r, "X-Device-ID"), std::string(kDeviceId));
        QCOMPARE(F::header(r, "X-Hardware-Fingerprint"), std::string(kFingerprint));
        QCOMPARE(F::header(r, "Authorization"),
                 token.isEmpty() ? std::string() : "Bearer " + token.toStdString());
        // Header names are compared as a whole set, so an extra one, such as a User-Agent, fails
        // just as a missing one does. Order and repeats are not checked.
        std::set<std::string> names;
        for (const auto& h : r["headers"])
            names.insert(h[0].get<std::string>());
        std::set<std::string> listed{"Host",         "Accept",      "Content-Length",
                                     "Content-Type", "X-Device-ID", "X-Hardware-Fingerprint"};
        if (!token.isEmpty())
            listed.insert("Authorization");
        QCOMPARE(names, listed);
        // rfind with position 0 is a starts-with test. The boundary itself may vary, so it is left
        // out.
        QVERIFY(F::header(r, "Content-Type").rfind("multipart/form-data; boundary=", 0) == 0);

        const json& mp = r["multipart"];
        // The service reports whether it could take the multipart body apart, and its description
        // of the problem becomes the failure message.
        QVERIFY2(mp["ok"].get<bool>(), mp["problem"].get<std::string>().c_str());
        std::vector<std::string> expected_names;
        if (!description.isEmpty())
            expected_names.push_back("description");
        if (!narration.isEmpty())
            expected_names.push_back("narration");
        expected_names.push_back("video");
        std::vector<std::string> got_names;
        for (const auto& p : mp["parts"])
            got_names.push_back(p["name"].get<std::string>());
        QCOMPARE(got_names, expected_names);
        // Counts the optional parts passed, so it ends up as the index of the video: 0 when both
        // fields are empty, 1 with narration alone, 2 with both.
        size_t i = 0;
        if (!description.isEmpty())
            QCOMPARE(mp["parts"][i++]["text"].get<std::string>(), description.toStdString());
        if (!narration.isEmpty())
            QCOMPARE(mp["parts"][i++]["text"].get<std::string>(), narration.toStdString());
        const json& video = mp["parts"][i];
        QCOMPARE(video["filename"].get<std::string>(), std::string("dalvo_20250101_120000.mp4"));
        QCOMPARE(video["content_type"].get<std::string>(), std::string("video/mp4"));
        // Length and hash together show that the video arrived whole and unaltered.
        QCOMPARE(video["length"].get<qint64>(), qint64(_video.size()));
        QCOMPARE(QString::fromStdString(video["sha256"].get<std::string>()), sha256_hex(_video));
    }

    void history_request_and_defaults() {
        // fetch_history goes to BACKEND_URL, fixed from the environment on first use.
        qputenv("KORVEL_API_URL", (_http.base_url() + "/case/hist-empty").toUtf8());
        // A later change of KORVEL_API_URL would not move fetch_history to another address, so the
        // second half of this test uses get_history, which takes its base URL as an argument.
        const ordered_json h = fetch_history(QStringLiteral("tok-9"));
        // The answer is {}, so these three values are the defaults: no sessions, tier "free" and a
        // limit of 1.
        QCOMPARE(history_sessions(h), ordered_json::array());
        QCOMPARE(history_tier(h), QStringLiteral("free"));
        QCOMPARE(history_limit(h), qint64(1));
        const auto records = _http.records();
        QCOMPARE(records.size(), size_t(1));
        const json& r = records[0];
        QCOMPARE(r["method"].get<std::string>(), std::string("GET"));
        QCOMPARE(r["path"].get<std::string>(), std::string("/case/hist-empty/sessions/history"));
        QCOMPARE(r["version"].get<std::string>(), std::string("HTTP/1.1"));
        QCOMPARE(r["body_length"].get<int>(), 0);
        QCOMPARE(testutil::ServiceFixture::header(r, "Authorization"), std::string("Bearer tok-9"));

        // This one goes over HTTPS, so the history request is tested with the test authority as
        // well.
        const ordered_json full = get_history(_https.base_url() + "/case/hist-full", "t");
        QCOMPARE(history_sessions(full).size(), size_t(2));
        QCOMPARE(history_entry(history_sessions(full)[1]).summary, QStringLiteral("B"));
        QCOMPARE(history_tier(full), QStringLiteral("pro"));
        QCOMPARE(history_limit(full), qint64(50));
    }

    void history_failures_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        // Unlike an upload, a history request reports the client's own words here and not
        // "no_connection".
        QTest::newRow("refused, in the client's words") << "refused"
                                                        << "Couldn't connect";
        QTest::newRow("401") << "http/case/401"
                             << "HTTP 401 Unauthorized";
        QTest::newRow("JSON but not an object") << "http/case/hist-array"
                                                << "not an object";
        QTest::newRow("not JSON") << "http/case/not-json"
                                  << "parse error";
        QTest::newRow("untrusted authority") << "untrusted"
                                             << "certificate";
    }
    void history_failures() {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        // Splits "http/case/401" into the server name http and the path /case/401. A name without
        // a slash, such as "refused", is looked up whole.
        const int slash = base.indexOf('/');
        const QString url =
            slash < 0 ? base_for(base) : base_for(base.left(slash)) + base.mid(slash);
        try {
            get_history(url, QStringLiteral("t"));
            // QFAIL records the failure and returns. It does not throw, so the handler below
            // cannot swallow it.
            QFAIL("no failure");
        } catch (const Error& e) {
            QVERIFY2(e.text().contains(expected), qPrintable(e.text()));
        }
    }

    // A row lists the number of sessions, the tier and the limit, so 0|free|1 means that all three
    // defaults were used.
    void history_members_data() {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("expected"); // "sessions|tier|limit" or "!" + failure part
        QTest::newRow("empty object") << QByteArray("{}") << "0|free|1";
        QTest::newRow("null sessions") << QByteArray(R"({"sessions":null})") << "0|free|1";
        QTest::newRow("all given")
            << QByteArray(R"({"sessions":[{}],"tier":"team","limit":7})") << "1|team|7";
        // A limit counts by its value and not its spelling: 7.0 is 7, and 7e1 in the next row is
        // 70.
        QTest::newRow("limit as 7.0") << QByteArray(R"({"limit":7.0})") << "0|free|7";
        QTest::newRow("limit as 7e1") << QByteArray(R"({"limit":7e1})") << "0|free|70";
        // Odd but harmless answers give the defaults instead of failing the history.
        QTest::newRow("sessions an object") << QByteArray(R"({"sessions":{}})") << "0|free|1";
        QTest::newRow("tier a number") << QByteArray(R"({"tier":3})") << "0|free|1";
        QTest::newRow("limit text") << QByteArray(R"({"limit":"5"})") << "0|free|1";
        // Not a whole number, so the default applies and nothing is rounded.
        QTest::newRow("limit 2.5") << QByteArray(R"({"limit":2.5})") << "0|free|1";
        QTest::newRow("limit 1e400") << QByteArray(R"({"limit":1e400})") << "0|free|1";
        // 2^64 - 1 is above the largest qint64, 2^63 - 1. The default is used and the value must
        // not wrap to -1.
        QTest::newRow("limit beyond 64 bits")
            << QByteArray(R"({"limit":18446744073709551615})") << "0|free|1";
    }
    void history_members() {
        QFETCH(QByteArray, response);
        QFETCH(QString, expected);
        const ordered_json h = parse_json_body(response.toStdString());
        try {
            const QString got = QStringLiteral("%1|%2|%3")
                                    .arg(history_sessions(h).size())
                                    .arg(history_tier(h))
                                    .arg(history_limit(h));
            // No row expects a failure at present, so an Error thrown by any of the three readers
            // fails its row.
            QCOMPARE(got, expected);
        } catch (const Error& e) {
            QVERIFY2(expected.startsWith('!') && e.text().contains(expected.mid(1)),
                     qPrintable(e.text()));
        }
    }

    // Covers both readers of an entry: history_entry for the date and summary,
    // history_entry_diagnosis for the record.
    void history_entries_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("expected"); // "created_at|summary|diagnosis" or "!" + part
        QTest::newRow("empty object") << QByteArray("{}") << "|No summary|{}";
        // The diagnosis keeps its member order, and the unknown member "other" is ignored.
        QTest::newRow("all members")
            << QByteArray(R"({"created_at":"2025-01-01T12:00:00Z","summary":"S","diagnosis":)"
                          R"({"summary":"S","b":1},"other":0})")
            << R"(2025-01-01T12:00:00Z|S|{"summary":"S","b":1})";
        // Members that are not text are shown as compact JSON, so the spaces after the commas
        // disappear.
        QTest::newRow("array members as compact JSON")
            << QByteArray(R"({"created_at":[2025, 1],"summary":["a", "b"]})")
            << R"([2025,1]|["a","b"]|{})";
        QTest::newRow("not an object") << QByteArray("[1]") << "!not an object";
        // null counts as missing for the summary.
        QTest::newRow("summary null") << QByteArray(R"({"summary":null})") << "|No summary|{}";
        QTest::newRow("summary a number keeps its spelling")
            << QByteArray(R"({"summary":1.50})") << "|1.50|{}";
        // false is a value, not a missing member, so it is shown as text.
        QTest::newRow("created_at false")
            << QByteArray(R"({"created_at":false})") << "false|No summary|{}";
        QTest::newRow("created_at an object")
            << QByteArray(R"({"created_at":{"d": "\u00e9"}})") << R"({"d":"\u00e9"}|No summary|{})";
        QTest::newRow("diagnosis not a record")
            << QByteArray(R"({"diagnosis":"x"})") << "!diagnosis";
        // Here null is not the same as missing: a missing diagnosis gives {}, as in the first row,
        // but null is refused like any other value that is not an object.
        QTest::newRow("diagnosis null") << QByteArray(R"({"diagnosis":null})") << "!diagnosis";
    }
    void history_entries() {
        QFETCH(QByteArray, entry);
        QFETCH(QString, expected);
        const ordered_json e = parse_json_body(entry.toStdString());
        try {
            // Both readers run inside one try, so a "!" row passes whichever of them refuses the
            // entry.
            const HistoryEntry row = history_entry(e);
            const DiagnosisResponse d = history_entry_diagnosis(e);
            QCOMPARE(row.created_at + '|' + row.summary + '|' +
                         QString::fromStdString(serialize_compact(d)),
                     expected);
        } catch (const Error& err) {
            QVERIFY2(expected.startsWith('!') && err.text().contains(expected.mid(1)),
                     qPrintable(err.text()));
        }
    }
};

// As in the uploader test, the moc output has to be included here because the class is declared in
// this .cpp.
KORVEL_TEST_MAIN(WireTest)
#include "test_wire.moc"
