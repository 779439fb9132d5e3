#pragma once

#include "tray/config.h"
#include "tray/system/operating_system.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace korvel {

using PermissionMap = QMap<QString, bool>; // "screen_recording", "accessibility"

PermissionMap check_permissions();
void show_permission_dialog(const PermissionMap& permissions);

// What the permissions module takes from the system. The product fills these in once, when
// the program loads; tests replace members to play another system.
struct PermissionSystem {
    OperatingSystem os; // running_os()
    EnvLookup env;      // absent -> nullopt; present but empty -> ""
    // The address of a function in a shared library, or nullptr when the library cannot be
    // loaded or lacks the function.
    std::function<void*(const char* library, const char* symbol)> resolve;
    // Starts a program without waiting for it; throws korvel::Error when it cannot be started.
    std::function<void(const QString& program, const QStringList& arguments)> start_detached;
};
PermissionSystem& permission_system();

// Where the macOS functions live.
inline constexpr const char* CORE_GRAPHICS_LIBRARY =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
inline constexpr const char* APPLICATION_SERVICES_LIBRARY =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";

} // namespace korvel
