#include "tray/tray_icon.h"

namespace tray {
DalvoTrayIcon::DalvoTrayIcon(QObject* parent) : QSystemTrayIcon(parent) {}
void DalvoTrayIcon::set_state(const QString&, const QString&) {}
void DalvoTrayIcon::_advance_spinner() {}
} // namespace tray
