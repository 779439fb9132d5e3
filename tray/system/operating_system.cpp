// The one place that asks which system this is; everything else takes the answer.
#include "tray/system/operating_system.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace korvel {

namespace {

struct RunningSystem {
    OperatingSystem os;
    QString name;
};

const RunningSystem& running_system() {
    static const RunningSystem system = [] {
#ifdef _WIN32
        return RunningSystem{OperatingSystem::WINDOWS, QStringLiteral("Windows")};
#else
        struct utsname names {};
        const QString name =
            ::uname(&names) == 0 ? QString::fromLocal8Bit(names.sysname) : QString();
        if (name == QLatin1String("Darwin"))
            return RunningSystem{OperatingSystem::MACOS, name};
        // Unreadable counts as Linux, the system the program is mostly run on.
        if (name == QLatin1String("Linux") || name.isEmpty())
            return RunningSystem{OperatingSystem::LINUX, name};
        return RunningSystem{OperatingSystem::OTHER, name};
#endif
    }();
    return system;
}

} // namespace

OperatingSystem running_os() {
    return running_system().os;
}

QString running_os_name() {
    return running_system().name;
}

} // namespace korvel
