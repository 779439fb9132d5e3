#pragma once

class QProcess;

namespace korvel {

// Makes the process, when started, the leader of a process group of its own, so a terminal's
// Ctrl+C reaches only this program, and gives it the file mask 077, so whatever it creates (a
// recording of the user's screen) is readable by the user alone. Nothing to do where there are
// neither (Windows).
void start_as_private_child(QProcess& process);

} // namespace korvel
