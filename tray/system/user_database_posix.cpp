#include "tray/system/user_database.h"

#include <QByteArray>

#include <pwd.h>
#include <unistd.h>

namespace korvel {

std::function<std::optional<QString>()> user_database() {
    return []() -> std::optional<QString> {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        QByteArray buffer(size > 0 ? size : 16384, Qt::Uninitialized);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
            !found->pw_name)
            return std::nullopt;
        return QString::fromLocal8Bit(found->pw_name);
    };
}

bool running_as_root() {
    return ::geteuid() == 0;
}

} // namespace korvel
