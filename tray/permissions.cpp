// placeholder until permissions land
#include "tray/permissions.h"
namespace tray {
PermissionMap check_permissions() {
    return {};
}
void show_permission_dialog(const PermissionMap&) {}
} // namespace tray
