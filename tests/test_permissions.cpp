// Start-up permission checks and their dialogs, with the system played through the module's
// seams: the system's name, and on macOS the library loader and the command starter.
#include "testutil.h"

#include "core/errors.h"
#include "tray/permissions.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <cstring>
#include <map>

using namespace korvel;

namespace {

// These keys are compared as part of the whole map, so a renamed, missing or extra key in the
// result fails a test.
const QString kScreen = QStringLiteral("screen_recording");
const QString kAccess = QStringLiteral("accessibility");
const QString kScreenPane =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
const QString kAccessPane =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");

// What the stand-in macOS functions answer, and what happened, in order.
bool g_screen_granted = true;
// An unsigned char and not a bool, matching the Boolean that AXIsProcessTrusted returns on macOS.
unsigned char g_trusted = 1;
QStringList g_events;

bool fake_preflight() {
    return g_screen_granted;
}
bool fake_request() {
    g_events << QStringLiteral("request");
    // Answers "not granted", and the dialog tests still expect the settings pane to open after the
    // request.
    return false;
}
unsigned char fake_trusted() {
    return g_trusted;
}

// A loader that offers the stand-ins, each only from the library it lives in on macOS, less
// the functions named in `lacking`.
PermissionSystem macos(QStringList lacking = {}) {
    // Works on a copy of the current system and returns it; nothing changes until the caller
    // assigns the result to permission_system().
    PermissionSystem sys = permission_system();
    sys.os = OperatingSystem::MACOS;
    // lacking is captured by value because the lambda lives on in the returned object after this
    // function has ended.
    sys.resolve = [lacking](const char* library, const char* symbol) -> void* {
        if (lacking.contains(QLatin1String(symbol)))
            return nullptr;
        const std::map<QString, std::pair<const char*, void*>> offered{
            {QStringLiteral("CGPreflightScreenCaptureAccess"),
             {CORE_GRAPHICS_LIBRARY, reinterpret_cast<void*>(&fake_preflight)}},
            {QStringLiteral("CGRequestScreenCaptureAccess"),
             {CORE_GRAPHICS_LIBRARY, reinterpret_cast<void*>(&fake_request)}},
            {QStringLiteral("AXIsProcessTrusted"),
             {APPLICATION_SERVICES_LIBRARY, reinterpret_cast<void*>(&fake_trusted)}},
        };
        const auto it = offered.find(QLatin1String(symbol));
        // Compares the text of the library names, not the pointers. A function asked of the wrong
        // library gives nullptr, just as an unknown one does, so the tests also cover which
        // library is asked.
        if (it == offered.end() || std::strcmp(it->second.first, library) != 0)
            return nullptr;
        return it->second.second;
    };
    // Launches nothing: the command line is written to the event log as one string, such as "open
    // " followed by the pane's address.
    sys.start_detached = [](const QString& program, const QStringList& arguments) {
        g_events << program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    };
    return sys;
}

// Sets an environment variable for one case: an invalid QVariant removes it.
void set_env(const char* name, const QVariant& value) {
    // A valid QVariant with an empty string still sets the variable, to an empty value, so a test
    // can tell "set but empty" from "absent".
    if (value.isValid())
        qputenv(name, value.toString().toUtf8());
    else
        qunsetenv(name);
}

// Other values become the flag: map_of(0, -1) holds screen_recording = false and no accessibility
// key.
PermissionMap map_of(int screen, int access) { // -1: key absent
    PermissionMap m;
    if (screen >= 0)
        m[kScreen] = screen != 0;
    if (access >= 0)
        m[kAccess] = access != 0;
    return m;
}

// count covers all boxes seen, while the other fields describe the latest one.
struct SeenDialog {
    int count = 0;
    QString title, text, informative;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool has_parent = false;
};

// Runs show_permission_dialog and answers each message box it opens: reads it, then presses OK.
SeenDialog show_and_close(const PermissionMap& permissions) {
    SeenDialog seen;
    // show_permission_dialog() does not return while its box is open, so the answer has to come
    // from a timer that fires inside the box's own event loop.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer may fire before the box is on screen; it then does nothing and tries again 10
        // ms later.
        if (!box || !box->isVisible())
            return;
        ++seen.count;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.informative = box->informativeText();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.has_parent = box->parentWidget() != nullptr;
        // Logged before the click, because the click lets show_permission_dialog() continue and
        // log its own events after this one.
        g_events << QStringLiteral("dialog");
        box->button(QMessageBox::Ok)->click();
    });
    closer.start();
    // When no box opens there is no inner event loop to fire the timer, so the call just returns
    // and count stays 0.
    show_permission_dialog(permissions);
    return seen;
}

} // namespace

