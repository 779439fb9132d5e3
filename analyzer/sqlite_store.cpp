/*
 * Keeps accounts, token hashes and session records in one SQLite database, reached through a
 * single connection. The constructor opens it, sets the connection up and creates the tables if
 * needed, before any other method can run. After that, the methods that query take _mutex first;
 * the writing ones then open a Transaction and run Statements inside it. issue_token creates an
 * account along with its token, account_for_token turns that token back into the account id, and
 * add_session and sessions work by that id. SQLite errors surface as StoreError, except in
 * healthy, which answers false.
 */
#include "analyzer/sqlite_store.h"

#include "analyzer/tokens.h"
#include "core/utc_time.h"

#include <sqlite3.h>

#include <ctime>

namespace korvel::analyzer {

namespace {

// A prepared statement that finalises itself; every failure throws StoreError.
class Statement {
public:
    // If preparing fails, the destructor won't run, but SQLite leaves _stmt null then, so nothing
    // leaks.
    Statement(sqlite3* db, const char* sql) : _db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK)
            fail("prepare");
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of
        // token_hash may be gone by the time step runs.
        if (sqlite3_bind_text(_stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            fail("bind");
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        if (sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK)
            fail("bind");
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail("step");
        return false;
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(_stmt, column); }
    std::string text(int column) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
        // A NULL column gives an empty string. The byte count is asked for after the text, so it
        // matches the converted value, and embedded zero bytes survive.
        return p ? std::string(p, std::size_t(sqlite3_column_bytes(_stmt, column))) : std::string();
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw StoreError(std::string("History database (") + what + "): " + sqlite3_errmsg(_db));
    }
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when the scope is left by an exception.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so what is read inside can't be changed by
    // another writer before the commit. If it fails, the constructor throws and there is nothing
    // to roll back.
    explicit Transaction(sqlite3* db) : _db(db) { run("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!_done)
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        // _done is set only after COMMIT succeeded; a failed one throws and leaves the rollback to
        // the destructor.
        run("COMMIT");
        _done = true;
    }

private:
    void run(const char* sql) {
        if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw StoreError(std::string("History database: ") + sqlite3_errmsg(_db));
    }
    sqlite3* _db;
    bool _done = false;
};

// The version number is set within the same transaction as the tables, so an interrupted start
// leaves either the whole schema or none of it.
const char* const SCHEMA_V1 = R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    created_at TEXT NOT NULL
);
CREATE TABLE tokens (
    hash TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    created_at TEXT NOT NULL
);
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    device_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    summary TEXT NOT NULL,
    record TEXT NOT NULL
);
CREATE INDEX sessions_by_account ON sessions(account_id, id);
PRAGMA user_version = 1;
)sql";

} // namespace

SqliteStore::SqliteStore(const std::string& path, int limit) : _limit(limit) {
    const int rc = sqlite3_open_v2(
        path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually provides a handle even when opening fails; it holds the detailed message
        // and must still be closed. Closing a null handle does nothing.
        const std::string reason = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
        sqlite3_close(_db);
        _db = nullptr;
        throw StoreError("Cannot open the history database " + path + ": " + reason);
    }
    try {
        // Set first, so that the statements after it wait up to five seconds for a lock held by
        // another connection instead of failing at once.
        sqlite3_busy_timeout(_db, 5000);
        _exec("PRAGMA journal_mode = WAL");
        // FULL: a commit is on disk before the answer goes out, power loss included.
        _exec("PRAGMA synchronous = FULL");
        // SQLite ignores this setting inside a transaction, so it has to come before _migrate
        // opens one.
        _exec("PRAGMA foreign_keys = ON");
        _migrate();
    } catch (...) {
        // A throwing constructor gets no destructor call, so the connection is closed here.
        sqlite3_close(_db);
        _db = nullptr;
        throw;
    }
}

SqliteStore::~SqliteStore() {
    sqlite3_close(_db);
}

void SqliteStore::_exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message ? message : sqlite3_errmsg(_db);
        // The message was allocated by SQLite, so it is copied into reason first and freed before
        // the throw.
        sqlite3_free(message);
        throw StoreError("History database: " + reason);
    }
}

