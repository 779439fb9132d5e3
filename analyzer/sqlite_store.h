#pragma once

#include "analyzer/history_store.h"

#include <mutex>
#include <string>

struct sqlite3;

namespace korvel::analyzer {

// History in one SQLite file: WAL, synchronous writes, schema version in PRAGMA user_version.
// One connection behind a mutex: the service writes a session at most every few seconds.
class SqliteStore : public HistoryStore {
public:
    static constexpr int SCHEMA_VERSION = 1;
    static constexpr int DEFAULT_LIMIT = 50;

    // Opens or creates the database; throws StoreError with the reason (a newer schema
    // than this program knows included).
    explicit SqliteStore(const std::string& path, int limit = DEFAULT_LIMIT);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    std::string issue_token() override;
    std::optional<std::int64_t> account_for_token(const std::string& token) override;
    void add_session(std::int64_t account, const std::string& device_id,
                     const nlohmann::ordered_json& record) override;
    std::vector<Session> sessions(std::int64_t account) override;
    int limit() const override { return _limit; }
    bool healthy() override;

private:
    void _exec(const char* sql);
    void _migrate();

    sqlite3* _db = nullptr;
    int _limit;
    std::mutex _mutex;
};

} // namespace korvel::analyzer
