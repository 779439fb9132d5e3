#include "tray/recording_overlay.h"

namespace tray {
RecordingOverlay::RecordingOverlay() {}
void RecordingOverlay::start() {}
void RecordingOverlay::stop() {}
void RecordingOverlay::paintEvent(QPaintEvent*) {}
void RecordingOverlay::_blink() {}
void RecordingOverlay::_tick() {}
} // namespace tray