void SqliteStore::_migrate() {
    Transaction transaction(_db);
    Statement version(_db, "PRAGMA user_version");
    version.step();
    const auto current = version.integer(0);
    if (current > SCHEMA_VERSION)
        throw StoreError("The history database has schema version " + std::to_string(current) +
                         ", newer than this analyzer's " + std::to_string(SCHEMA_VERSION) +
                         "; use a newer analyzer");
    // A new database file reports version 0 and gets the tables; at version 1 nothing runs and the
    // transaction commits empty.
    if (current == 0)
        _exec(SCHEMA_V1);
    // Later versions add their steps here, each from the one before.
    transaction.commit();
}

std::string SqliteStore::issue_token() {
    const std::string token = new_token();
    const std::string now = utc_now_iso();
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement account(_db, "INSERT INTO accounts (created_at) VALUES (?)");
    account.bind(1, now).step();
    // Must be read before the token insert, which would replace it. The mutex keeps other threads
    // from inserting on this connection in between.
    const std::int64_t id = sqlite3_last_insert_rowid(_db);
    Statement insert(_db, "INSERT INTO tokens (hash, account_id, created_at) VALUES (?, ?, ?)");
    // Only the hash is stored, so the returned string is the sole copy of the token.
    insert.bind(1, token_hash(token)).bind(2, id).bind(3, now).step();
    transaction.commit();
    return token;
}

std::optional<std::int64_t> SqliteStore::account_for_token(const std::string& token) {
    if (token.empty())
        return std::nullopt;
    std::lock_guard lock(_mutex);
    Statement query(_db, "SELECT account_id FROM tokens WHERE hash = ?");
    query.bind(1, token_hash(token));
    if (!query.step())
        return std::nullopt;
    return query.integer(0);
}

void SqliteStore::add_session(std::int64_t account, const std::string& device_id,
                              const nlohmann::ordered_json& record) {
    // Done before locking, so other threads don't wait for it and a failure leaves the database
    // untouched.
    const SessionColumns columns = session_columns(record);
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement insert(_db, "INSERT INTO sessions (account_id, device_id, created_at, summary, "
                          "record) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, account)
        .bind(2, device_id)
        .bind(3, columns.created_at)
        .bind(4, columns.summary)
        .bind(5, columns.record)
        .step();
    // Ids grow with each insert, so the highest are the newest. With a limit of 3 and ids 1 to 3
    // present, adding 4 keeps 4, 3 and 2 and deletes 1. Sharing the insert's transaction means
    // both take effect or neither does.
    Statement prune(_db, "DELETE FROM sessions WHERE account_id = ?1 AND id NOT IN "
                         "(SELECT id FROM sessions WHERE account_id = ?1 "
                         "ORDER BY id DESC LIMIT ?2)");
    prune.bind(1, account).bind(2, std::int64_t(_limit)).step();
    transaction.commit();
}

std::vector<HistoryStore::Session> SqliteStore::sessions(std::int64_t account) {
    std::vector<Session> result;
    std::lock_guard lock(_mutex);
    Statement query(_db, "SELECT summary, created_at, record FROM sessions WHERE account_id = ? "
                         "ORDER BY id DESC LIMIT ?");
    // The limit applies on reading too, because pruning happens only when a session is added:
    // after a restart with a smaller limit, surplus rows may still be there.
    query.bind(1, account).bind(2, std::int64_t(_limit));
    while (query.step()) {
        Session s;
        s.summary = query.text(0);
        s.created_at = query.text(1);
        // ordered_json keeps the members in the order they were stored.
        s.record = nlohmann::ordered_json::parse(query.text(2), nullptr, false);
        // Parsing was told not to throw, so an unreadable record becomes an empty object and the
        // other sessions are still returned.
        if (s.record.is_discarded())
            s.record = nlohmann::ordered_json::object();
        result.push_back(std::move(s));
    }
    return result;
}

bool SqliteStore::healthy() {
    // Shares the mutex with the other methods, so the answer waits for a call already in progress.
    std::lock_guard lock(_mutex);
    return sqlite3_exec(_db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace korvel::analyzer
