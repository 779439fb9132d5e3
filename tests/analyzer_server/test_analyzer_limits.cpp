// What the service refuses and bounds, whatever a local program or a web page sends it: the
// service in-process (1 MiB uploads) with a stand-in pipeline, spoken to over raw sockets.
#include "analyzer/limits.h"
#include "analyzer/service.h"
#include "analyzer/sqlite_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MAX_BODY = std::size_t(1) << 20;

// What came back on a connection: the status (0: no answer), the body, and whether the server
// closed the connection after it.
struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
    bool closed = false;
};

// A connection to the service, each wait on it bounded (10 s); -1 if none.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Whether an answer arrives within `timeout_ms`.
bool answered(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// Reads until the server closes, then closes `fd`.
Answer read_answer(int fd) {
    Answer answer;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            answer.closed = n == 0 || errno == ECONNRESET;
            break;
        }
        bytes.append(buffer, std::size_t(n));
    }
    ::close(fd);
    if (bytes.rfind("HTTP/1.1 ", 0) == 0)
        answer.status = std::atoi(bytes.c_str() + 9);
    if (const std::size_t end = bytes.find("\r\n\r\n"); end != std::string::npos) {
        answer.headers = bytes.substr(0, end + 2);
        answer.body = bytes.substr(end + 4);
    }
    return answer;
}

// Sends `head`, then `piece` up to `pieces` times, then `tail`, and reads until the server
// closes. Like a client that watches for an early answer, it stops sending once one arrives or
// the server stops reading.
Answer exchange(int port, const std::string& head, const std::string& piece = {}, int pieces = 0,
                const std::string& tail = {}) {
    const int fd = connect_to(port);
    if (fd < 0)
        return {};
    bool sending = send_all(fd, head);
    for (int i = 0; sending && i < pieces && !answered(fd); ++i)
        sending = send_all(fd, piece);
    if (sending && !answered(fd))
        send_all(fd, tail);
    return read_answer(fd);
}

// Sends `head`, then `rest` a byte at a time with `gap_ms` between bytes until an answer comes,
// and reads it.
Answer trickle(int port, const std::string& head, const std::string& rest, int gap_ms) {
    const int fd = connect_to(port);
    if (fd < 0)
        return {};
    bool sending = send_all(fd, head);
    for (std::size_t i = 0; sending && i < rest.size() && !answered(fd, gap_ms); ++i)
        sending = send_all(fd, rest.substr(i, 1));
    return read_answer(fd);
}

std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
}

const std::string VIDEO_PART_HEAD =
    "--b\r\nContent-Disposition: form-data; name=\"video\"; filename=\"a.mp4\"\r\n"
    "Content-Type: video/mp4\r\n\r\n";
const std::string BODY_END = "\r\n--b--\r\n";

bool is_json_error(const std::string& body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    return json.is_object() && json.contains("error") && json["error"].is_string() &&
           !json["error"].get<std::string>().empty();
}

// The service on a free port for one test, with a stand-in pipeline.
class RunningService {
public:
    using Hook = std::function<void(const korvel::analyzer::AnalysisRequest&)>;

    // `slow_after`: the time for a request's head and a body's grace period, if not the
    // service's own.
    explicit RunningService(const QString& dir, Hook hook = {},
                            std::chrono::milliseconds slow_after = {})
        : _store(QDir(dir).filePath(QStringLiteral("h.sqlite3")).toStdString()) {
        korvel::analyzer::ServiceOptions options;
        options.max_body = MAX_BODY;
        if (slow_after.count() > 0) {
            options.head_time = slow_after;
            options.body_grace = slow_after;
        }
        options.temp_dir = QDir(dir).filePath(QStringLiteral("tmp")).toStdString();
        QDir().mkpath(QString::fromStdString(options.temp_dir));
        _service = std::make_unique<korvel::analyzer::Service>(
            _store,
            [hook](const korvel::analyzer::AnalysisRequest& request) {
                if (hook)
                    hook(request);
                return nlohmann::ordered_json{{"summary", "ok"}};
            },
            options);
        _port = _service->bind(0);
        _thread = std::thread([this] { _service->run(); });
    }
    ~RunningService() {
        _service->stop();
        _thread.join();
    }
    int port() const { return _port; }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(_port) + "\r\n"; }

