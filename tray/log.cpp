/*
 * Defines the logging categories that the header declares, each with its filter name.
 */
#include "tray/log.h"

Q_LOGGING_CATEGORY(lcDalvo, "dalvo")
Q_LOGGING_CATEGORY(lcApp, "dalvo.app")
Q_LOGGING_CATEGORY(lcCapture, "dalvo.capture")
Q_LOGGING_CATEGORY(lcHotkey, "dalvo.hotkey")
Q_LOGGING_CATEGORY(lcAuth, "tray.auth")
Q_LOGGING_CATEGORY(lcHistory, "tray.history_dialog")
