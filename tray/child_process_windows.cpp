/*
 * Fulfils the shared declaration with an empty body, so callers need no platform check.
 */
#include "tray/child_process.h"

namespace korvel {

void start_in_own_process_group(QProcess&) {}

} // namespace korvel
