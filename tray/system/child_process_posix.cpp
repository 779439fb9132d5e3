#include "tray/system/child_process.h"

#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

void start_as_private_child(QProcess& process) {
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::umask(077);
    });
}

} // namespace korvel
