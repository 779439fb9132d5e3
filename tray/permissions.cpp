/*
 * Works out whether the system lets the program capture the screen and observe the global hotkey,
 * and tells the user what to change when it does not. A check yields a map of two flags, and the
 * dialog function takes such a map and picks the warning for the same operating system. Both reach
 * the system through the one shared PermissionSystem, so replacing its members redirects checks
 * and dialogs alike.
 */
#include "tray/permissions.h"

#include "core/errors.h"

#include "tray/system/shared_library.h"
#include <QMessageBox>
#include <QProcess>

namespace korvel {

namespace {

const QString SCREEN_RECORDING = QStringLiteral("screen_recording");
const QString ACCESSIBILITY = QStringLiteral("accessibility");

const char* const SCREEN_CAPTURE_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
const char* const ACCESSIBILITY_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The default for PermissionSystem::start_detached. Only a failed launch throws; what the started
// program does afterwards, its exit code included, is not seen here.
void start_detached(const QString& program, const QStringList& arguments) {
    if (!QProcess::startDetached(program, arguments))
        throw Error(QStringLiteral("Could not start \"%1\" to open System Settings.").arg(program));
}

// Missing keys count as granted.
bool granted(const PermissionMap& permissions, const QString& key) {
    return permissions.value(key, true);
}

PermissionMap _check_macos_permissions() {
    PermissionSystem& sys = permission_system();
    // Both start as granted, so a function that cannot be resolved leaves its entry true and the
    // user is not asked for a permission that could not be checked.
    PermissionMap result{{SCREEN_RECORDING, true}, {ACCESSIBILITY, true}};
    // Only reads the current grant; it asks the user nothing.
    if (void* f = sys.resolve(CORE_GRAPHICS_LIBRARY, "CGPreflightScreenCaptureAccess"))
        result[SCREEN_RECORDING] = reinterpret_cast<bool (*)()>(f)();
    // This function returns a one-byte Boolean, not a C++ bool, hence the unsigned char signature
    // and the comparison with 0.
    if (void* f = sys.resolve(APPLICATION_SERVICES_LIBRARY, "AXIsProcessTrusted"))
        result[ACCESSIBILITY] = reinterpret_cast<unsigned char (*)()>(f)() != 0;
    return result;
}

PermissionMap _check_windows_permissions() {
    return {{SCREEN_RECORDING, true}, {ACCESSIBILITY, true}};
}

PermissionMap _check_linux_permissions() {
    const EnvLookup& env = permission_system().env;
    // Wayland without XWayland: the hotkey has no X display to observe. Presence is what
    // counts, so an empty DISPLAY still means X11 is there.
    const bool wayland_only = env("WAYLAND_DISPLAY").has_value() && !env("DISPLAY").has_value();
    return {{SCREEN_RECORDING, true}, {ACCESSIBILITY, !wayland_only}};
}

void show_warning(const QString& title, const QString& text, const QString& informative) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok);
    // Blocks until the user closes the box, so callers can rely on the text having been seen
    // before their next step.
    box.exec();
}

void _show_macos_permission_dialog(const PermissionMap& permissions) {
    QStringList missing;
    if (!granted(permissions, SCREEN_RECORDING))
        missing << QStringLiteral("Screen Recording");
    if (!granted(permissions, ACCESSIBILITY))
        missing << QStringLiteral("Accessibility");
    // An empty map ends here too, since absent keys are not listed as missing.
    if (missing.isEmpty())
        return;

    QStringList lines{QStringLiteral("Korvel needs the following permissions:"), QString()};
    for (const QString& name : missing)
        lines << QStringLiteral("- ") + name;
    show_warning(QStringLiteral("Korvel — Permissions Required"), lines.join(QLatin1Char('\n')),
                 QStringLiteral("Click OK to open System Settings. Grant the permissions, then "
                                "restart Korvel."));

    PermissionSystem& sys = permission_system();
    // Runs after the warning is closed, so the system's own request and the settings panes do not
    // appear before the explanation. A launch that throws here skips the accessibility pane below.
    if (!granted(permissions, SCREEN_RECORDING)) {
        if (void* f = sys.resolve(CORE_GRAPHICS_LIBRARY, "CGRequestScreenCaptureAccess"))
            reinterpret_cast<bool (*)()>(f)();
        sys.start_detached(QStringLiteral("open"), {QLatin1String(SCREEN_CAPTURE_PANE)});
    }
    if (!granted(permissions, ACCESSIBILITY))
        sys.start_detached(QStringLiteral("open"), {QLatin1String(ACCESSIBILITY_PANE)});
}

void _show_linux_permission_dialog(const PermissionMap& permissions) {
    if (granted(permissions, ACCESSIBILITY))
        return;
    show_warning(
        QStringLiteral("Korvel — Wayland Detected"),
        QStringLiteral("Korvel requires XWayland for global hotkeys."),
        QStringList{
            QStringLiteral("Your system is running Wayland without X11 support."),
            QString(),
            QStringLiteral("To fix this, either:"),
            QStringLiteral("1. Run Korvel with: QT_QPA_PLATFORM=xcb dalvo"),
            QStringLiteral("2. Install XWayland and ensure $DISPLAY is set"),
            QString(),
            QStringLiteral("Without this, the global hotkey (Ctrl+Shift+Space) will not work."),
        }
            .join(QLatin1Char('\n')));
}

} // namespace

PermissionSystem& permission_system() {
    // Built on the first call and returned by reference, so a replaced member stays in effect for
    // later calls.
    static PermissionSystem sys{running_os(), process_env, library_symbol, start_detached};
    return sys;
}

PermissionMap check_permissions() {
    const OperatingSystem os = permission_system().os;
    if (os == OperatingSystem::MACOS)
        return _check_macos_permissions();
    if (os == OperatingSystem::WINDOWS)
        return _check_windows_permissions();
    // Every system other than macOS and Windows gets the display check.
    return _check_linux_permissions();
}

void show_permission_dialog(const PermissionMap& permissions) {
    const OperatingSystem os = permission_system().os;
    if (os == OperatingSystem::MACOS)
        _show_macos_permission_dialog(permissions);
    else if (os == OperatingSystem::LINUX)
        _show_linux_permission_dialog(permissions);
}

} // namespace korvel
