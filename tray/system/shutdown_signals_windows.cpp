#include "tray/system/shutdown_signals.h"

namespace korvel {

// Windows has no termination signals to watch: a console window's close and the session's end
// reach the program as Qt's own events.
ShutdownSignals::ShutdownSignals() = default;
ShutdownSignals::~ShutdownSignals() = default;
void ShutdownSignals::_drain() {}

} // namespace korvel