// permission_system() and the environment are shared by the whole process. init() and cleanup()
// run around every test slot and every data row, so whatever a row changes is undone before the
// next.
class PermissionsTest : public QObject {
    Q_OBJECT

    PermissionSystem _saved;
    // qgetenv() gives an empty array both for an unset variable and for an empty one; the two
    // flags below keep that difference for the restore.
    QByteArray _wayland, _display;
    bool _had_wayland = false, _had_display = false;

private slots:
    void init() {
        _saved = permission_system();
        _had_wayland = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
        _had_display = qEnvironmentVariableIsSet("DISPLAY");
        _wayland = qgetenv("WAYLAND_DISPLAY");
        _display = qgetenv("DISPLAY");
        g_events.clear();
        g_screen_granted = true;
        g_trusted = 1;
    }
    // Qt Test calls this after a failed test too, so a failure cannot leave a played system or
    // environment behind.
    void cleanup() {
        permission_system() = _saved;
        set_env("WAYLAND_DISPLAY",
                _had_wayland ? QVariant(QString::fromUtf8(_wayland)) : QVariant());
        set_env("DISPLAY", _had_display ? QVariant(QString::fromUtf8(_display)) : QVariant());
    }

    // Other tests lean on this, such as the one that loads libc.so.6 through the real loader.
    void this_system_is_linux() { QVERIFY(permission_system().os == OperatingSystem::LINUX); }

    // The real environment of this process, with the system's name played.
    void check_by_system_and_environment_data() {
        QTest::addColumn<OperatingSystem>("os");
        QTest::addColumn<QVariant>("wayland");
        QTest::addColumn<QVariant>("display");
        QTest::addColumn<bool>("accessibility");
        const QVariant absent;
        // A valid QVariant around an empty string, unlike absent above, which is invalid and
        // removes the variable.
        const QVariant empty{QString()};
        const QVariant wl{QStringLiteral("wayland-0")};
        const QVariant x{QStringLiteral(":0")};
        // Windows reports true with the same variables that give false on Linux below: the
        // environment does not count there.
        QTest::newRow("Windows, Wayland only") << OperatingSystem::WINDOWS << wl << absent << true;
        QTest::newRow("Linux, X11") << OperatingSystem::LINUX << absent << x << true;
        QTest::newRow("Linux, Wayland with XWayland") << OperatingSystem::LINUX << wl << x << true;
        QTest::newRow("Linux, Wayland only") << OperatingSystem::LINUX << wl << absent << false;
        // Presence decides, not content: an empty WAYLAND_DISPLAY still counts as Wayland, and in
        // the next row an empty DISPLAY still counts as X11.
        QTest::newRow("Linux, empty WAYLAND_DISPLAY only")
            << OperatingSystem::LINUX << empty << absent << false;
        QTest::newRow("Linux, Wayland and empty DISPLAY")
            << OperatingSystem::LINUX << wl << empty << true;
        QTest::newRow("Linux, neither") << OperatingSystem::LINUX << absent << absent << true;
        // An unknown system is checked by the same rule as Linux, though dialogs() expects no
        // message box for it.
        QTest::newRow("other system, Wayland only")
            << OperatingSystem::OTHER << wl << absent << false;
    }
    void check_by_system_and_environment() {
        QFETCH(OperatingSystem, os);
        QFETCH(QVariant, wayland);
        QFETCH(QVariant, display);
        QFETCH(bool, accessibility);
        permission_system().os = os;
        set_env("WAYLAND_DISPLAY", wayland);
        set_env("DISPLAY", display);
        // Screen recording is reported as granted on each of these systems; the environment can
        // change only the accessibility entry.
        QCOMPARE(check_permissions(), (PermissionMap{{kScreen, true}, {kAccess, accessibility}}));
    }

