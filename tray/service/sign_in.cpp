#include "tray/service/sign_in.h"

#include "tray/log.h"
#include "tray/service/auth.h"
#include "tray/system/operating_system.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <array>
#include <cstdio>
#include <exception>
#include <memory>

namespace korvel {

namespace {

// A request line and headers; anything larger is not a browser coming back.
constexpr qsizetype MAX_REQUEST = 16 * 1024;
constexpr int REQUEST_TIMEOUT_MS = 10000;

QString random_state() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(words.data()), sizeof(words))
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The token goes into an Authorization header later: only the characters of a bearer token
// (RFC 6750) are taken, so it cannot carry a line break or anything else into the request.
bool is_token(const QString& token) {
    if (token.isEmpty() || token.size() > 8192)
        return false;
    for (const QChar c : token) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~' ||
                        u == '+' || u == '/' || u == '=';
        if (!ok)
            return false;
    }
    return true;
}

// Compares without stopping at the first difference, so timing says nothing of the state.
bool same(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    char16_t diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= a[i].unicode() ^ b[i].unicode();
    return diff == 0;
}

QByteArray html_escape(const QString& text) {
    return text.toHtmlEscaped().toUtf8();
}

// The values of one header among a request's lines (the request line first), in order.
QList<QByteArray> header_values(const QList<QByteArray>& lines, const QByteArray& lower_name) {
    QList<QByteArray> values;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == lower_name)
            values << lines[i].mid(colon + 1).trimmed();
    }
    return values;
}

} // namespace

QString sign_in_url(const QString& signup_url, const QString& redirect_uri, const QString& state) {
    QByteArray url = signup_url.toUtf8();
    url += url.contains('?') ? '&' : '?';
    url += "redirect_uri=" + QUrl::toPercentEncoding(redirect_uri) +
           "&state=" + QUrl::toPercentEncoding(state);
    return QString::fromUtf8(url);
}

void open_url(const QString& url, QObject* context,
              const std::function<void(const QString& why)>& failed) {
    const QString opener = qEnvironmentVariable("KORVEL_URL_OPENER");
    if (!opener.isEmpty()) {
        // Watched to its end: a browser that refuses to start (as root, say) says so only by
        // its exit status. The opener may be the browser itself, so it must outlive the
        // sign-in and the program: the object has no owner, is deleted once the process has
        // ended, and is left alone (not killed) when the program ends first.
        auto* process = new QProcess();
        QPointer<QObject> alive(context);
        const auto report = [alive, failed](const QString& why) {
            if (alive && failed)
                failed(why);
        };
        QObject::connect(
            process, &QProcess::errorOccurred, process,
            [process, opener, report](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart)
                    return;
                report(QStringLiteral("cannot start %1: %2").arg(opener, process->errorString()));
                process->deleteLater();
            });
        QObject::connect(
            process, &QProcess::finished, process,
            [process, opener, report](int code, QProcess::ExitStatus status) {
                if (status == QProcess::CrashExit)
                    report(QStringLiteral("%1 ended abnormally").arg(opener));
                else if (code != 0)
                    report(QStringLiteral("%1 ended with status %2").arg(opener).arg(code));
                process->deleteLater();
            });
        process->setStandardInputFile(QProcess::nullDevice());
        process->setProcessChannelMode(QProcess::ForwardedChannels); // its messages in our log
        process->start(opener, {url});
        return;
    }
    // The desktop's opener needs the GUI side of Qt; a terminal without a display has none.
    QString why;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        why = QStringLiteral("there is no display to open a browser on");
    else if (!QDesktopServices::openUrl(QUrl::fromEncoded(url.toUtf8())))
        why = QStringLiteral("no application could open it");
    if (!why.isEmpty() && failed)
        failed(why);
}

SignInFlow::SignInFlow(std::chrono::milliseconds timeout, QObject* parent) : QObject(parent) {
    _timeout.setSingleShot(true);
    _timeout.setInterval(timeout);
    connect(&_timeout, &QTimer::timeout, this, [this] {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
            std::chrono::milliseconds(_timeout.interval()));
        _finish(false, minutes.count() >= 1
                           ? QStringLiteral("No answer from the browser within %1 minutes.")
                                 .arg(minutes.count())
                           : QStringLiteral("No answer from the browser in time."));
    });
    connect(&_server, &QTcpServer::newConnection, this, &SignInFlow::_on_connection);
}

bool SignInFlow::listen(const QString& signup_url) {
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        _finish(false, QStringLiteral("Cannot listen on 127.0.0.1: %1").arg(_server.errorString()));
        return false;
    }
    _state = random_state();
    _url = sign_in_url(signup_url,
                       QStringLiteral("http://127.0.0.1:%1/callback").arg(_server.serverPort()),
                       _state);
    _timeout.start();
    return true;
}

void SignInFlow::open_page() {
    if (_done || _url.isEmpty())
        return;
    const auto not_opened = [this](const QString& why) {
        qCCritical(lcAuth, "Failed to open signup URL: %s (%s)", qPrintable(_url), qPrintable(why));
        if (!_done)
            emit page_not_opened(why);
    };
    try {
        open_url(_url, this, not_opened);
    } catch (const std::exception& e) {
        not_opened(QString::fromLocal8Bit(e.what()));
    }
}

void SignInFlow::_on_connection() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _on_ready(socket); });
        // A connection that never finishes its request does not hold anything up.
        QTimer::singleShot(REQUEST_TIMEOUT_MS, socket, [socket] { socket->abort(); });
    }
}

