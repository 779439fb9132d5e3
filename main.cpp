#include "core/file.h"
#include "tray/app.h"
#include "tray/config.h"
#include "tray/hotkey/toggle_service.h"
#include "tray/log.h"
#include "tray/service/sign_in.h"
#include "tray/system/shutdown_signals.h"
#include "tray/system/user_database.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    korvel::install_log_handler();
    korvel::config(); // addresses and paths are fixed before anything else runs
    // A data folder left readable by an older version is narrowed now, not only at the next
    // diagnosis: it holds recordings of the user's screen. Writers create it when absent.
    if (QFileInfo(korvel::KORVEL_DIR()).isDir()) {
        try {
            korvel::make_private_folder(korvel::KORVEL_DIR().toStdU16String());
        } catch (const std::exception& e) {
            qCWarning(lcDalvo, "%s", e.what());
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("dalvo %s\n", KORVEL_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--sign-in") == 0)
            return korvel::run_sign_in(argc, argv);
        if (std::strcmp(argv[i], "--toggle") == 0)
            return korvel::run_toggle_command(argc, argv);
    }
    qCInfo(lcDalvo, "Starting Korvel tray app...");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Korvel"));
    qCInfo(lcDalvo, "Creating TrayApp...");
    int status = 0;
    bool uploads_running = false;
    try {
        korvel::TrayAppSeams facts;
        facts.as_root = korvel::running_as_root();
        korvel::TrayApp tray_app(std::move(facts));
        // Log-out, shutdown and Ctrl+C end the program as Quit does: a recording in progress
        // is finished and kept, never lost.
        korvel::ShutdownSignals shutdown_signals;
        QObject::connect(&shutdown_signals, &korvel::ShutdownSignals::requested, &app,
                         [&tray_app] { tray_app.shut_down("signal"); });
        // The session manager's last word at the real end of the session ("die") reaches Qt as
        // a Quit event, which ends the loop: the recording is finished here. Its commit-data
        // and save-state requests come before a log-out the user may still cancel, and for a
        // mere session save, so nothing answers them.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                         [&tray_app] { tray_app.shut_down("session end"); });
        status = QApplication::exec();
        uploads_running = tray_app.uploads_running();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (uploads_running) {
        // Quit does not wait for an upload; end before the running thread meets torn-down
        // globals.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
