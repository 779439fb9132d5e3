#include "tray/app.h"

namespace tray {

const char* state_name(AppState state) {
    switch (state) {
    case AppState::IDLE:
        return "IDLE";
    case AppState::RECORDING:
        return "RECORDING";
    case AppState::PROCESSING:
        return "PROCESSING";
    case AppState::READY:
        return "READY";
    }
    return "IDLE";
}

TrayApp::TrayApp() {}
TrayApp::~TrayApp() = default;
void TrayApp::set_test_timings(int, int) {}

} // namespace tray
