// The program's end of the sign-in: a browser coming back to the loopback port with a token
// and a state, and everything that must not store a token.
#include "testutil.h"

#include "test_credential_store_support.h"

#include "tray/auth.h"
#include "tray/config.h"
#include "tray/sign_in.h"

#include <QDesktopServices>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QUrlQuery>

using namespace korvel;
using namespace std::chrono_literals;

class UrlReceiver : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class SignInTest : public QObject {
    Q_OBJECT
    QNetworkAccessManager network;

    // What a browser gets for `path_and_query` on the flow's port: status and page.
    std::pair<int, QString> browse(const SignInFlow& flow, const QString& path_and_query) {
        QNetworkReply* reply = network.get(QNetworkRequest(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(flow.port()).arg(path_and_query))));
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

    // Browser answers, by the callback's query ("<state>" stands for the right state).
    void callback_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("token");   // stored afterwards; empty: nothing stored
        QTest::addColumn<QString>("message"); // the flow's outcome, a part of it
        QTest::newRow("token and state")
            << QStringLiteral("token=abc.DEF-123_~%2B%2F%3D&state=<state>") << 200
            << QStringLiteral("abc.DEF-123_~+/=") << QStringLiteral("Signed in.");
        QTest::newRow("wrong state") << QStringLiteral("token=abc&state=forged") << 400 << QString()
                                     << QStringLiteral("wrong state");
        QTest::newRow("state missing")
            << QStringLiteral("token=abc") << 400 << QString() << QStringLiteral("wrong state");
        QTest::newRow("token missing")
            << QStringLiteral("state=<state>") << 400 << QString() << QStringLiteral("no token");
        QTest::newRow("token empty") << QStringLiteral("token=&state=<state>") << 400 << QString()
                                     << QStringLiteral("no token");
        QTest::newRow("line break in token")
            << QStringLiteral("token=abc%0D%0AX-Evil:%201&state=<state>") << 400 << QString()
            << QStringLiteral("no usable token");
    }
    void callback() {
        QFETCH(QString, query);
        QFETCH(int, status);
        QFETCH(QString, token);
        QFETCH(QString, message);
        testutil::FakeStore store;
        testutil::StoreSwap swap(&store);
        UrlReceiver receiver;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &receiver, "open");
        SignInFlow flow;
        QSignalSpy finished(&flow, &SignInFlow::finished);
        QVERIFY(flow.listen(QStringLiteral("http://127.0.0.1:1/auth.html")));
        flow.open_page();
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(receiver.opened.size(), 1);
        const QString state = QUrlQuery(receiver.opened[0]).queryItemValue(QStringLiteral("state"));

        // Requests for other paths (a browser asks for its icon) leave the sign-in running.
        QCOMPARE(browse(flow, QStringLiteral("/favicon.ico")).first, 404);
        QCOMPARE(finished.size(), 0);

        const auto [got, page] =
            browse(flow, QStringLiteral("/callback?") + QString(query).replace("<state>", state));
        QCOMPARE(got, status);
        QVERIFY2(page.contains(status == 200 ? QStringLiteral("You can close this window")
                                             : QStringLiteral("Nothing was stored")),
                 qPrintable(page));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), status == 200);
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
