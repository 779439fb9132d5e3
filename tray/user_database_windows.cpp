#include "tray/user_database.h"

namespace korvel {

// The login name comes from the environment alone, as USERNAME is always set.
std::function<std::optional<QString>()> user_database() {
    return {};
}

} // namespace korvel