void SignInFlow::_on_ready(QTcpSocket* socket) {
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    if (request.size() > MAX_REQUEST) {
        socket->abort();
        return;
    }
    if (!request.contains("\r\n\r\n")) {
        socket->setProperty("request", request);
        return;
    }
    socket->setProperty("request", QByteArray());
    const QList<QByteArray> lines = request.left(request.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> line = lines[0].trimmed().split(' ');
    if (line.size() != 3 || !line[2].startsWith("HTTP/1.")) {
        _answer(socket, 400, QStringLiteral("Bad request"), QString());
        return;
    }
    const QUrl target = QUrl::fromEncoded(line[1]);
    if (target.path() != QLatin1String("/callback")) {
        _answer(socket, 404, QStringLiteral("Not found"), QString());
        return;
    }
    if (line[0] != "GET") {
        _answer(socket, 405, QStringLiteral("Method not allowed"), QString());
        return;
    }
    if (_done) {
        _answer(socket, 410, QStringLiteral("Sign-in already ended"),
                QStringLiteral("Start the sign-in again from Korvel."));
        return;
    }
    // Only the browser coming back to this address, with this sign-in's state, is heard: a page
    // of another site (its name resolving to loopback, or a request it makes) or a guess by
    // another program is refused and the sign-in goes on waiting for the real answer.
    const QByteArray port = QByteArray::number(_server.serverPort());
    const QList<QByteArray> hosts = header_values(lines, "host");
    const QList<QByteArray> origins = header_values(lines, "origin");
    QString refusal;
    if (hosts.size() != 1 || (hosts[0] != "127.0.0.1:" + port && hosts[0] != "localhost:" + port))
        refusal = QStringLiteral("The request did not come to this computer's sign-in address.");
    else if (origins.size() > 1 ||
             (origins.size() == 1 && origins[0] != "http://127.0.0.1:" + port &&
              origins[0] != "http://localhost:" + port))
        refusal = QStringLiteral("The request came from another site's page.");
    const QUrlQuery query(target);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    if (refusal.isEmpty() && !same(state, _state))
        refusal = QStringLiteral("The answer did not belong to this sign-in (wrong state).");
    if (!refusal.isEmpty()) {
        qCWarning(lcAuth, "Sign-in answer refused: %s", qPrintable(refusal));
        _answer(socket, 400, QStringLiteral("Sign-in refused"),
                refusal + QStringLiteral(" Nothing was stored."));
        return;
    }
    const QString token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    QString failure;
    if (!is_token(token))
        failure = token.isEmpty() ? QStringLiteral("The answer carried no token.")
                                  : QStringLiteral("The answer carried no usable token.");
    if (failure.isEmpty()) {
        try {
            set_token(token);
        } catch (const std::exception& e) {
            failure = QStringLiteral("The token could not be stored: %1").arg(e.what());
        }
    }
    if (!failure.isEmpty()) {
        _answer(socket, 400, QStringLiteral("Sign-in failed"),
                failure + QStringLiteral(" Nothing was stored; start the sign-in again."));
        _finish(false, failure);
        return;
    }
    _answer(socket, 200, QStringLiteral("Signed in"),
            QStringLiteral("Korvel is signed in. You can close this window."));
    _finish(true, QStringLiteral("Signed in."));
}

void SignInFlow::_answer(QTcpSocket* socket, int status, const QString& title,
                         const QString& text) {
    static const QHash<int, QByteArray> reasons{{200, "OK"},
                                                {400, "Bad Request"},
                                                {404, "Not Found"},
                                                {405, "Method Not Allowed"},
                                                {410, "Gone"}};
    const QByteArray body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>" +
        html_escape(title) + " — Korvel</title>\n</head>\n<body>\n<h1>" + html_escape(title) +
        "</h1>\n<p>" + html_escape(text) + "</p>\n</body>\n</html>\n";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.value(status) +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                  "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // Into the system's buffer now: `dalvo --sign-in` ends right after the last answer.
    socket->flush();
    socket->disconnectFromHost();
}

void SignInFlow::_finish(bool ok, const QString& message) {
    if (_done)
        return;
    _done = true;
    _timeout.stop();
    _server.close();
    if (ok)
        qCInfo(lcAuth, "Signed in");
    else
        qCWarning(lcAuth, "Sign-in failed: %s", qPrintable(message));
    emit finished(ok, message);
}

int run_sign_in(int& argc, char** argv) {
    // The desktop's URL opener needs the GUI side of Qt, which needs a display; a terminal
    // without one still signs in through KORVEL_URL_OPENER or the printed address.
    const OperatingSystem os = running_os();
    const bool display = (os != OperatingSystem::LINUX && os != OperatingSystem::OTHER) ||
                         qEnvironmentVariableIsSet("DISPLAY") ||
                         qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    std::unique_ptr<QCoreApplication> app;
    if (display)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    int status = 1;
    bool ended = false;
    open_signup(
        [&status, &ended](bool ok, const QString& message) {
            ended = true;
            if (ok) {
                std::printf("%s\n", qPrintable(message));
                status = 0;
            } else {
                std::fprintf(stderr, "Sign-in failed: %s\n", qPrintable(message));
            }
            std::fflush(nullptr);
            QCoreApplication::exit(status);
        },
        [](const QString& url) {
            std::printf("Opening the sign-in page in your browser. If none opens, open this "
                        "address:\n  %s\n",
                        qPrintable(url));
            std::fflush(stdout);
        },
        [](const QString&, const QString& why) {
            std::fprintf(stderr,
                         "The browser could not be started (%s); open the address above by "
                         "hand. Waiting for the sign-in...\n",
                         qPrintable(why));
            std::fflush(stderr);
        });
    // A sign-in that could not even listen has ended before the loop would start.
    if (!ended)
        app->exec();
    return status;
}

} // namespace korvel
