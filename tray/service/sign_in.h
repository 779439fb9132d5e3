#pragma once

#include "tray/config.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>

class QTcpSocket;

namespace korvel {

// The program's end of a native-app sign-in (loopback redirect): listens on a free port of
// 127.0.0.1, opens the sign-in page in the browser with redirect_uri
// http://127.0.0.1:<port>/callback and a random state, and takes the token that the browser
// brings back when its state matches. A callback with a wrong state, another Host than
// 127.0.0.1:<port> or localhost:<port>, or another site's Origin is answered 400 and the flow
// keeps waiting. Everything runs on the event loop of the thread that owns it; nothing blocks.
class SignInFlow : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = std::chrono::minutes(5);

    explicit SignInFlow(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                        QObject* parent = nullptr);

    // Listens on a free loopback port and starts the time limit; url() is then the page to
    // open. False, with finished() already emitted, when no port can be had.
    bool listen(const QString& signup_url = SIGNUP_URL());
    // Asks the browser to open url(); again for a second request while the sign-in runs. When
    // the browser cannot be started, page_not_opened() follows (later, for an opener command
    // that fails) and the sign-in goes on waiting: the address may be opened by hand.
    void open_page();

    QString url() const { return _url; }
    quint16 port() const { return _server.serverPort(); }
    bool done() const { return _done; }

signals:
    // Once: ok with "Signed in." after the token is stored, otherwise the reason; nothing is
    // stored then.
    void finished(bool ok, const QString& message);
    // The browser could not be started for url(); why, in a few words.
    void page_not_opened(const QString& why);

private:
    void _on_connection();
    void _on_ready(QTcpSocket* socket);
    void _answer(QTcpSocket* socket, int status, const QString& title, const QString& text);
    void _finish(bool ok, const QString& message);

    QTcpServer _server;
    QTimer _timeout;
    QString _state;
    QString _url;
    bool _done = false;
};

// Opens a URL in the user's browser: the command named by KORVEL_URL_OPENER when that is set
// (run with the URL as its one argument), otherwise the desktop's opener. `failed` runs on
// `context`'s thread with the reason when the browser could not be started: at once when the
// desktop has no opener, or later when the opener command cannot start or ends with a failure.
void open_url(const QString& url, QObject* context,
              const std::function<void(const QString& why)>& failed);

// The sign-in page URL for a redirect target and state: signup_url with both appended as
// percent-encoded query fields.
QString sign_in_url(const QString& signup_url, const QString& redirect_uri, const QString& state);

// `dalvo --sign-in`: the sign-in from a terminal, without the tray. Prints the page's address,
// then "Signed in." and returns 0 once the token is stored, or the reason and 1.
int run_sign_in(int& argc, char** argv);

} // namespace korvel
