/*
 * Registers a modifier that QProcess runs in the child between fork and exec, where setpgid(0, 0)
 * acts on the child alone.
 */
#include "tray/child_process.h"

#include <QProcess>

#include <unistd.h>

namespace korvel {

void start_in_own_process_group(QProcess& process) {
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

} // namespace korvel