    void macos_check_data() {
        QTest::addColumn<QStringList>("lacking");
        QTest::addColumn<bool>("screen_granted");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("accessibility");
        QTest::newRow("all granted") << QStringList() << true << true << true << true;
        QTest::newRow("none granted") << QStringList() << false << false << false << false;
        QTest::newRow("only Accessibility missing")
            << QStringList() << true << false << true << false;
        QTest::newRow("CoreGraphics lacks the preflight")
            << QStringList{"CGPreflightScreenCaptureAccess"} << false << false << true << false;
        // The mirror case: without the trust query accessibility is true, while the screen answer
        // is still asked for and stays false.
        QTest::newRow("no trust query")
            << QStringList{"AXIsProcessTrusted"} << false << false << false << true;
    }
    void macos_check() {
        QFETCH(QStringList, lacking);
        QFETCH(bool, screen_granted);
        QFETCH(bool, trusted);
        QFETCH(bool, screen);
        QFETCH(bool, accessibility);
        // Installed before the check, since check_permissions() finds its functions through this
        // object.
        permission_system() = macos(lacking);
        g_screen_granted = screen_granted;
        g_trusted = trusted ? 1 : 0;
        QCOMPARE(check_permissions(), (PermissionMap{{kScreen, screen}, {kAccess, accessibility}}));
        QVERIFY(g_events.isEmpty()); // checking never asks the user for anything
    }

    // The real loader, here where the macOS frameworks do not exist: nothing counts as missing.
    void macos_check_without_the_frameworks() {
        // Just the system's name is changed, so the lookups go through the real loader that init()
        // left in place.
        permission_system().os = OperatingSystem::MACOS;
        QCOMPARE(check_permissions(), (PermissionMap{{kScreen, true}, {kAccess, true}}));
        const auto& resolve = permission_system().resolve;
        // Three outcomes of the real loader: the library does not exist, library and function both
        // exist, and the library exists without the function. The middle one shows that nullptr is
        // not simply its answer to everything.
        QVERIFY(resolve(CORE_GRAPHICS_LIBRARY, "CGPreflightScreenCaptureAccess") == nullptr);
        QVERIFY(resolve("libc.so.6", "getpid") != nullptr);
        QVERIFY(resolve("libc.so.6", "CGPreflightScreenCaptureAccess") == nullptr);
    }

