/*
 * Words a lost microphone identically for the ffmpeg and portal recorders, in the log and to the
 * owner.
 */
#include "tray/capture/recorder.h"

#include "tray/log.h"

namespace korvel {

void report_mic_unavailable(const RecorderReports& reports, const QString& reason) {
    const QString text =
        QStringLiteral("Microphone unavailable, recording without audio: ") + reason;
    qCWarning(lcCapture, "%s", qUtf8Printable(text));
    // Calling an empty std::function would throw std::bad_function_call.
    if (reports.mic_warning)
        reports.mic_warning(text);
}

} // namespace korvel
