/*
 * Answers the capture's questions about its surroundings: a member that is set gives the answer,
 * and an empty one passes the question to the running system.
 */
#include "tray/capture/capture_environment.h"

#include "tray/capture/ffmpeg_command.h"
#include "tray/capture/mic_probe.h"
#include "tray/config.h"

#include <QCoreApplication>

namespace korvel {

OperatingSystem CaptureEnvironment::system() const {
    return os ? *os : running_os();
}

bool CaptureEnvironment::native_size() const {
    return native ? *native : NATIVE_CAPTURE();
}

std::optional<QString> CaptureEnvironment::shipped_ffmpeg() const {
    return locator ? locator()
                   : locate_shipped_ffmpeg(QCoreApplication::applicationDirPath(), system());
}

QString CaptureEnvironment::list(const QString& program, const QStringList& args,
                                 int timeout_ms) const {
    // The qualified name is needed: inside this method a plain run_listing means the member, which
    // is empty on this branch, and calling an empty std::function throws.
    return run_listing ? run_listing(program, args, timeout_ms)
                       : korvel::run_listing(program, args, timeout_ms);
}

ScreenArea CaptureEnvironment::pointer_area() const {
    return screen_area ? screen_area() : pointer_screen_area();
}

std::optional<QString> CaptureEnvironment::microphone_problem() const {
    return mic_probe ? mic_probe() : probe_microphone();
}

} // namespace korvel
