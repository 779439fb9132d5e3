#include "analyzer/pg_store.h"

#include "analyzer/tokens.h"
#include "core/utc_time.h"

#include <libpq-fe.h>

#include <algorithm>
#include <initializer_list>

namespace korvel::analyzer {

namespace {

// libpq's messages run over several lines (a hint after a tab); a log line and a start-up error
// take one.
std::string one_line(const char* text) {
    std::string out;
    bool space = false;
    bool line_break = false;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\t' || *p == ' ') {
            space = true;
            line_break = line_break || *p == '\n' || *p == '\r';
            continue;
        }
        if (space && !out.empty())
            out += line_break ? "; " : " ";
        space = line_break = false;
        out += *p;
    }
    return out.empty() ? std::string("no reason given") : out;
}

// The connection broke, or the server is shutting down or starting: the call may work on a new
// connection. committing: the failure came with the COMMIT, so the write may have happened.
class Lost : public StoreUnavailable {
public:
    Lost(const std::string& what, bool committing)
        : StoreUnavailable(what), committing(committing) {}
    bool committing;
};

bool connection_lost(const char* sqlstate) {
    const std::string state = sqlstate ? sqlstate : "";
    // 08: connection exceptions; 57P01-57P03: the server shutting down or not yet up.
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

const char* const SCHEMA_V1 = R"sql(
CREATE TABLE accounts (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    created_at text NOT NULL
);
CREATE TABLE tokens (
    hash text PRIMARY KEY,
    account_id bigint NOT NULL REFERENCES accounts(id),
    created_at text NOT NULL
);
CREATE TABLE sessions (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    account_id bigint NOT NULL REFERENCES accounts(id),
    device_id text NOT NULL,
    created_at text NOT NULL,
    summary text NOT NULL,
    record text NOT NULL
);
CREATE INDEX sessions_by_account ON sessions(account_id, id);
)sql";

} // namespace

std::string mask_database_url(const std::string& url) {
    static const std::string hidden = "…";
    std::string out = url;
    // scheme://user:password@host...: the password is between the first ':' and the last '@'
    // before the path.
    if (const auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
        const auto start = scheme_end + 3;
        const auto authority_end = std::min(out.find_first_of("/?#", start), out.size());
        const auto at = out.rfind('@', authority_end - 1);
        const auto colon = out.find(':', start);
        if (at != std::string::npos && at >= start && colon < at)
            out.replace(colon + 1, at - colon - 1, hidden);
    }
    // ...?password=...&...
    if (const auto query = out.find('?'); query != std::string::npos) {
        for (auto pos = query + 1; pos < out.size();) {
            auto end = std::min(out.find_first_of("&#", pos), out.size());
            if (out.compare(pos, 9, "password=") == 0) {
                out.replace(pos + 9, end - pos - 9, hidden);
                end = pos + 9 + hidden.size();
            }
            if (end >= out.size() || out[end] == '#')
                break;
            pos = end + 1;
        }
    }
    return out;
}

// One libpq connection, used by one thread at a time.
class PgStore::Connection {
public:
    using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

