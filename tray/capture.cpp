#include "tray/capture.h"

#include "tray/errors.h"

namespace tray {
ScreenCapture::ScreenCapture(bool mic_enabled) : _mic_enabled(mic_enabled) {}
ScreenCapture::~ScreenCapture() = default;
QString ScreenCapture::start() {
    throw Error(QStringLiteral("not built yet"));
}
std::optional<QString> ScreenCapture::stop() {
    return _output_path;
}
bool ScreenCapture::is_recording() const {
    return false;
}
std::optional<QString> ScreenCapture::output_path() const {
    return _output_path;
}
} // namespace tray
