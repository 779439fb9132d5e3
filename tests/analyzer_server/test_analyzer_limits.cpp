// What the service refuses and bounds, whatever a local program or a web page sends it: the
// service in-process (1 MiB uploads) with a stand-in pipeline, spoken to over raw sockets.
#include "analyzer/service.h"
#include "analyzer/sqlite_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

namespace {

constexpr std::size_t MAX_BODY = std::size_t(1) << 20;

// What came back on a connection: the status (0: no answer), the body, and whether the server
// closed the connection after it.
struct Answer {
    int status = 0;
    std::string body;
    bool closed = false;
};

// Sends `head`, then `piece` up to `pieces` times, then `tail`, and reads until the server
// closes. Like a client that watches for an early answer, it stops sending once one arrives or
// the server stops reading. Each wait is bounded (10 s).
Answer exchange(int port, const std::string& head, const std::string& piece = {}, int pieces = 0,
                const std::string& tail = {}) {
    Answer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer;
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return answer;
    }
    const auto answered = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    const auto send_all = [fd](const std::string& data) {
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    };
    bool sending = send_all(head);
    for (int i = 0; sending && i < pieces && !answered(); ++i)
        sending = send_all(piece);
    if (sending && !answered())
        send_all(tail);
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
    if (const std::size_t end = bytes.find("\r\n\r\n"); end != std::string::npos)
        answer.body = bytes.substr(end + 4);
    return answer;
}

const std::string VIDEO_PART_HEAD =
    "--b\r\nContent-Disposition: form-data; name=\"video\"; filename=\"a.mp4\"\r\n"
    "Content-Type: video/mp4\r\n\r\n";
const std::string BODY_END = "\r\n--b--\r\n";

// The service on a free port for one test, with a stand-in pipeline.
class RunningService {
public:
    using Hook = std::function<void(const korvel::analyzer::AnalysisRequest&)>;

    explicit RunningService(const QString& dir, Hook hook = {})
        : _store(QDir(dir).filePath(QStringLiteral("h.sqlite3")).toStdString()) {
        korvel::analyzer::ServiceOptions options;
        options.max_body = MAX_BODY;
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