    Connection(const std::string& url, const std::string& masked) {
        // The URL's own values override these defaults. A database host that stops answering
        // (not merely restarting) fails a call within about 10 s instead of TCP's quarter hour.
        const char* keywords[] = {"connect_timeout",     "tcp_user_timeout", "keepalives_idle",
                                  "keepalives_interval", "keepalives_count", "application_name",
                                  "client_encoding",     "dbname",           nullptr};
        const char* values[] = {"5",    "10000",     "30",   "10", "3", "korvel-analyzer",
                                "UTF8", url.c_str(), nullptr};
        _conn = PQconnectdbParams(keywords, values, 1);
        if (!_conn)
            throw StoreUnavailable("Cannot reach the history database " + masked +
                                   ": out of memory");
        if (PQstatus(_conn) != CONNECTION_OK) {
            const std::string reason = one_line(PQerrorMessage(_conn));
            PQfinish(_conn);
            throw StoreUnavailable("Cannot reach the history database " + masked + ": " + reason);
        }
        // Notices (an index that exists, say) are not the log's business.
        PQsetNoticeProcessor(
            _conn, [](void*, const char*) {}, nullptr);
    }
    ~Connection() { PQfinish(_conn); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool reused = false;

    // Runs one statement with text parameters; throws Lost or StoreError.
    Result exec(const char* sql, std::initializer_list<std::string> params = {}) {
        std::vector<const char*> values;
        for (const auto& p : params)
            values.push_back(p.c_str());
        Result result(PQexecParams(_conn, sql, int(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0),
                      &PQclear);
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return result;
        const char* sqlstate =
            result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
        const std::string reason = one_line(PQerrorMessage(_conn));
        if (PQstatus(_conn) == CONNECTION_BAD || connection_lost(sqlstate))
            throw Lost("The history database cannot be reached: " + reason, _committing);
        throw StoreError("History database: " + reason);
    }
    // Several statements without parameters (the schema).
    void exec_script(const char* sql) {
        Result result(PQexec(_conn, sql), &PQclear);
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            const std::string reason = one_line(PQerrorMessage(_conn));
            if (PQstatus(_conn) == CONNECTION_BAD)
                throw Lost("The history database cannot be reached: " + reason, false);
            throw StoreError("History database: " + reason);
        }
    }
    void begin() {
        _committing = false;
        exec("BEGIN");
    }
    void commit() {
        _committing = true;
        exec("COMMIT");
        _committing = false;
    }
    // Fit for the next caller: connected and outside any transaction (a failed one is rolled
    // back here).
    bool reusable() {
        _committing = false;
        if (PQstatus(_conn) != CONNECTION_OK)
            return false;
        if (PQtransactionStatus(_conn) == PQTRANS_IDLE)
            return true;
        PQclear(PQexec(_conn, "ROLLBACK"));
        return PQstatus(_conn) == CONNECTION_OK && PQtransactionStatus(_conn) == PQTRANS_IDLE;
    }

private:
    PGconn* _conn = nullptr;
    bool _committing = false;
};

PgStore::PgStore(const std::string& url, int limit)
    : _url(url), _masked_url(mask_database_url(url)), _limit(limit) {
    const bool url_form = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    // libpq's reason is left out: it may quote the part it could not read, the password too.
    char* error = nullptr;
    PQconninfoOption* options = url_form ? PQconninfoParse(url.c_str(), &error) : nullptr;
    PQfreemem(error);
    if (!options)
        throw StoreError("The database URL " + _masked_url +
                         " is not a PostgreSQL URL of the form postgresql://user@host/database");
    PQconninfoFree(options);
    auto connection = std::make_unique<Connection>(_url, _masked_url);
    _migrate(*connection);
    _give_back(std::move(connection));
}

PgStore::~PgStore() = default;

std::unique_ptr<PgStore::Connection> PgStore::_take() {
    {
        std::lock_guard lock(_mutex);
        if (!_idle.empty()) {
            auto connection = std::move(_idle.back());
            _idle.pop_back();
            connection->reused = true;
            return connection;
        }
    }
    return std::make_unique<Connection>(_url, _masked_url);
}

void PgStore::_give_back(std::unique_ptr<Connection> connection) {
    if (!connection || !connection->reusable())
        return;
    std::lock_guard lock(_mutex);
    _idle.push_back(std::move(connection));
}

template <typename Work> auto PgStore::_with_connection(Work&& work) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> connection = _take();
        const bool reused = connection->reused;
        try {
            auto result = work(*connection);
            _give_back(std::move(connection));
            return result;
        } catch (const Lost& e) {
            // After a restart of the database every idle connection is as dead as this one.
            {
                std::lock_guard lock(_mutex);
                _idle.clear();
            }
            if (reused && !e.committing && attempt == 0)
                continue;
            throw StoreUnavailable(e.what());
        } catch (...) {
            _give_back(std::move(connection));
            throw;
        }
    }
}

