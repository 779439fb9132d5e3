// The program's end of the sign-in: a browser coming back to the loopback port with a token
// and a state, and everything that must not store a token.
#include "testutil.h"

#include "test_credential_store_support.h"

#include "tray/config.h"
#include "tray/service/auth.h"
#include "tray/service/sign_in.h"

#include <QDesktopServices>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUrlQuery>

using namespace korvel;
using namespace std::chrono_literals;

class SignInTest : public QObject {
    Q_OBJECT
    QNetworkAccessManager network;

    static QString right_answer() { return QStringLiteral("token=right&state=<state>"); }

    // What a browser gets for `path_and_query` on the flow's port: status and page. `host`
    // replaces the Host header; `origin`, when set, is sent as Origin.
    std::pair<int, QString> browse(const SignInFlow& flow, const QString& path_and_query,
                                   const QString& host = QString(),
                                   const QString& origin = QString()) {
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(flow.port()).arg(path_and_query)));
        if (!host.isEmpty())
            request.setRawHeader("Host", host.toUtf8());
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin.toUtf8());
        QNetworkReply* reply = network.get(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        if (!reply->isFinished() && !done.wait(10000))
            return {0, QString()};
        reply->deleteLater();
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                QString::fromUtf8(reply->readAll())};
    }

private slots:
    // Each case starts with no token anywhere: not in the file, not remembered from a case before.
    void init() {
        testutil::FakeStore store;
        testutil::StoreSwap swap(&store);
        clear_token();
    }

    // Requests to the callback, by query, Host and Origin ("<state>" and "<port>" stand for the
    // flow's own). An answer that cannot be this sign-in's (a wrong state, another host, a page
    // of another site) is refused and the flow goes on waiting for the browser's real one; the
    // right state with an unusable token ends it.
    void callback_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("host");   // empty: the browser's own
        QTest::addColumn<QString>("origin"); // empty: none
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<QString>("token");   // stored in the end; empty: nothing stored
        QTest::addColumn<QString>("message"); // the flow's outcome, a part of it
        const QString right = right_answer();
        const QString none;
        QTest::newRow("token and state")
            << QStringLiteral("token=abc.DEF-123_~%2B%2F%3D&state=<state>") << none << none << 200
            << true << QStringLiteral("abc.DEF-123_~+/=") << QStringLiteral("Signed in.");
        QTest::newRow("host by name")
            << right << QStringLiteral("localhost:<port>") << none << 200 << true
            << QStringLiteral("right") << QStringLiteral("Signed in.");
        QTest::newRow("own origin")
            << right << none << QStringLiteral("http://127.0.0.1:<port>") << 200 << true
            << QStringLiteral("right") << QStringLiteral("Signed in.");
        QTest::newRow("wrong state")
            << QStringLiteral("token=abc&state=forged") << none << none << 400 << false
            << QStringLiteral("right") << QStringLiteral("Signed in.");
        QTest::newRow("state missing")
            << QStringLiteral("token=abc") << none << none << 400 << false
            << QStringLiteral("right") << QStringLiteral("Signed in.");
        QTest::newRow("another host")
            << QStringLiteral("token=abc&state=<state>") << QStringLiteral("evil.example:<port>")
            << none << 400 << false << QStringLiteral("right") << QStringLiteral("Signed in.");
        QTest::newRow("host without port")
            << QStringLiteral("token=abc&state=<state>") << QStringLiteral("127.0.0.1") << none
            << 400 << false << QStringLiteral("right") << QStringLiteral("Signed in.");
        QTest::newRow("another site's page")
            << QStringLiteral("token=abc&state=<state>") << none
            << QStringLiteral("http://evil.example") << 400 << false << QStringLiteral("right")
            << QStringLiteral("Signed in.");
        QTest::newRow("sandboxed page")
            << QStringLiteral("token=abc&state=<state>") << none << QStringLiteral("null") << 400
            << false << QStringLiteral("right") << QStringLiteral("Signed in.");
        QTest::newRow("token missing") << QStringLiteral("state=<state>") << none << none << 400
                                       << true << QString() << QStringLiteral("no token");
        QTest::newRow("token empty") << QStringLiteral("token=&state=<state>") << none << none
                                     << 400 << true << QString() << QStringLiteral("no token");
        QTest::newRow("line break in token")
            << QStringLiteral("token=abc%0D%0AX-Evil:%201&state=<state>") << none << none << 400
            << true << QString() << QStringLiteral("no usable token");
    }
    void callback() {
        QFETCH(QString, query);
        QFETCH(QString, host);
        QFETCH(QString, origin);
        QFETCH(int, status);
        QFETCH(bool, ends);
        QFETCH(QString, token);
        QFETCH(QString, message);
        testutil::FakeStore store;
        testutil::StoreSwap swap(&store);
        testutil::UrlReceiver receiver(QStringLiteral("http"));
        SignInFlow flow;
        QSignalSpy finished(&flow, &SignInFlow::finished);
        QVERIFY(flow.listen(QStringLiteral("http://127.0.0.1:1/auth.html")));
        flow.open_page();
        QCOMPARE(receiver.opened.size(), 1);
        const QString state = QUrlQuery(receiver.opened[0]).queryItemValue(QStringLiteral("state"));
        const auto fill = [&](QString text) {
            return text.replace(QStringLiteral("<state>"), state)
                .replace(QStringLiteral("<port>"), QString::number(flow.port()));
        };

        // Requests for other paths (a browser asks for its icon) leave the sign-in running.
        QCOMPARE(browse(flow, QStringLiteral("/favicon.ico")).first, 404);
        QCOMPARE(finished.size(), 0);

        const auto [got, page] =
            browse(flow, QStringLiteral("/callback?") + fill(query), fill(host), fill(origin));
        QCOMPARE(got, status);
        QVERIFY2(page.contains(status == 200 ? QStringLiteral("You can close this window")
                                             : QStringLiteral("Nothing was stored")),
                 qPrintable(page));
        if (!ends) {
            QCOMPARE(finished.size(), 0);
            QVERIFY(!get_token());
            // The browser's real answer still signs in.
            QCOMPARE(browse(flow, QStringLiteral("/callback?") + fill(right_answer())).first, 200);
        }
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), !token.isEmpty());
        QVERIFY2(finished[0][1].toString().contains(message),
                 qPrintable(finished[0][1].toString()));
        QCOMPARE(get_token().value_or(QString()), token);

        // Once ended, the port no longer takes a token.
        QCOMPARE(browse(flow, QStringLiteral("/callback?token=x&state=") + state).first, 0);
        QCOMPARE(get_token().value_or(QString()), token);
    }

    void times_out_without_storing() {
        testutil::FakeStore store;
        testutil::StoreSwap swap(&store);
        SignInFlow flow(50ms);
        QSignalSpy finished(&flow, &SignInFlow::finished);
        QVERIFY(flow.listen(QStringLiteral("http://127.0.0.1:1/auth.html")));
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished[0][0].toBool(), false);
        QVERIFY(finished[0][1].toString().contains(QStringLiteral("No answer from the browser")));
        QVERIFY(!get_token());
    }

    // An opener that cannot start, or a browser that ends with a failure (as one run as root
    // does), is reported while the sign-in goes on waiting for the page opened by hand; one
    // that works is not.
    void a_browser_that_cannot_start_is_reported_data() {
        QTest::addColumn<QByteArray>("script"); // the opener's shell text; empty: no such file
        QTest::addColumn<QString>("why");
        QTest::newRow("opens") << QByteArray("exit 0") << QString();
        QTest::newRow("refuses to start")
            << QByteArray("echo refused >&2; exit 1") << QStringLiteral("ended with status 1");
        QTest::newRow("killed") << QByteArray("kill -9 $$") << QStringLiteral("ended abnormally");
        QTest::newRow("missing") << QByteArray() << QStringLiteral("cannot start ");
    }
    void a_browser_that_cannot_start_is_reported() {
        QFETCH(QByteArray, script);
        QFETCH(QString, why);
        testutil::FakeStore store;
        testutil::StoreSwap swap(&store);
        const QString opener = testutil::home() + QStringLiteral("/opener-") +
                               QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const QString done_file = opener + QStringLiteral(".done");
        QFile::remove(done_file);
        if (!script.isEmpty()) {
            // Leaves a mark before its end, so a working opener's end can be waited for.
            testutil::write_file(opener, "#!/bin/sh\ntouch '" + QFile::encodeName(done_file) +
                                             "'\n" + script + "\n");
            QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("KORVEL_URL_OPENER", QFile::encodeName(opener));
        const auto unset = qScopeGuard([] { qunsetenv("KORVEL_URL_OPENER"); });
        SignInFlow flow;
        QSignalSpy finished(&flow, &SignInFlow::finished);
        QSignalSpy not_opened(&flow, &SignInFlow::page_not_opened);
        QVERIFY(flow.listen(QStringLiteral("http://127.0.0.1:1/auth.html")));
        if (!why.isEmpty())
            QTest::ignoreMessage(
                QtCriticalMsg, QRegularExpression(QStringLiteral("^Failed to open signup URL: ")));
        flow.open_page();
        if (why.isEmpty()) {
            QTRY_VERIFY(QFile::exists(done_file));
            QVERIFY(!not_opened.wait(300)); // its end, just after the mark, reported nothing
        } else {
            QTRY_COMPARE(not_opened.size(), 1);
            QVERIFY2(not_opened[0][0].toString().contains(why),
                     qPrintable(not_opened[0][0].toString()));
        }
        // Still waiting: the address opened by hand signs in.
        QCOMPARE(finished.size(), 0);
        const QString state = QUrlQuery(QUrl(flow.url())).queryItemValue(QStringLiteral("state"));
        QCOMPARE(browse(flow, QStringLiteral("/callback?token=right&state=") + state).first, 200);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(get_token().value_or(QString()), QStringLiteral("right"));
    }

    // Each sign-in has its own state and port; the URL keeps the sign-in page's own query.
    void states_differ() {
        SignInFlow a;
        SignInFlow b;
        QVERIFY(a.listen(QStringLiteral("http://127.0.0.1:1/auth.html?lang=en")));
        QVERIFY(b.listen(QStringLiteral("http://127.0.0.1:1/auth.html?lang=en")));
        const QUrlQuery qa(QUrl(a.url()));
        const QUrlQuery qb(QUrl(b.url()));
        QCOMPARE(qa.queryItemValue(QStringLiteral("lang")), QStringLiteral("en"));
        QVERIFY(qa.queryItemValue(QStringLiteral("state")) !=
                qb.queryItemValue(QStringLiteral("state")));
        QVERIFY(a.port() != b.port());
    }
};

KORVEL_TEST_MAIN(SignInTest)

#include "test_sign_in.moc"
