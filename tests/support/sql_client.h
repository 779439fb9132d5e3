#pragma once

// A test's own libpq connection, for looking at a PostgreSQL database behind the program's back.
#include <QString>

#include <libpq-fe.h>

namespace testutil {

class SqlClient {
public:
    explicit SqlClient(const QString& url) : _conn(PQconnectdb(url.toUtf8().constData())) {}
    ~SqlClient() { PQfinish(_conn); }
    SqlClient(const SqlClient&) = delete;
    SqlClient& operator=(const SqlClient&) = delete;
    bool ok() const { return PQstatus(_conn) == CONNECTION_OK; }
    // The first value of the first row; empty when there is none or the statement failed.
    QString value(const char* sql) {
        PGresult* r = PQexec(_conn, sql);
        QString out;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            out = QString::fromUtf8(PQgetvalue(r, 0, 0));
        else if (PQresultStatus(r) != PGRES_COMMAND_OK)
            qWarning("%s: %s", sql, PQerrorMessage(_conn));
        PQclear(r);
        return out;
    }

private:
    PGconn* _conn;
};

} // namespace testutil
