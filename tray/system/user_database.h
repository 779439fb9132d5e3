#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace korvel {

// The lookup of this process's user in the system's user database, or an empty function
// where the system has none (Windows). The lookup yields nothing when there is no entry.
std::function<std::optional<QString>()> user_database();

// True when this process runs as the system's administrator account (root). Windows: false.
bool running_as_root();

} // namespace korvel
