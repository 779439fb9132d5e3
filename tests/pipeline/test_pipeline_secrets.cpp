// Secrets read off the screen or given in the user's words are masked in every member of the
// record; what only looks like one (hashes, ids, prose, placeholders) is left alone.
#include "analyzer/pipeline/record.h"
#include "analyzer/pipeline/secrets.h"

#include "screen_fixture.h"

#include <QtTest>

using namespace korvel::analyzer;
using korvel::analyzer::test::line;
using korvel::analyzer::test::screen_of;

namespace {

// Far above what a linear scan of a megabyte takes even under the sanitizers; a scan that
// backtracks or rescans does not finish within it.
constexpr qint64 MEGABYTE_LIMIT_MS = 20000;

const QString JWT =
    QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
                   "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U");
const QString GITHUB_TOKEN = QStringLiteral("ghp_R2d4xT9kLm0QwErTyUiOp1AsDfGhJkLzXcVb");

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

class PipelineSecrets : public QObject {
    Q_OBJECT

private slots:
    void masks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: the text stays as it is
        QTest::addColumn<int>("masked");

        // One row per kind.
        QTest::newRow("AWS key id") << "aws_access_key_id = AKIAIOSFODNN7EXAMPLE"
                                    << "aws_access_key_id = AKIA…[masked AWS key]" << 1;
        QTest::newRow("AWS temporary key id") << "\"AccessKeyId\": \"ASIAY34FZKBOKMUTVV7A\","
                                              << "\"AccessKeyId\": \"ASIA…[masked AWS key]\"," << 1;
        QTest::newRow("AWS secret key in the environment")
            << "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
            << "AWS_SECRET_ACCESS_KEY=wJal…[masked AWS secret key]" << 1;
        QTest::newRow("AWS secret key in JSON")
            << "\"SecretAccessKey\": \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\","
            << "\"SecretAccessKey\": \"wJal…[masked AWS secret key]\"," << 1;
        QTest::newRow("Google API key")
            << "maps?key=AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe&q=Berlin"
            << "maps?key=AIza…[masked Google API key]&q=Berlin" << 1;
        QTest::newRow("GitHub token named by its kind, not the variable")
            << "GITHUB_TOKEN=" + GITHUB_TOKEN << "GITHUB_TOKEN=ghp_…[masked GitHub token]" << 1;
        QTest::newRow("GitHub fine-grained token")
            << "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789abcd"
            << "gith…[masked GitHub token]" << 1;
        QTest::newRow("GitLab token") << "PRIVATE-TOKEN: glpat-xYz12AbCdEfGhIjKlMnO"
                                      << "PRIVATE-TOKEN: glpa…[masked GitLab token]" << 1;
        QTest::newRow("Slack bot token")
            << "SLACK=xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"
            << "SLACK=xoxb…[masked Slack token]" << 1;
        QTest::newRow("Slack app token") << "xapp-1-A0123456789-1234567890123-abcdef0123456789"
                                         << "xapp…[masked Slack token]" << 1;
        QTest::newRow("Stripe secret key")
            << "stripe.api_key = \"sk_live_4eC39HqLyjWDarjtT1zdp7dc\""
            << "stripe.api_key = \"sk_l…[masked Stripe key]\"" << 1;
        QTest::newRow("Stripe restricted test key") << "rk_test_51H8abcdEFGHijklMNOPqrst"
                                                    << "rk_t…[masked Stripe key]" << 1;
        QTest::newRow("JWT") << "session " + JWT + " expired"
                             << "session eyJh…[masked JWT] expired" << 1;
        QTest::newRow("private key, whole")
            << "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq98hyY\nabcDEF123/+==\n"
               "-----END RSA PRIVATE KEY-----\n$ ls"
            << "-----BEGIN RSA PRIVATE KEY-----\nMIIE…[masked private key]\n"
               "-----END RSA PRIVATE KEY-----\n$ ls"
            << 1;
        QTest::newRow("private key cut off at the screen's edge")
            << "$ cat ~/.ssh/id_ed25519\n-----BEGIN OPENSSH PRIVATE KEY-----\n"
               "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\nQyNTUxOQAAACB"
            << "$ cat ~/.ssh/id_ed25519\n-----BEGIN OPENSSH PRIVATE KEY-----\n"
               "b3Bl…[masked private key]"
            << 1;
        QTest::newRow("private key running past an earlier mask")
            << "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg4LVWM9nuwNSk3yByxZpY\n"
               "key id AKIA…[masked AWS key]\nRm9vYmFyYmF6cXV4"
            << "-----BEGIN EC PRIVATE KEY-----\nMHcC…[masked private key]" << 1;
        QTest::newRow("Authorization header in a curl command")
            << "curl -H \"Authorization: Basic dXNlcjpwYXNzd29yZA==\" https://api.example.com"
            << "curl -H \"Authorization: Basic dXNl…[masked authorization]\" "
               "https://api.example.com"
            << 1;
        QTest::newRow("Authorization header holding a JWT")
            << "authorization: Bearer " + JWT << "authorization: Bearer eyJh…[masked JWT]" << 1;
        QTest::newRow("bearer token") << "sent Bearer 3f9a8b7c6d5e4f3a2b1c to the API."
                                      << "sent Bearer 3f9a…[masked bearer token] to the API." << 1;
        QTest::newRow("password in a URL, only the password")
            << "DATABASE_URL=postgres://app:s3cr3t-pw@db.internal:5432/orders"
            << "DATABASE_URL=postgres://app:s3…[masked URL password]@db.internal:5432/orders" << 1;
        QTest::newRow("password assignment") << "password=hunter2hunter2"
                                             << "password=hun…[masked password]" << 1;
        QTest::newRow("password in JSON")
            << R"({"password": "correct horse battery staple", "user": "bob"})"
            << R"({"password": "corr…[masked password]", "user": "bob"})" << 1;
        QTest::newRow("password in YAML") << "  db_password: 'Pa55w0rd!'"
                                          << "  db_password: 'Pa…[masked password]'" << 1;
        QTest::newRow("passwd with a colon") << "passwd: s3cr3tpass"
                                             << "passwd: s3…[masked password]" << 1;
        QTest::newRow("secret key in the environment") << "SECRET_KEY=django-insecure-8f2k$4!x9q"
                                                       << "SECRET_KEY=djan…[masked secret]" << 1;
        QTest::newRow("client secret in a form")
            << "client_id=web&client_secret=Zx81kQ0pLm"
            << "client_id=web&client_secret=Zx…[masked secret]" << 1;
        QTest::newRow("token in a query string")
            << "GET /callback?code=abc&token=9f8e7d6c5b4a HTTP/1.1"
            << "GET /callback?code=abc&token=9f8…[masked token] HTTP/1.1" << 1;
        QTest::newRow("API key") << "api_key = 'a1b2c3d4e5f6g7h8'"
                                 << "api_key = 'a1b2…[masked API key]'" << 1;
        QTest::newRow("API key header") << "X-Api-Key: 0123abcd4567efgh"
                                        << "X-Api-Key: 0123…[masked API key]" << 1;
        QTest::newRow("apikey in camel case") << "apiKey:\"k-7Fq2Lw9Zx\""
                                              << "apiKey:\"k-…[masked API key]\"" << 1;
        QTest::newRow("several on one line")
            << "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE "
               "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
            << "export AWS_ACCESS_KEY_ID=AKIA…[masked AWS key] "
               "AWS_SECRET_ACCESS_KEY=wJal…[masked AWS secret key]"
            << 2;
        // A value turned down (a reference, a word) does not hide the secret after it, also
        // where an earlier mask swallowed its name.
        QTest::newRow("header after a header holding a reference")
            << "-H Authorization:$AUTH -H Authorization:Zx81kQ0pLm9w"
            << "-H Authorization:$AUTH -H Authorization:Zx8…[masked authorization]" << 1;
        QTest::newRow("bearer after a bearer word")
            << "uses Bearer auth/Bearer 3f9a8b7c6d5e4f3a2b1c"
            << "uses Bearer auth/Bearer 3f9a…[masked bearer token]" << 1;
        QTest::newRow("password after a password reference")
            << "DB_PASSWORD=$DB_PASS:ADMIN_PASSWORD=9f8e7d6c5b4a"
            << "DB_PASSWORD=$DB_PASS:ADMIN_PASSWORD=9f8…[masked password]" << 1;
        QTest::newRow("header after a header holding an old mask")
            << "Authorization: …[masked authorization] Authorization: Zx81kQ0pLm9w"
            << "Authorization: …[masked authorization] Authorization: Zx8…[masked authorization]"
            << 1;
        QTest::newRow("one mask over two keeps no more of the shorter")
            << "Authorization: token =ab1 sent by the deploy script"
            << "Authorization: token =…[masked authorization]" << 1;
        QTest::newRow("header whose name a token swallowed")
            << "xoxp-Authorization:$Authorization:e}"
            << "xoxp…[masked Slack token]:$Authorization:…[masked authorization]" << 2;
        QTest::newRow("a non-ASCII password keeps whole characters")
            << "password=ÄÖÜäöüßé"
            << "password=ÄÖ…[masked password]" << 1;

