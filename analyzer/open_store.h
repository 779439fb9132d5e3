#pragma once

#include "analyzer/history_store.h"

#include <memory>
#include <string>

namespace korvel::analyzer {

// The history the analyzer keeps: in the PostgreSQL database at database_url when one is given,
// else in SQLite under data_dir (created 0700 when missing). Logs which, without a password;
// throws StoreError (or std::runtime_error for the folder) with a one-line reason.
std::unique_ptr<HistoryStore> open_history_store(const std::string& database_url,
                                                 const std::string& data_dir);

} // namespace korvel::analyzer
