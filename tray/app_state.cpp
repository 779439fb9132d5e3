/*
 * Maps session states to string literals, which callers must not free.
 */
#include "tray/app_state.h"

namespace korvel {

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
    // Only a value outside the enumerators, such as 4, gets here.
    return "IDLE";
}

} // namespace korvel
