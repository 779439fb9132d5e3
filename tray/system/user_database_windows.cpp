#include "tray/system/user_database.h"

namespace korvel {

// The login name comes from the environment alone, as USERNAME is always set.
std::function<std::optional<QString>()> user_database() {
    return {};
}

// An elevated program is not another account: its desktop, browser and files are the user's.
bool running_as_root() {
    return false;
}

} // namespace korvel
