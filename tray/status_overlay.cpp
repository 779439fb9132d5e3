#include "tray/status_overlay.h"

namespace tray {
StatusOverlay::StatusOverlay() {}
void StatusOverlay::show_analyzing() {}
void StatusOverlay::show_copied() {}
void StatusOverlay::show_failed(const QString&) {}
void StatusOverlay::paintEvent(QPaintEvent*) {}
void StatusOverlay::_advance_spinner() {}
void StatusOverlay::_position() {}
} // namespace tray
