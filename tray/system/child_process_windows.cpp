#include "tray/system/child_process.h"

namespace korvel {

void start_as_private_child(QProcess&) {}

} // namespace korvel