        // What must stay.
        QTest::newRow("git commit hash") << "commit 3f786850e387550fdab836ed7e6dc881de23001b"
                                         << "" << 0;
        QTest::newRow("SHA-256 digest")
            << "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            << "" << 0;
        QTest::newRow("UUID") << "request 123e4567-e89b-12d3-a456-426614174000 failed"
                              << "" << 0;
        QTest::newRow("long words and identifiers")
            << "AbstractSingletonProxyFactoryBean internationalization_configuration_manager "
               "AKIAFOOBARBAZQUXQUUXCORGE token_expiry=3600 password_min_length=8"
            << "" << 0;
        QTest::newRow("base64 that is no JWT")
            << "eyJhbGciOiJIUzI1NiJ9 data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB"
            << "" << 0;
        QTest::newRow("password in prose")
            << "Forgot your password? Enter the password you chose. Password:"
            << "" << 0;
        QTest::newRow("URLs without a password")
            << "git clone https://github.com/org/repo.git; ssh://git@host:22/x; "
               "http://[::1]:8080/a@b"
            << "" << 0;
        QTest::newRow("placeholders and references")
            << "DB_PASSWORD=${DB_PASSWORD} password: ******** token = None api_key=<your key>"
            << "" << 0;
        QTest::newRow("code that names a secret")
            << "password = getpass.getpass()  token = os.environ[\"TOKEN\"]  "
               "key = settings.SECRET_KEY  f(password=password)"
            << "" << 0;
        QTest::newRow("bearer and authorization in prose")
            << "Bearer tokens expire after an hour. Authorization failed: invalid credentials. "
               "Authorization: required"
            << "" << 0;
        QTest::newRow("parser message and working folder")
            << "SyntaxError: unexpected token: ')' PWD=/home/dev/project"
            << "" << 0;
        QTest::newRow("Stripe publishable key") << "pk_live_51H8abcdEFGHijklMNOPqrst"
                                                << "" << 0;
        QTest::newRow("comparison") << "if token == \"expired\":"
                                    << "" << 0;
        QTest::newRow("a run too long for a token, with another prefix in it")
            << "xoxa-" + QString("-").repeated(40) + "xapp-" + QString("-").repeated(230) << ""
            << 0;
        QTest::newRow("a run too long for a token, with another kind's token in it")
            << "xoxa-" + QString("-").repeated(100) + "glpat-" + QString("-").repeated(200)
            << "xoxa-" + QString("-").repeated(100) + "glpa…[masked GitLab token]" << 1;
        // The same the other way: the token that takes the long run's start is masked, and the
        // run's second prefix, further on inside it, is still part of it.
        QTest::newRow("a prefix inside a run whose start another kind's mask took")
            << "xapp-glpat-" + QString("-").repeated(14) + "p_" + QString("M").repeated(260) +
                   "-glpat-" + QString("a1B2").repeated(6)
            << "xapp…[masked Slack token]_" + QString("M").repeated(260) + "-glpat-" +
                   QString("a1B2").repeated(6)
            << 1;
        QTest::newRow("a bracket after a mark's words is no mask")
            << "…[masked list[0]glpat-" + QString("a1B2").repeated(6)
            << "…[masked list[0]glpa…[masked GitLab token]" << 1;
    }
    void masks() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(int, masked);
        if (expected.isEmpty())
            expected = text;
        std::string s = text.toStdString();
        QCOMPARE(static_cast<int>(mask_secrets(s)), masked);
        QCOMPARE(QString::fromStdString(s), expected);
        // Masked text is left as it is.
        QCOMPARE(mask_secrets(s), std::size_t{0});
        QCOMPARE(QString::fromStdString(s), expected);
    }

    // Secrets on screen and in the user's and the recogniser's words reach several members;
    // none holds one after masking, and the count is the number of masks placed.
    void every_member_is_masked() {
        const std::string password = "Zx9-qq81trail";
        const std::string aws = "AKIAIOSFODNN7EXAMPLE";
        ScreenReading s = screen_of({
            line("$ env", 1, 10),
            line("AWS_ACCESS_KEY_ID=" + aws, 1, 20),
            line("PermissionError: token " + GITHUB_TOKEN.toStdString() + " was refused", 1, 30),
            line("ERROR: push to https://deploy:" + password + "@ci.example.com failed", 1, 40,
                 true),
        });
        RecordInput in;
        in.duration = 4;
        in.has_audio = true;
        in.transcript = "the key is " + aws;
        in.description = "Deploy breaks, my JWT is " + JWT.toStdString();
        in.narration = "DB_PASSWORD=" + password;
        nlohmann::ordered_json r = compose_record(s, in);
        QStringList members;
        for (auto it = r.begin(); it != r.end(); ++it)
            members << QString::fromStdString(it.key());

        const std::size_t masked = mask_record_secrets(r);
        const std::string all = r.dump();
        for (const std::string& secret :
             {password, aws.substr(4), GITHUB_TOKEN.toStdString().substr(4),
              JWT.toStdString().substr(4, 20)})
            QVERIFY2(all.find(secret) == std::string::npos, all.c_str());
        for (const char* name :
             {"summary", "what_i_see", "what_i_hear", "diagnosis", "context_for_ai"})
            QVERIFY2(r[name].get<std::string>().find("…[masked") != std::string::npos, name);
        QCOMPARE(masked, occurrences(all, "…[masked "));
        QStringList after;
        for (auto it = r.begin(); it != r.end(); ++it)
            after << QString::fromStdString(it.key());
        QCOMPARE(after, members);
    }

    // A mask is longer than a short password: a context full of them stays within its limit.
    void context_stays_bounded() {
        std::vector<ScreenLine> lines;
        for (int i = 0; i < 600; ++i)
            lines.push_back(line("db_password=p" + std::to_string(i) + "w", 1, 20 + i));
        RecordInput in;
        in.duration = 60;
        nlohmann::ordered_json r = compose_record(screen_of(std::move(lines)), in);
        QVERIFY(mask_record_secrets(r) > 100);
        const std::string context = r["context_for_ai"].get<std::string>();
        QVERIFY2(context.size() <= CONTEXT_LIMIT, qPrintable(QString::number(context.size())));
        QVERIFY(context.find("p1w") == std::string::npos);
    }

    // OCR text can be large: a megabyte of what each scan looks for, over and over.
    void long_input_data() {
        QTest::addColumn<QByteArray>("unit");
        for (const char* unit : {"a",
                                 "AKIA",
                                 "ghp_",
                                 "xoxb-",
                                 "eyJ",
                                 "eyJhbGciOiJIUzI1NiJ9.",
                                 "password=",
                                 "password=\"",
                                 "token: ",
                                 "=",
                                 ":",
                                 "a://b:",
                                 "://",
                                 "-----BEGIN RSA PRIVATE KEY-----",
                                 "-----END RSA PRIVATE KEY-----",
                                 "Authorization: ",
                                 "Authorization: x\n",
                                 "Authorization:$x ",
                                 "'Authorization:$x ",
                                 "Bearer ",
                                 "Bearer a1b2c3d4e5 ",
                                 "x/Bearer ",
                                 "password=$x:",
                                 "token='$x:",
                                 "password=a.b"})
            QTest::newRow(QByteArray(unit).replace('\n', "\\n").constData()) << QByteArray(unit);
    }
    void long_input() {
        QFETCH(QByteArray, unit);
        std::string text;
        text.reserve((1 << 20) + static_cast<std::size_t>(unit.size()));
        while (text.size() < (1 << 20))
            text.append(unit.constData(), static_cast<std::size_t>(unit.size()));
        QElapsedTimer timer;
        timer.start();
        mask_secrets(text);
        const qint64 ms = timer.elapsed();
        qInfo("%lld ms for a megabyte of it", ms);
        QVERIFY2(ms < MEGABYTE_LIMIT_MS, qPrintable(QString::number(ms)));
    }
};

QTEST_GUILESS_MAIN(PipelineSecrets)
#include "test_pipeline_secrets.moc"
