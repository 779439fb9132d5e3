// The history stores: one behaviour table run against SQLite and against PostgreSQL (a throw-away
// cluster), then what only a shared database meets: instances starting together, writers for one
// account on two instances, a token from one honoured by another, the database restarted under a
// running service, and the analyzer refusing to start on a database it cannot use.
#include "analyzer/pg_store.h"
#include "analyzer/service.h"
#include "analyzer/sqlite_store.h"
#include "analyzer_process.h"
#include "support/postgres_cluster.h"
#include "support/sql_client.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

using korvel::analyzer::HistoryStore;
using korvel::analyzer::PgStore;
using korvel::analyzer::SqliteStore;
using korvel::analyzer::StoreError;
using korvel::analyzer::StoreUnavailable;
using nlohmann::ordered_json;

namespace {

using Sql = testutil::SqlClient;

ordered_json record(int n, bool with_created_at = true) {
    // Members out of alphabetical order, a nested object and a large number: all kept as sent.
    ordered_json r{{"summary", "session " + std::to_string(n)},
                   {"zeta", 1},
                   {"alpha", {{"y", true}, {"b", nullptr}}},
                   {"big", 12345678901234567890ull}};
    if (with_created_at)
        r["created_at"] = "2026-01-0" + std::to_string(n % 9 + 1) + "T00:00:00Z";
    return r;
}

// Runs fn on n threads released together; the first exception is rethrown after all join.
template <typename Fn> void together(int n, Fn fn) {
    std::atomic<int> ready{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < n)
                std::this_thread::yield();
            try {
                fn(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure)
                    failure = std::current_exception();
            }
        });
    for (auto& t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

class HistoryStoresTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    testutil::PostgresCluster cluster;
    int made = 0;

    QString new_database() { return cluster.create_database(QStringLiteral("db%1").arg(++made)); }
    // A store of the kind over a new, empty database.
    std::unique_ptr<HistoryStore> make(const QString& kind, int limit) {
        if (kind == QStringLiteral("sqlite"))
            return std::make_unique<SqliteStore>(
                dir.filePath(QStringLiteral("h%1.sqlite3").arg(++made)).toStdString(), limit);
        const QString url = new_database();
        return url.isEmpty() ? nullptr : std::make_unique<PgStore>(url.toStdString(), limit);
    }
    static void kinds() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    // The analyzer program's one-line complaint when it refuses to start.
    struct Refusal {
        bool exited = false;
        int code = 0;
        QString line; // the "korvel-analyzer: " line of its error output
        QString all;  // everything it wrote
    };
    Refusal start_analyzer(const QStringList& arguments, const QString& env_url) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        env.remove(QStringLiteral("KORVEL_DATABASE_URL"));
        if (!env_url.isEmpty())
            env.insert(QStringLiteral("KORVEL_DATABASE_URL"), env_url);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KORVEL_ANALYZER),
                QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                            dir.filePath(QStringLiteral("refused"))} +
                    arguments);
        Refusal out;
        out.exited = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit;
        if (!out.exited)
            p.kill();
        out.code = p.exitCode();
        out.all = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        for (const QString& line : out.all.split(QLatin1Char('\n')))
            if (line.startsWith(QStringLiteral("korvel-analyzer: ")))
                out.line = line;
        return out;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        if (!cluster.create()) {
            if (cluster.skipped())
                QSKIP("no PostgreSQL server here");
            QFAIL(qPrintable(QStringLiteral("cannot make a cluster: ") + cluster.error()));
        }
    }

    // --- The same behaviour from both stores.

    // A token names one new account; unknown and empty tokens name none.
    void tokens_data() { kinds(); }
    void tokens() {
        QFETCH(QString, kind);
        const auto store = make(kind, 50);
        QVERIFY(store);
        const std::string a = store->issue_token();
        const std::string b = store->issue_token();
        QVERIFY(a.size() >= 32 && a != b);
        const auto account_a = store->account_for_token(a);
        const auto account_b = store->account_for_token(b);
        QVERIFY(account_a && account_b && *account_a != *account_b);
        QCOMPARE(store->account_for_token(a), account_a);
        QVERIFY(!store->account_for_token(a + "x"));
        QVERIFY(!store->account_for_token(std::string()));
        QVERIFY(store->healthy());
    }

    // Sessions per account, newest first, each record whole with its members in their order,
    // at most limit() of them; an account that does not exist keeps nothing.
    void sessions_data() { kinds(); }
    void sessions() {
        QFETCH(QString, kind);
        const int limit = 3;
        const auto store = make(kind, limit);
        QVERIFY(store);
        QCOMPARE(store->limit(), limit);
        const auto mine = *store->account_for_token(store->issue_token());
        const auto other = *store->account_for_token(store->issue_token());
        QVERIFY(store->sessions(mine).empty());
        for (int n = 1; n <= 5; ++n)
            store->add_session(mine, "device-1", record(n));
        store->add_session(other, "device-2", record(9, false));

        const auto kept = store->sessions(mine);
        QCOMPARE(int(kept.size()), limit);
        for (int i = 0; i < limit; ++i) {
            const ordered_json sent = record(5 - i);
            QCOMPARE(kept[i].summary, sent["summary"].get<std::string>());
            QCOMPARE(kept[i].created_at, sent["created_at"].get<std::string>());
            QCOMPARE(kept[i].record.dump(), sent.dump());
        }
        const auto others = store->sessions(other);
        QCOMPARE(others.size(), std::size_t(1));
        QCOMPARE(others[0].record.dump(), record(9, false).dump());
        QVERIFY(!others[0].created_at.empty()); // the time it was kept

        QVERIFY_THROWS_EXCEPTION(StoreError, store->add_session(999999, "d", record(1)));
        QVERIFY(store->sessions(999999).empty());
        QCOMPARE(store->sessions(mine).size(), std::size_t(limit));
    }

    // --- What only a database shared by several analyzers meets.

    void masked_url_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("masked");
        QTest::newRow("password") << QStringLiteral("postgresql://user:s3cret@db.example:5432/h")
                                  << QStringLiteral("postgresql://user:…@db.example:5432/h");
        QTest::newRow("an @ in it") << QStringLiteral("postgres://u:p@ss@host/db?sslmode=require")
                                    << QStringLiteral("postgres://u:…@host/db?sslmode=require");
        QTest::newRow("no password") << QStringLiteral("postgresql://user@host/db")
                                     << QStringLiteral("postgresql://user@host/db");
        QTest::newRow("host only") << QStringLiteral("postgresql://host:5/db?x=a:b@c")
                                   << QStringLiteral("postgresql://host:5/db?x=a:b@c");
        QTest::newRow("parameter")
            << QStringLiteral("postgresql://host/db?sslmode=require&password=s3cret&x=1")
            << QStringLiteral("postgresql://host/db?sslmode=require&password=…&x=1");
        QTest::newRow("both") << QStringLiteral("postgresql://u:a@h/d?password=b")
                              << QStringLiteral("postgresql://u:…@h/d?password=…");
    }
    void masked_url() {
        QFETCH(QString, url);
        QFETCH(QString, masked);
        QCOMPARE(QString::fromStdString(korvel::analyzer::mask_database_url(url.toStdString())),
                 masked);
    }

    // Instances starting together on a new database: one creates the schema, the others wait
    // for it and use it. The test holds the migration lock until both are waiting for it.
    void one_instance_migrates() {
        const QString url = new_database();
        QVERIFY(!url.isEmpty());
        Sql sql(url);
        QVERIFY(sql.ok());
        sql.value(
            qPrintable(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(PgStore::MIGRATION_LOCK)));
        std::unique_ptr<PgStore> stores[2];
        std::exception_ptr failure;
        std::thread starting([&] {
            try {
                together(2,
                         [&](int i) { stores[i] = std::make_unique<PgStore>(url.toStdString()); });
            } catch (...) {
                failure = std::current_exception();
            }
        });
        const auto waiting = [&] {
            return sql.value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                             "NOT granted");
        };
        {
            // Whatever the outcome, the lock is let go and the starters are waited for.
            const auto release = qScopeGuard([&] {
                sql.value(qPrintable(
                    QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(PgStore::MIGRATION_LOCK)));
                starting.join();
            });
            QTRY_COMPARE_WITH_TIMEOUT(waiting(), QStringLiteral("2"), 30000);
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                QFAIL(e.what());
            }
        }
        QVERIFY(stores[0] && stores[1]);
        QCOMPARE(int(stores[0]->migrated()) + int(stores[1]->migrated()), 1);
        QCOMPARE(sql.value("SELECT string_agg(version::text, ',') FROM korvel_schema"),
                 QStringLiteral("1"));
        QVERIFY(!PgStore(url.toStdString()).migrated());
    }

    // A token issued through one instance works at another, and both see the same history.
    void token_works_everywhere() {
        const QString url = new_database();
        QVERIFY(!url.isEmpty());
        PgStore first(url.toStdString());
        PgStore second(url.toStdString());
        const std::string token = first.issue_token();
        const auto account = second.account_for_token(token);
        QCOMPARE(account, first.account_for_token(token));
        QVERIFY(account);
        second.add_session(*account, "d", record(1));
        QCOMPARE(first.sessions(*account).size(), std::size_t(1));
        QCOMPARE(first.sessions(*account)[0].record.dump(), record(1).dump());
    }

    // Two instances writing for one account at once: at no moment more than the cap is kept.
    void cap_holds_for_two_writers() {
        const QString url = new_database();
        QVERIFY(!url.isEmpty());
        const int limit = 5;
        PgStore a(url.toStdString(), limit);
        PgStore b(url.toStdString(), limit);
        const auto account = *a.account_for_token(a.issue_token());
        const QString count =
            QStringLiteral("SELECT count(*) FROM sessions WHERE account_id = %1").arg(account);
        Sql sql(url);
        QVERIFY(sql.ok());
        std::atomic<bool> done{false};
        int most = 0;
        std::thread watcher([&] {
            while (!done)
                most = std::max(most, sql.value(qPrintable(count)).toInt());
        });
        try {
            together(4, [&](int i) {
                for (int n = 0; n < 40; ++n)
                    (i % 2 ? a : b).add_session(account, "d", record(n));
            });
        } catch (const std::exception& e) {
            done = true;
            watcher.join();
            QFAIL(e.what());
        }
        done = true;
        watcher.join();
        QVERIFY2(most <= limit, qPrintable(QString::number(most)));
        QCOMPARE(sql.value(qPrintable(count)).toInt(), limit);
        QCOMPARE(int(b.sessions(account).size()), limit);
    }

    // The database restarted under a running service: while it is away the store reports it
    // (503 from the service), afterwards the same store object serves again.
    void survives_database_restart() {
        const QString url = new_database();
        QVERIFY(!url.isEmpty());
        PgStore store(url.toStdString());
        korvel::analyzer::Service service(
            store, [](const korvel::analyzer::AnalysisRequest&) { return record(1); });
        const int port = service.bind(0);
        std::thread server([&service] { service.run(); });
        const auto stop_server = qScopeGuard([&] {
            service.stop();
            server.join();
        });
        const std::string token = store.issue_token();
        const auto account = *store.account_for_token(token);
        store.add_session(account, "d", record(1));
        httplib::Client client("127.0.0.1", port);
        const httplib::Headers auth{{"Authorization", "Bearer " + token}};
        const auto history = [&] { return client.Get("/sessions/history", auth); };
        QCOMPARE(history()->status, 200);
        // Several idle connections in the pool, all of which the restart breaks.
        together(8, [&](int) { store.account_for_token(token); });

        QVERIFY2(cluster.stop(), qPrintable(cluster.error()));
        QVERIFY_THROWS_EXCEPTION(StoreUnavailable, store.sessions(account));
        QVERIFY_THROWS_EXCEPTION(StoreUnavailable, store.issue_token());
        const auto away = history();
        QVERIFY(away);
        QCOMPARE(away->status, 503);
        QVERIFY(away->has_header("Retry-After"));
        QVERIFY(ordered_json::parse(away->body, nullptr, false)["error"].is_string());
        // An upload still gets its diagnosis; only its history entry is lost.
        const std::string upload = "--b\r\nContent-Disposition: form-data; name=\"video\"; "
                                   "filename=\"a.mp4\"\r\n\r\nvideo\r\n--b--\r\n";
        const auto analysed =
            client.Post("/analyze", auth, upload, "multipart/form-data; boundary=b");
        QVERIFY(analysed);
        QCOMPARE(analysed->status, 200);
        QCOMPARE(analysed->body, record(1).dump());
        QVERIFY(!store.healthy());

        QVERIFY2(cluster.start(), qPrintable(cluster.error()));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(store.account_for_token(token), account);
        QVERIFY(store.healthy());
        store.add_session(account, "d", record(2));
        const auto back = history();
        QVERIFY(back);
        QCOMPARE(back->status, 200);
        QCOMPARE(ordered_json::parse(back->body)["sessions"].size(), std::size_t(2));
    }

    // The analyzer refuses a database it cannot use with one line naming the reason, never the
    // password, and a non-zero status, before loading anything else.
    void refuses_to_start_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("from_environment");
        QTest::addColumn<QString>("reason"); // in the line
        QTest::newRow("unreachable") << QStringLiteral("unreachable") << false
                                     << QStringLiteral("Cannot reach the history database");
        QTest::newRow("unreachable, from the environment")
            << QStringLiteral("unreachable") << true
            << QStringLiteral("Cannot reach the history database");
        QTest::newRow("not a PostgreSQL URL")
            << QStringLiteral("mysql") << false << QStringLiteral("is not a PostgreSQL URL");
        QTest::newRow("malformed URL")
            << QStringLiteral("malformed") << false << QStringLiteral("is not a PostgreSQL URL");
        QTest::newRow("wrong password") << QStringLiteral("password") << false
                                        << QStringLiteral("password authentication failed");
        QTest::newRow("no such database")
            << QStringLiteral("database") << false << QStringLiteral("does not exist");
        QTest::newRow("newer schema") << QStringLiteral("newer") << true
                                      << QStringLiteral("has schema version 7, newer than");
    }
    void refuses_to_start() {
        QFETCH(QString, setup);
        QFETCH(bool, from_environment);
        QFETCH(QString, reason);
        const QString secret = QStringLiteral("pw-Xq81");
        QString url;
        if (setup == QStringLiteral("unreachable")) {
            url = QStringLiteral("postgresql://korvel:%1@127.0.0.1:1/postgres").arg(secret);
        } else if (setup == QStringLiteral("mysql")) {
            url = QStringLiteral("mysql://korvel:%1@127.0.0.1/db").arg(secret);
        } else if (setup == QStringLiteral("malformed")) {
            url = QStringLiteral("postgresql://korvel:%1@[::1/db").arg(secret);
        } else if (setup == QStringLiteral("password")) {
            url = QStringLiteral("postgresql://korvel:%1@127.0.0.1:%2/postgres")
                      .arg(secret)
                      .arg(cluster.port());
        } else if (setup == QStringLiteral("database")) {
            url = cluster.url();
            url.chop(QStringLiteral("postgres").size());
            url += QStringLiteral("nowhere");
        } else {
            url = new_database();
            QVERIFY(!url.isEmpty());
            PgStore{url.toStdString()};
            Sql sql(url);
            sql.value("UPDATE korvel_schema SET version = 7");
        }
        const Refusal r = from_environment
                              ? start_analyzer({}, url)
                              : start_analyzer({QStringLiteral("--database"), url}, QString());
        QVERIFY(r.exited);
        QVERIFY2(r.code != 0, qPrintable(r.all));
        QVERIFY2(r.line.contains(reason), qPrintable(r.all));
        QVERIFY2(!r.line.contains(QLatin1Char('\t')), qPrintable(r.line));
        const QString password = url.section(QLatin1Char(':'), 2).section(QLatin1Char('@'), 0, 0);
        QVERIFY(!password.isEmpty());
        QVERIFY2(!r.all.contains(password), qPrintable(r.all));
        QVERIFY(!r.all.contains(QStringLiteral("Loading the models")));
    }

    // The program itself on a shared database: two analyzers, a sign-in at one, history at the
    // other; the log names the database without its password.
    void two_analyzers_share_accounts() {
        const QString url = new_database();
        QVERIFY(!url.isEmpty());
        testutil::AnalyzerProcess first;
        testutil::AnalyzerProcess second;
        QVERIFY2(
            first.start(dir.filePath(QStringLiteral("first")), {QStringLiteral("--database"), url}),
            qPrintable(first.error()));
        QVERIFY2(second.start(dir.filePath(QStringLiteral("second")),
                              {QStringLiteral("--database"), url}),
                 qPrintable(second.error()));
        const std::string token = first.sign_in();
        QVERIFY(!token.empty());
        const auto res =
            second.client()->Get("/sessions/history", {{"Authorization", "Bearer " + token}});
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QVERIFY(ordered_json::parse(res->body)["sessions"].empty());
        QVERIFY(
            !QDir(dir.filePath(QStringLiteral("first"))).exists(QStringLiteral("history.sqlite3")));
        const QString password = QUrl(url).password();
        for (const auto* analyzer : {&first, &second}) {
            QVERIFY(analyzer->log().contains(QStringLiteral("korvel:…@127.0.0.1")));
            QVERIFY(!analyzer->log().contains(password));
        }
        QVERIFY(first.terminate());
        QVERIFY(second.terminate());
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    HistoryStoresTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_history_stores.moc"
