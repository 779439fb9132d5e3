#include "analyzer/open_store.h"

#include "analyzer/log.h"
#include "analyzer/pg_store.h"
#include "analyzer/sqlite_store.h"

#include <filesystem>
#include <stdexcept>

namespace korvel::analyzer {

std::unique_ptr<HistoryStore> open_history_store(const std::string& database_url,
                                                 const std::string& data_dir) {
    if (!database_url.empty()) {
        auto store = std::make_unique<PgStore>(database_url);
        qCInfo(lcAnalyzer, "History database: %s%s", mask_database_url(database_url).c_str(),
               store->migrated() ? " (schema created)" : "");
        return store;
    }
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        throw std::runtime_error("Cannot create the data folder " + data_dir + ": " + ec.message());
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    const std::string path = data_dir + "/history.sqlite3";
    auto store = std::make_unique<SqliteStore>(path);
    qCInfo(lcAnalyzer, "History database: %s", path.c_str());
    return store;
}

} // namespace korvel::analyzer
