#pragma once

class QProcess;

namespace korvel {

// Makes the process, when started, the leader of a process group of its own, so a terminal's
// Ctrl+C reaches only this program. Nothing to do where there are no process groups (Windows).
void start_in_own_process_group(QProcess& process);

} // namespace korvel