private:
    korvel::analyzer::SqliteStore _store;
    std::unique_ptr<korvel::analyzer::Service> _service;
    std::thread _thread;
    int _port = 0;
};

} // namespace

class AnalyzerLimitsTest : public QObject {
    Q_OBJECT

private slots:
    // Refused from the request's head alone: the answer comes while the announced body has
    // not been sent, and the connection ends with it. A page on another site (whose browser
    // names it in Origin or Sec-Fetch-Site) reaches neither uploads nor history.
    void refused_before_the_body_data() {
        QTest::addColumn<QString>("request_line");
        QTest::addColumn<QString>("headers"); // each ending in \r\n
        QTest::addColumn<int>("status");
        const QString upload = QStringLiteral("POST /analyze HTTP/1.1");
        const QString form = QStringLiteral("Content-Type: multipart/form-data; boundary=b\r\n");
        const QString big = QStringLiteral("Content-Length: 104857600\r\n");
        QTest::newRow("upload from another site")
            << upload << QStringLiteral("Origin: http://evil.example\r\n") + form + big << 403;
        QTest::newRow("upload from a sandboxed page")
            << upload << QStringLiteral("Origin: null\r\n") + form + big << 403;
        QTest::newRow("upload from another local port")
            << upload << QStringLiteral("Origin: http://127.0.0.1:1\r\n") + form + big << 403;
        QTest::newRow("upload marked cross-site")
            << upload << QStringLiteral("Sec-Fetch-Site: cross-site\r\n") + form + big << 403;
        QTest::newRow("history marked cross-site")
            << QStringLiteral("GET /sessions/history HTTP/1.1")
            << QStringLiteral("Sec-Fetch-Site: cross-site\r\nAuthorization: Bearer x\r\n") << 403;
        QTest::newRow("history from another site")
            << QStringLiteral("GET /sessions/history HTTP/1.1")
            << QStringLiteral("Origin: http://evil.example\r\n") << 403;
        QTest::newRow("compressed upload")
            << upload << QStringLiteral("Content-Encoding: gzip\r\n") + form + big << 415;
        QTest::newRow("upload over the limit") << upload << form + big << 413;
        QTest::newRow("upload without a length") << upload << form << 411;
        QTest::newRow("body on a history request")
            << QStringLiteral("GET /sessions/history HTTP/1.1") << big << 413;
        QTest::newRow("chunked body on a page request")
            << QStringLiteral("GET /auth.html HTTP/1.1")
            << QStringLiteral("Transfer-Encoding: chunked\r\n") << 413;
        QTest::newRow("body to an unknown path")
            << QStringLiteral("POST /nowhere HTTP/1.1") << big << 413;
        QTest::newRow("large sign-in form")
            << QStringLiteral("POST /auth/token HTTP/1.1")
            << QStringLiteral("Content-Type: application/x-www-form-urlencoded\r\n") + big << 413;
    }
    void refused_before_the_body() {
        QFETCH(QString, request_line);
        QFETCH(QString, headers);
        QFETCH(int, status);
        QTemporaryDir dir;
        RunningService service(dir.path());
        const Answer answer =
            exchange(service.port(), request_line.toStdString() + "\r\n" + service.host() +
                                         headers.toStdString() + "\r\n");
        QCOMPARE(answer.status, status);
        QVERIFY2(is_json_error(answer.body), answer.body.c_str());
        QVERIFY(answer.closed);
    }