void PgStore::_migrate(Connection& connection) {
    connection.begin();
    connection.exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(MIGRATION_LOCK)});
    std::int64_t current = 0;
    const auto table = connection.exec("SELECT to_regclass('korvel_schema') IS NOT NULL");
    if (std::string(PQgetvalue(table.get(), 0, 0)) == "t") {
        const auto version = connection.exec("SELECT max(version) FROM korvel_schema");
        if (!PQgetisnull(version.get(), 0, 0))
            current = std::stoll(PQgetvalue(version.get(), 0, 0));
    } else {
        connection.exec_script("CREATE TABLE korvel_schema (version integer NOT NULL)");
    }
    if (current > SCHEMA_VERSION)
        throw StoreError("The history database " + _masked_url + " has schema version " +
                         std::to_string(current) + ", newer than this analyzer's " +
                         std::to_string(SCHEMA_VERSION) + "; use a newer analyzer");
    if (current == 0) {
        connection.exec_script(SCHEMA_V1);
        connection.exec("INSERT INTO korvel_schema (version) VALUES (1)");
        _migrated = true;
    }
    // Later versions add their steps here, each from the one before, then update the row.
    connection.commit();
}

std::string PgStore::issue_token() {
    const std::string token = new_token();
    const std::string hash = token_hash(token);
    const std::string now = utc_now_iso();
    // One statement, so one transaction; repeating it after a lost connection at worst leaves
    // an account nobody holds a token for.
    _with_connection([&](Connection& c) {
        c.exec("WITH account AS (INSERT INTO accounts (created_at) VALUES ($1) RETURNING id) "
               "INSERT INTO tokens (hash, account_id, created_at) SELECT $2, id, $1 FROM account",
               {now, hash});
        return true;
    });
    return token;
}

std::optional<std::int64_t> PgStore::account_for_token(const std::string& token) {
    if (token.empty())
        return std::nullopt;
    const std::string hash = token_hash(token);
    return _with_connection([&](Connection& c) -> std::optional<std::int64_t> {
        const auto result = c.exec("SELECT account_id FROM tokens WHERE hash = $1", {hash});
        if (PQntuples(result.get()) == 0)
            return std::nullopt;
        return std::stoll(PQgetvalue(result.get(), 0, 0));
    });
}

void PgStore::add_session(std::int64_t account, const std::string& device_id,
                          const nlohmann::ordered_json& record) {
    const SessionColumns columns = session_columns(record);
    const std::string id = std::to_string(account);
    _with_connection([&](Connection& c) {
        c.begin();
        // Writers for one account wait here for each other, on whichever instance they run, so
        // the pruning below sees every session committed before it.
        c.exec("SELECT id FROM accounts WHERE id = $1 FOR UPDATE", {id});
        c.exec("INSERT INTO sessions (account_id, device_id, created_at, summary, record) "
               "VALUES ($1, $2, $3, $4, $5)",
               {id, device_id, columns.created_at, columns.summary, columns.record});
        c.exec("DELETE FROM sessions WHERE account_id = $1 AND id NOT IN "
               "(SELECT id FROM sessions WHERE account_id = $1 ORDER BY id DESC LIMIT $2)",
               {id, std::to_string(_limit)});
        c.commit();
        return true;
    });
}

std::vector<HistoryStore::Session> PgStore::sessions(std::int64_t account) {
    const std::string id = std::to_string(account);
    return _with_connection([&](Connection& c) {
        const auto result =
            c.exec("SELECT summary, created_at, record FROM sessions WHERE account_id = $1 "
                   "ORDER BY id DESC LIMIT $2",
                   {id, std::to_string(_limit)});
        std::vector<Session> out;
        const int rows = PQntuples(result.get());
        for (int row = 0; row < rows; ++row) {
            Session s;
            s.summary = PQgetvalue(result.get(), row, 0);
            s.created_at = PQgetvalue(result.get(), row, 1);
            const char* text = PQgetvalue(result.get(), row, 2);
            // ordered_json keeps the members in the order they were stored.
            s.record = nlohmann::ordered_json::parse(text, text + PQgetlength(result.get(), row, 2),
                                                     nullptr, false);
            if (s.record.is_discarded())
                s.record = nlohmann::ordered_json::object();
            out.push_back(std::move(s));
        }
        return out;
    });
}

bool PgStore::healthy() {
    try {
        return _with_connection([](Connection& c) {
            c.exec("SELECT 1");
            return true;
        });
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace korvel::analyzer
