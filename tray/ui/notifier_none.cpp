// Windows and macOS: the tray icon's own messages are the system's notifications there.
#include "tray/ui/notifier.h"

namespace korvel {

std::unique_ptr<Notifier> make_notifier(QSystemTrayIcon* icon) {
    return make_balloon_notifier(icon);
}

} // namespace korvel
