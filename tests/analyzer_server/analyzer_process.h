#pragma once
// The real korvel-analyzer for a test: started on port 0 with its own data folder, its log in a
// file, and a few raw requests that the tray's own client cannot make (other methods, bodies
// the tray never sends, the answers of failures).

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <httplib.h>

#include <sys/prctl.h>

#include <csignal>

#include <map>
#include <memory>
#include <string>

namespace testutil {

class AnalyzerProcess {
public:
    AnalyzerProcess() = default;
    AnalyzerProcess(const AnalyzerProcess&) = delete;
    AnalyzerProcess& operator=(const AnalyzerProcess&) = delete;
    ~AnalyzerProcess() { kill(); }

    // Starts it on a free port and waits for its "listening on" line; false with the reason in
    // error() when it does not come up.
    bool start(const QString& data_dir, const QStringList& extra = {}) {
        kill();
        _log = data_dir + QStringLiteral(".log");
        _process.setStandardErrorFile(_log, QIODevice::Append);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (_thread_limit)
            env.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("OMP_THREAD_LIMIT"));
        // Its own temporary folder, so a test can see what uploads leave behind.
        _temp = data_dir + QStringLiteral(".tmp");
        QDir().mkpath(_temp);
        env.insert(QStringLiteral("TMPDIR"), _temp);
        _process.setProcessEnvironment(env);
        // A test that crashes takes its analyzer with it.
        _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // A free port unless the test names the address itself (--listen).
        const QStringList port = extra.contains(QStringLiteral("--listen"))
                                     ? QStringList()
                                     : QStringList{QStringLiteral("--port"), QStringLiteral("0")};
        const QStringList arguments =
            port + QStringList{QStringLiteral("--data"), data_dir} + extra;
        if (_wrapper.isEmpty())
            _process.start(QStringLiteral(KORVEL_ANALYZER), arguments);
        else
            _process.start(_wrapper.first(), _wrapper.mid(1) +
                                                 QStringList{QStringLiteral(KORVEL_ANALYZER)} +
                                                 arguments);
        QByteArray out;
        while (!out.contains('\n')) {
            if (!_process.waitForReadyRead(60000)) {
                _error = QStringLiteral("no \"listening on\" line; log:\n") + log();
                kill();
                return false;
            }
            out += _process.readAllStandardOutput();
        }
        const QString line = QString::fromUtf8(out.left(out.indexOf('\n')));
        static const QString prefix = QStringLiteral("listening on http://127.0.0.1:");
        if (!line.startsWith(prefix) || line.mid(prefix.size()).toInt() <= 0) {
            _error = QStringLiteral("unexpected first line: ") + line;
            kill();
            return false;
        }
        _port = line.mid(prefix.size()).toInt();
        return true;
    }

    // The next start leaves OMP_THREAD_LIMIT out of the environment, as a user's shell would.
    void start_without_thread_limit() { _thread_limit = false; }

    // A command that start() runs the analyzer through, its program and arguments following
    // (with TMPDIR already set); empty: none.
    void set_wrapper(const QStringList& wrapper) { _wrapper = wrapper; }

    // SIGTERM and the exit status; true for a clean exit with status 0.
    bool terminate() {
        if (_process.state() == QProcess::NotRunning)
            return false;
        _process.terminate();
        return _process.waitForFinished(60000) && _process.exitStatus() == QProcess::NormalExit &&
               _process.exitCode() == 0;
    }
    void kill() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }
    bool running() const { return _process.state() == QProcess::Running; }
    // True once it has ended, within timeout_ms.
    bool wait_for_exit(int timeout_ms) { return _process.waitForFinished(timeout_ms); }

    int port() const { return _port; }
    qint64 process_id() const { return _process.processId(); }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }
    QString error() const { return _error; }
    QString temp_dir() const { return _temp; }
    QString log() const {
        QFile f(_log);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", _port);
        c->set_read_timeout(120, 0);
        return c;
    }

    // Form fields percent-encoded as a browser sends them (the library's own encoder leaves
    // '&' and '%' alone).
    static std::string form(const httplib::Params& params) {
        std::string out;
        for (const auto& [name, value] : params) {
            if (!out.empty())
                out += '&';
            out += QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString() + '=' +
                   QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
        }
        return out;
    }
    // POST /auth/token over a plain socket: the library's client decodes Location, and the
    // tests check its exact encoding.
    struct RawResponse {
        int status = 0;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
    };
    RawResponse post_form(const httplib::Params& params,
                          const httplib::Headers& headers = {}) const {
        const std::string body = form(params);
        std::string request = "POST /auth/token HTTP/1.1\r\nConnection: close\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n";
        if (headers.find("Host") == headers.end())
            request += "Host: 127.0.0.1:" + std::to_string(_port) + "\r\n";
        for (const auto& [name, value] : headers)
            request += name + ": " + value + "\r\n";
        request += "\r\n" + body;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(_port));
        RawResponse out;
        if (!socket.waitForConnected(10000))
            return out;
        socket.write(request.data(), qint64(request.size()));
        QByteArray bytes;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
            bytes += socket.readAll();
        bytes += socket.readAll();
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        if (end < 0)
            return out;
        const QList<QByteArray> lines = bytes.left(end).split('\n');
        out.status = lines.value(0).split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                out.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
                    lines[i].mid(colon + 1).trimmed().toStdString();
        }
        out.body = bytes.mid(end + 4).toStdString();
        return out;
    }
    httplib::Result get_page(const httplib::Params& params) const {
        return client()->Get("/auth.html?" + form(params));
    }

    // A token from the sign-in form, as a browser would post it; empty when none was issued.
    std::string sign_in() const {
        RawResponse res =
            post_form({{"redirect_uri", "http://127.0.0.1:9/callback"}, {"state", "test-state"}});
        if (res.status != 303)
            return {};
        const QUrl location(QString::fromStdString(res.headers["location"]));
        return QUrlQuery(location)
            .queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded)
            .toStdString();
    }

private:
    QProcess _process;
    QString _log;
    QString _temp;
    QString _error;
    QStringList _wrapper;
    int _port = 0;
    bool _thread_limit = true;
};

// Makes a small recording with ffmpeg (lavfi sources, the tray's codec and width); false when
// ffmpeg fails.
inline bool make_media(const QString& path, const QStringList& inputs_and_codecs) {
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                             QStringLiteral("error"), QStringLiteral("-y")} +
                     inputs_and_codecs + QStringList{path});
    return ffmpeg.waitForFinished(120000) && ffmpeg.exitStatus() == QProcess::NormalExit &&
           ffmpeg.exitCode() == 0;
}

} // namespace testutil