    void dialogs_data() {
        QTest::addColumn<OperatingSystem>("os");
        QTest::addColumn<int>("screen"); // -1: key absent
        QTest::addColumn<int>("access");
        QTest::addColumn<QStringList>("lacking");
        QTest::addColumn<QString>("title"); // empty: no dialog
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<QStringList>("events");

        const QString mac_title = QStringLiteral("Korvel — Permissions Required");
        const QString mac_info = QStringLiteral(
            "Click OK to open System Settings. Grant the permissions, then restart Korvel.");
        const QString head = QStringLiteral("Korvel needs the following permissions:\n\n");
        const QString open_screen = QStringLiteral("open ") + kScreenPane;
        const QString open_access = QStringLiteral("open ") + kAccessPane;
        const QStringList none;
        // The fullest case fixes the order: first the dialog, then the system's own request, then
        // the panes, screen recording before accessibility.
        QTest::newRow("macOS, both missing")
            << OperatingSystem::MACOS << 0 << 0 << none << mac_title
            << head + QStringLiteral("- Screen Recording\n- Accessibility") << mac_info
            << QStringList{"dialog", "request", open_screen, open_access};
        // No "request" here, because that call belongs to screen recording and screen recording is
        // granted.
        QTest::newRow("macOS, only Accessibility")
            << OperatingSystem::MACOS << 1 << 0 << none << mac_title
            << head + QStringLiteral("- Accessibility") << mac_info
            << QStringList{"dialog", open_access};
        // An absent key counts as granted: accessibility is neither listed in the text nor opened
        // as a pane.
        QTest::newRow("macOS, only Screen Recording, key of the other absent")
            << OperatingSystem::MACOS << 0 << -1 << none << mac_title
            << head + QStringLiteral("- Screen Recording") << mac_info
            << QStringList{"dialog", "request", open_screen};
        // A missing request function skips that step alone; the pane still opens.
        QTest::newRow("macOS, CoreGraphics lacks the request")
            << OperatingSystem::MACOS << 0 << 1 << QStringList{"CGRequestScreenCaptureAccess"}
            << mac_title << head + QStringLiteral("- Screen Recording") << mac_info
            << QStringList{"dialog", open_screen};
        QTest::newRow("macOS, nothing missing") << OperatingSystem::MACOS << 1 << 1 << none << ""
                                                << ""
                                                << "" << none;
        QTest::newRow("macOS, empty map") << OperatingSystem::MACOS << -1 << -1 << none << ""
                                          << ""
                                          << "" << none;

        // On Linux the box is information only: once it closes, nothing is requested or opened, so
        // "dialog" is the single event.
        QTest::newRow("Linux, Wayland only")
            << OperatingSystem::LINUX << 1 << 0 << none << "Korvel — Wayland Detected"
            << "Korvel requires XWayland for global hotkeys."
            << "Your system is running Wayland without X11 support.\n"
               "\n"
               "To fix this, either:\n"
               "1. Run Korvel with: QT_QPA_PLATFORM=xcb dalvo\n"
               "2. Install XWayland and ensure $DISPLAY is set\n"
               "\n"
               "Without this, the global hotkey (Ctrl+Shift+Space) will not work."
            << QStringList{"dialog"};
        QTest::newRow("Linux, X11") << OperatingSystem::LINUX << 1 << 1 << none << ""
                                    << ""
                                    << "" << none;
        QTest::newRow("Linux, empty map") << OperatingSystem::LINUX << -1 << -1 << none << ""
                                          << ""
                                          << "" << none;
        // Even with both entries false Windows shows nothing.
        QTest::newRow("Windows never shows one") << OperatingSystem::WINDOWS << 0 << 0 << none << ""
                                                 << ""
                                                 << "" << none;
        QTest::newRow("other system, Wayland only")
            << OperatingSystem::OTHER << 1 << 0 << none << ""
            << ""
            << "" << none;
    }
    void dialogs() {
        QFETCH(OperatingSystem, os);
        QFETCH(int, screen);
        QFETCH(int, access);
        QFETCH(QStringList, lacking);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, informative);
        QFETCH(QStringList, events);
        permission_system() = macos(lacking);
        permission_system().os = os;

        const SeenDialog seen = show_and_close(map_of(screen, access));
        QCOMPARE(g_events, events); // the request and the panes only after the dialog closed
        // An empty title marks a row that expects no dialog; its events were already compared with
        // an empty list above.
        if (title.isEmpty()) {
            QCOMPARE(seen.count, 0);
            return;
        }
        QCOMPARE(seen.count, 1);
        QCOMPARE(seen.title, title);
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.informative, informative);
        QCOMPARE(seen.icon, QMessageBox::Warning);
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!seen.has_parent);
    }

    // A pane that cannot be opened is an error for the caller, not a silent nothing.
    void failure_to_start_open_reaches_the_caller() {
        QString error;
        try {
            // Uses the real starter, which init() leaves in place. If it returned without
            // throwing, error would stay empty and the comparison below would fail.
            permission_system().start_detached(QStringLiteral("/nonexistent/open"), {kScreenPane});
        } catch (const Error& e) {
            error = e.text();
        }
        QCOMPARE(error,
                 QStringLiteral("Could not start \"/nonexistent/open\" to open System Settings."));
    }
};

KORVEL_TEST_MAIN(PermissionsTest)

#include "test_permissions.moc"
