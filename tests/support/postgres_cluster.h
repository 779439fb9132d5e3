#pragma once

// A throw-away PostgreSQL cluster for a test (tests/support/postgres_cluster.sh): created on
// create(), stopped and removed with the object, or when the test process ends otherwise.
// KORVEL_PG_CLUSTER names the script.
#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace testutil {

class PostgresCluster {
public:
    PostgresCluster() = default;
    ~PostgresCluster() {
        if (!_dir.isEmpty())
            run({QStringLiteral("destroy"), _dir});
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // False with error() when it cannot be made; skipped() when the server is not installed.
    bool create() {
        const QString out =
            run({QStringLiteral("create"), QString::number(QCoreApplication::applicationPid())});
        _dir = value(out, QStringLiteral("dir"));
        _url = value(out, QStringLiteral("url"));
        _port = value(out, QStringLiteral("port")).toInt();
        return !_dir.isEmpty() && !_url.isEmpty();
    }
    bool skipped() const { return _exit_code == 77; }
    // The superuser's URL for the database "postgres".
    QString url() const { return _url; }
    int port() const { return _port; }
    // A new empty database's URL; empty on failure.
    QString create_database(const QString& name) {
        return value(run({QStringLiteral("createdb"), _dir, name}), QStringLiteral("url"));
    }
    bool stop() {
        run({QStringLiteral("stop"), _dir});
        return _exit_code == 0;
    }
    bool start() {
        run({QStringLiteral("start"), _dir});
        return _exit_code == 0;
    }
    QString error() const { return _error; }

private:
    QString run(const QStringList& arguments) {
        QProcess p;
        p.start(QStringLiteral("bash"), QStringList{QStringLiteral(KORVEL_PG_CLUSTER)} + arguments);
        // pg_ctl waits for the server itself (60 s at most).
        p.waitForFinished(120000);
        _exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        _error = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }
    static QString value(const QString& out, const QString& key) {
        for (const QString& line : out.split(QLatin1Char('\n')))
            if (line.startsWith(key + QLatin1Char('=')))
                return line.mid(key.size() + 1);
        return QString();
    }

    QString _dir;
    QString _url;
    int _port = 0;
    int _exit_code = 0;
    QString _error;
};

} // namespace testutil
