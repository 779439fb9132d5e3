#pragma once

#include <QMap>
#include <QString>

namespace tray {

using PermissionMap = QMap<QString, bool>; // "screen_recording", "accessibility"

PermissionMap check_permissions();
void show_permission_dialog(const PermissionMap& permissions);

} // namespace tray
