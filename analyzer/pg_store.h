#pragma once

#include "analyzer/history_store.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace korvel::analyzer {

// The URL with its password (in the user part or a password= parameter) replaced by "…", for
// log lines and error messages.
std::string mask_database_url(const std::string& url);

// History in a PostgreSQL database that several analyzers share. The schema's version is a row
// in korvel_schema; whichever instance comes first migrates, inside a transaction holding the
// advisory lock MIGRATION_LOCK, so two starting together never both do. Each write is one
// transaction; a new session locks its account's row first, so writers for one account on any
// instance take turns and the cap holds.
//
// Connections: a small pool, one connection per calling thread at a time (the service's workers
// at most), opened on demand and reused. A connection that breaks is dropped, so the next call
// opens a new one: the store recovers by itself when the database comes back. A call that meets
// a database it cannot reach throws StoreUnavailable.
class PgStore : public HistoryStore {
public:
    static constexpr int SCHEMA_VERSION = 1;
    static constexpr int DEFAULT_LIMIT = 50;
    // pg_advisory_xact_lock's key for the migration ("korvel" in ASCII).
    static constexpr std::int64_t MIGRATION_LOCK = 0x6b6f7276656c;

    // Connects and migrates; throws StoreError with a one-line reason (a bad URL, a database
    // that cannot be reached, a schema newer than this program).
    explicit PgStore(const std::string& url, int limit = DEFAULT_LIMIT);
    ~PgStore() override;
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    std::string issue_token() override;
    std::optional<std::int64_t> account_for_token(const std::string& token) override;
    void add_session(std::int64_t account, const std::string& device_id,
                     const nlohmann::ordered_json& record) override;
    std::vector<Session> sessions(std::int64_t account) override;
    int limit() const override { return _limit; }
    bool healthy() override;

    // Whether this instance applied the migration at its start (false: it was already done).
    bool migrated() const { return _migrated; }

private:
    class Connection;
    // Runs work on a pooled connection; one retry on a fresh connection when a reused one turns
    // out to be broken before anything was committed.
    template <typename Work> auto _with_connection(Work&& work);
    std::unique_ptr<Connection> _take();
    void _give_back(std::unique_ptr<Connection> connection);
    void _migrate(Connection& connection);

    std::string _url;
    std::string _masked_url;
    int _limit;
    bool _migrated = false;
    std::mutex _mutex; // guards _idle
    std::vector<std::unique_ptr<Connection>> _idle;
};

} // namespace korvel::analyzer