    // The tray sends neither Origin nor Sec-Fetch-Site; the service's own pages may.
    void own_callers_accepted_data() {
        QTest::addColumn<QString>("headers");
        QTest::newRow("the tray") << QString();
        QTest::newRow("own origin") << QStringLiteral("Origin: http://127.0.0.1:<port>\r\n");
        QTest::newRow("own origin by name")
            << QStringLiteral("Origin: http://localhost:<port>\r\n");
        QTest::newRow("same origin") << QStringLiteral("Sec-Fetch-Site: same-origin\r\n");
        QTest::newRow("typed by the user") << QStringLiteral("Sec-Fetch-Site: none\r\n");
    }
    void own_callers_accepted() {
        QFETCH(QString, headers);
        QTemporaryDir dir;
        RunningService service(dir.path());
        const std::string body = VIDEO_PART_HEAD + "video" + BODY_END;
        const Answer answer =
            exchange(service.port(),
                     "POST /analyze HTTP/1.1\r\n" + service.host() +
                         QString(headers)
                             .replace(QStringLiteral("<port>"), QString::number(service.port()))
                             .toStdString() +
                         "Connection: close\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, std::string(R"({"summary":"ok"})"));
    }

    // Limits counted as the bytes arrive: a body without a length, a flood of small headers,
    // a request line that does not end. Sending stops at the answer.
    void counted_while_sent_data() {
        QTest::addColumn<QString>("head"); // <host> stands for the Host header
        QTest::addColumn<QByteArray>("piece");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<int>("status");
        const QString chunked_upload =
            QStringLiteral("POST /analyze HTTP/1.1\r\n<host>Connection: close\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n") +
            QString::fromStdString(chunk(VIDEO_PART_HEAD));
        const QByteArray video_chunk = QByteArray::fromStdString(chunk(std::string(65536, 'v')));
        const QByteArray last_chunks = QByteArray::fromStdString(chunk(BODY_END) + "0\r\n\r\n");
        QTest::newRow("chunked upload within the limit")
            << chunked_upload << video_chunk << 4 << last_chunks << 200;
        QTest::newRow("chunked upload over the limit")
            << chunked_upload << video_chunk << 48 << last_chunks << 413;
        QTest::newRow("chunked sign-in form over its limit")
            << QStringLiteral("POST /auth/token HTTP/1.1\r\n<host>"
                              "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            << QByteArray::fromStdString(chunk(std::string(4096, 'f'))) << 256
            << QByteArray("0\r\n\r\n") << 413;
        // A long line in a part's head, whole or spread over chunks: 400 before the library's
        // parser matches it.
        const std::string long_name = std::string(8000, 'n');
        const std::string long_part_head =
            "--b\r\nContent-Disposition: form-data; name=\"video\"; filename=\"";
        const std::string long_part_rest = "a.mp4\"\r\n\r\nvideo" + BODY_END;
        QTest::newRow("long part-header line")
            << QString::fromStdString(
                   "POST /analyze HTTP/1.1\r\n<host>Connection: close\r\n"
                   "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                   std::to_string(long_part_head.size() + long_name.size() +
                                  long_part_rest.size()) +
                   "\r\n\r\n" + long_part_head)
            << QByteArray::fromStdString(long_name) << 1
            << QByteArray::fromStdString(long_part_rest) << 400;
        QTest::newRow("long part-header line in chunks")
            << chunked_upload.left(chunked_upload.indexOf(QStringLiteral("\r\n\r\n")) + 4) +
                   QString::fromStdString(chunk(long_part_head))
            << QByteArray::fromStdString(chunk(std::string(500, 'n'))) << 16
            << QByteArray::fromStdString(chunk(long_part_rest) + "0\r\n\r\n") << 400;
        QByteArray filler;
        for (int i = 0; filler.size() < 8192; ++i)
            filler += "X-Filler-" + QByteArray::number(i) + ": 0123456789\r\n";
        QTest::newRow("many small headers")
            << QStringLiteral("GET /sessions/history HTTP/1.1\r\n<host>") << filler << 256
            << QByteArray("\r\n") << 431;
        QTest::newRow("endless request line") << QStringLiteral("GET /") << QByteArray(8192, 'a')
                                              << 256 << QByteArray(" HTTP/1.1\r\n\r\n") << 414;
    }
    void counted_while_sent() {
        QFETCH(QString, head);
        QFETCH(QByteArray, piece);
        QFETCH(int, pieces);
        QFETCH(QByteArray, tail);
        QFETCH(int, status);
        QTemporaryDir dir;
        RunningService service(dir.path());
        const Answer answer =
            exchange(service.port(),
                     QString(head)
                         .replace(QStringLiteral("<host>"), QString::fromStdString(service.host()))
                         .toStdString(),
                     piece.toStdString(), pieces, tail.toStdString());
        QCOMPARE(answer.status, status);
        QVERIFY2(status == 200 || is_json_error(answer.body), answer.body.c_str());
        QVERIFY(answer.closed);
        // And the service still serves.
        const std::string body = VIDEO_PART_HEAD + "video" + BODY_END;
        const Answer next =
            exchange(service.port(), "POST /analyze HTTP/1.1\r\n" + service.host() +
                                         "Connection: close\r\nContent-Type: multipart/form-data; "
                                         "boundary=b\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
        QCOMPARE(next.status, 200);
    }

    // A client that sends too slowly is answered 408 and cut off, however far it got: its
    // request line, its headers or its body, a byte every 50 ms (the head must be in within
    // 1 s here, the body keep the minimum rate after 1 s).
    void too_slow_data() {
        QTest::addColumn<QByteArray>("head"); // <host> stands for the Host header
        QTest::addColumn<QByteArray>("rest"); // sent a byte at a time
        QTest::newRow("request line")
            << QByteArray() << QByteArray("GET /sessions/history") + QByteArray(400, 'a');
        QTest::newRow("headers") << QByteArray("GET /sessions/history HTTP/1.1\r\n<host>")
                                 << QByteArray("X-Slow: ") + QByteArray(400, 'a');
        const std::string body_head = VIDEO_PART_HEAD;
        QTest::newRow("body")
            << QByteArray::fromStdString(
                   "POST /analyze HTTP/1.1\r\n<host>Content-Type: "
                   "multipart/form-data; boundary=b\r\nContent-Length: 1000\r\n\r\n" +
                   body_head)
            << QByteArray(900, 'v');
    }
    void too_slow() {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, rest);
        QTemporaryDir dir;
        RunningService service(dir.path(), {}, std::chrono::seconds(1));
        const Answer answer =
            trickle(service.port(),
                    head.replace("<host>", QByteArray::fromStdString(service.host())).toStdString(),
                    rest.toStdString(), 50);
        QVERIFY2(answer.status == 408, answer.body.c_str());
        QVERIFY2(is_json_error(answer.body), answer.body.c_str());
        QVERIFY(answer.closed);
    }

    // With every worker held by a slow client, one more is answered 503 at once (not after
    // they are cut off), and the service serves again once they are.
    void more_clients_than_workers() {
        using korvel::analyzer::limits::WORKERS;
        QTemporaryDir dir;
        RunningService service(dir.path(), {}, std::chrono::seconds(3));
        std::vector<int> held;
        QElapsedTimer timer;
        timer.start();
        for (std::size_t i = 0; i < WORKERS; ++i) {
            const int fd = connect_to(service.port());
            QVERIFY(fd >= 0);
            held.push_back(fd);
            QVERIFY(send_all(fd, "GET /sessions/"));
        }
        const Answer extra =
            exchange(service.port(),
                     "GET /auth.html HTTP/1.1\r\n" + service.host() + "Connection: close\r\n\r\n");
        QCOMPARE(extra.status, 503);
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(extra.headers.find("\r\nRetry-After: ") != std::string::npos,
                 extra.headers.c_str());
        QVERIFY2(is_json_error(extra.body), extra.body.c_str());
        QVERIFY(extra.closed);
        for (const int fd : held)
            QCOMPARE(read_answer(fd).status, 408);
        const std::string body = VIDEO_PART_HEAD + "video" + BODY_END;
        const Answer later =
            exchange(service.port(), "POST /analyze HTTP/1.1\r\n" + service.host() +
                                         "Connection: close\r\nContent-Type: multipart/form-data; "
                                         "boundary=b\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
        QCOMPARE(later.status, 200);
    }

    // The upload being analysed has no name in the temporary folder, so nothing is left there
    // when the analyzer is killed; the pipeline still reads it by its path.
    void upload_has_no_name() {
        QTemporaryDir dir;
        QStringList names{QStringLiteral("<not analysed>")};
        QByteArray content;
        RunningService service(dir.path(), [&](const korvel::analyzer::AnalysisRequest& request) {
            names = QDir(dir.filePath(QStringLiteral("tmp")))
                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                   QDir::NoDotAndDotDot);
            QFile file(QString::fromStdString(request.video_path));
            if (file.open(QIODevice::ReadOnly))
                content = file.readAll();
        });
        const std::string body = VIDEO_PART_HEAD + "video bytes" + BODY_END;
        const Answer answer =
            exchange(service.port(), "POST /analyze HTTP/1.1\r\n" + service.host() +
                                         "Connection: close\r\nContent-Type: multipart/form-data; "
                                         "boundary=b\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
        QCOMPARE(answer.status, 200);
        QCOMPARE(names, QStringList());
        QCOMPARE(content, QByteArray("video bytes"));
    }
};

QTEST_GUILESS_MAIN(AnalyzerLimitsTest)

#include "test_analyzer_limits.moc"
