#include "tray/app.h"
#include "tray/config.h"
#include "tray/log.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    tray::install_log_handler();
    tray::config(); // addresses and paths are fixed before anything else runs
    qCInfo(lcDalvo, "Starting Korvel tray app...");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Korvel"));
    qCInfo(lcDalvo, "Creating TrayApp...");
    try {
        tray::TrayApp tray_app;
        return QApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
