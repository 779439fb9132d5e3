/*
 * Derives a store's columns from a session's JSON record, reading members that are missing or not
 * strings as empty.
 */
#include "analyzer/history_store.h"

#include "core/utc_time.h"

namespace korvel::analyzer {

SessionColumns session_columns(const nlohmann::ordered_json& record) {
    const auto text_member = [&record](const char* name) {
        const auto it = record.find(name);
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    SessionColumns columns{text_member("created_at"), text_member("summary"), record.dump()};
    // A created_at of null or "" also ends up here; the fallback time goes into the column only,
    // not into the record's text.
    if (columns.created_at.empty())
        columns.created_at = utc_now_iso();
    return columns;
}

} // namespace korvel::analyzer
