// The analyzer's sign-in page and token issue: which redirect targets get a token, what the
// page echoes, and who may ask.
#include "analyzer_process.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

using testutil::AnalyzerProcess;

// One analyzer process serves all the tests, so its log keeps growing from one to the next. Tests
// therefore compare issued() before and after a request instead of expecting a fixed number.
class AnalyzerSignInTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Declared after dir, so it is destroyed first, while the directory holding its data still
    // exists.
    AnalyzerProcess analyzer;

    // Tokens issued so far, counted through what the service logs for each.
    int issued() const {
        return int(analyzer.log().count(QStringLiteral("Issued a sign-in token")));
    }

private slots:
    // If this fails, Qt Test runs none of the test functions, so they can rely on a started
    // analyzer.
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY2(analyzer.start(dir.filePath(QStringLiteral("data"))),
                 qPrintable(analyzer.error()));
    }
    void cleanupTestCase() { QVERIFY(analyzer.terminate()); }

    // Each pair goes to the page (GET /auth.html) and to the form's target (POST /auth/token).
    void redirect_check_data() {
        QTest::addColumn<QString>("redirect_uri"); // "<none>": the field is left out
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("loopback") << QStringLiteral("http://127.0.0.1:53682/callback")
                                  << QStringLiteral("abc") << true;
        // Port 1 is the lowest accepted, and %20 is a well-formed escape; "bad escape" below is
        // its counterpart.
        QTest::newRow("escaped path")
            << QStringLiteral("http://127.0.0.1:1/a%20b/c") << QStringLiteral("s") << true;
        QTest::newRow("https") << QStringLiteral("https://127.0.0.1:53682/callback")
                               << QStringLiteral("abc") << false;
        QTest::newRow("other scheme")
            << QStringLiteral("ftp://127.0.0.1:53682/callback") << QStringLiteral("abc") << false;
        QTest::newRow("javascript")
            << QStringLiteral("javascript:alert(1)") << QStringLiteral("abc") << false;
        QTest::newRow("other host") << QStringLiteral("http://example.com:53682/callback")
                                    << QStringLiteral("abc") << false;
        QTest::newRow("localhost name")
            << QStringLiteral("http://localhost:53682/callback") << QStringLiteral("abc") << false;
        // The text begins with the loopback address, but the host is a longer name, so comparing
        // prefixes is not enough.
        QTest::newRow("host suffix") << QStringLiteral("http://127.0.0.1.example.com:1/callback")
                                     << QStringLiteral("abc") << false;
        // Everything before the @ is user information: the host here is example.com, not
        // 127.0.0.1.
        QTest::newRow("user part") << QStringLiteral("http://127.0.0.1:80@example.com/callback")
                                   << QStringLiteral("abc") << false;
        // What follows the colon must be a number to its end; "80.example.com" only starts with
        // one.
        QTest::newRow("port host")
            << QStringLiteral("http://127.0.0.1:80.example.com/") << QStringLiteral("abc") << false;
        QTest::newRow("no port") << QStringLiteral("http://127.0.0.1/callback")
                                 << QStringLiteral("abc") << false;
        QTest::newRow("port 0") << QStringLiteral("http://127.0.0.1:0/callback")
                                << QStringLiteral("abc") << false;
        // One past the largest port, 65535; the row above covers the other end of the range.
        QTest::newRow("port too big")
            << QStringLiteral("http://127.0.0.1:65536/callback") << QStringLiteral("abc") << false;
        QTest::newRow("no path") << QStringLiteral("http://127.0.0.1:53682")
                                 << QStringLiteral("abc") << false;
        // The redirect is built by appending "?token=", so an address that already has a query
        // would end up with two question marks.
        QTest::newRow("query") << QStringLiteral("http://127.0.0.1:53682/cb?x=1")
                               << QStringLiteral("abc") << false;
        // Anything appended after the # would become part of the fragment, which browsers don't
        // send to the server.
        QTest::newRow("fragment") << QStringLiteral("http://127.0.0.1:53682/cb#x")
                                  << QStringLiteral("abc") << false;
        // The address ends up in the Location header, where a raw line break would start another
        // header.
        QTest::newRow("line break") << QStringLiteral("http://127.0.0.1:53682/cb\r\nX-A: b")
                                    << QStringLiteral("abc") << false;
        QTest::newRow("bad escape")
            << QStringLiteral("http://127.0.0.1:53682/%zz") << QStringLiteral("abc") << false;
        QTest::newRow("missing redirect")
            << QStringLiteral("<none>") << QStringLiteral("abc") << false;
        QTest::newRow("missing state") << QStringLiteral("http://127.0.0.1:53682/callback")
                                       << QStringLiteral("<none>") << false;
        QTest::newRow("empty state")
            << QStringLiteral("http://127.0.0.1:53682/callback") << QString() << false;
        QTest::newRow("state with space")
            << QStringLiteral("http://127.0.0.1:53682/callback") << QStringLiteral("a b") << false;
    }
    // Sends the same fields to the page and then to the form's target, so both have to agree on
    // each row. The page answers 200 or 400, always as HTML; the post answers 303 or 400.
    void redirect_check() {
        QFETCH(QString, redirect_uri);
        QFETCH(QString, state);
        QFETCH(bool, accepted);
        httplib::Params params;
        if (redirect_uri != QStringLiteral("<none>"))
            params.emplace("redirect_uri", redirect_uri.toStdString());
        if (state != QStringLiteral("<none>"))
            params.emplace("state", state.toStdString());
        const auto page = analyzer.get_page(params);
        QVERIFY(page);
        QCOMPARE(page->status, accepted ? 200 : 400);
        QVERIFY(page->get_header_value("Content-Type").starts_with("text/html"));

        // Read just before the post, so that the difference is this request's doing alone.
        const int before = issued();
        const auto res = analyzer.post_form(params);
        if (!accepted) {
            QCOMPARE(res.status, 400);
            // A refusal must not redirect at all, nor may a token be issued behind the 400.
            QVERIFY(!res.headers.contains("location"));
            QCOMPARE(issued(), before);
            return;
        }
        QCOMPARE(res.status, 303);
        const std::string location = res.headers.at("location");
        const std::string prefix = redirect_uri.toStdString() + "?token=";
        QVERIFY2(location.starts_with(prefix), location.c_str());
        QVERIFY(location.ends_with("&state=" + state.toStdString()));
        QCOMPARE(issued(), before + 1);
    }

    // What the page echoes is escaped, and the state reaches the redirect URL-encoded.
    void echoes_are_escaped() {
        // Holds the characters that matter in HTML text and in a quoted attribute: angle brackets,
        // both quotes and the ampersand. None of them makes the state invalid, unlike the space in
        // redirect_check_data().
        const std::string state = "<script>\"x'&";
        const httplib::Params params{{"redirect_uri", "http://127.0.0.1:5/cb"}, {"state", state}};
        const auto page = analyzer.get_page(params);
        QVERIFY(page && page->status == 200);
        QVERIFY(page->body.find("<script>") == std::string::npos);
        // The state must come back whole inside the attribute: with a bare double quote the value
        // would end early.
        QVERIFY(page->body.find("value=\"&lt;script&gt;&quot;x&#39;&amp;\"") != std::string::npos);
        QVERIFY(page->body.find("Sign in on this computer") != std::string::npos);
        QVERIFY(page->body.find("<button type=\"submit\">") != std::string::npos);

        auto res = analyzer.post_form(params);
        QCOMPARE(res.status, 303);
        // The same state in URL encoding: < is %3C, > is %3E, the quotes are %22 and %27, and & is
        // %26. A bare & would end the state parameter and start another one.
        QVERIFY(res.headers["location"].ends_with("&state=%3Cscript%3E%22x%27%26"));
    }

    // Another site's form, or a name that resolves to loopback, gets nothing.
    void foreign_callers_data() {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("status");
        QTest::newRow("other origin")
            << QStringLiteral("Origin") << QStringLiteral("http://example.com") << 403;
        // 421 tells the caller that this server doesn't answer for the host it named; a foreign
        // Origin gets 403 instead.
        QTest::newRow("other host name")
            << QStringLiteral("Host") << QStringLiteral("rebound.example.com") << 421;
    }
    // The form itself is valid, with a redirect that echoes_are_escaped() gets a 303 for, so the
    // refusal can only come from the added header. As in redirect_check(), neither a location nor
    // a newly logged token may result.
    void foreign_callers() {
        QFETCH(QString, header);
        QFETCH(QString, value);
        QFETCH(int, status);
        const int before = issued();
        const auto res =
            analyzer.post_form({{"redirect_uri", "http://127.0.0.1:5/cb"}, {"state", "s"}},
                               {{header.toStdString(), value.toStdString()}});
        QCOMPARE(res.status, status);
        QVERIFY(!res.headers.contains("location"));
        QCOMPARE(issued(), before);
    }
};

// Written out instead of using a Qt Test main macro so that isolate_home() runs first, before the
// application and the test object with its analyzer member exist. The test is declared after the
// application and so is destroyed before it. The exit code is qExec()'s result, which is 0 only if
// no test failed.
int main(int argc, char** argv) {
    testutil::isolate_home();
    QCoreApplication app(argc, argv);
    AnalyzerSignInTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_analyzer_sign_in.moc"
