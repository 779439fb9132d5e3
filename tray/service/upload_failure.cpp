/*
 * Turns an upload failure's kind and text into wording for the log and for the user, from the
 * argument alone.
 */
#include "tray/service/upload_failure.h"

namespace korvel {

QString failure_log_text(const UploadFailure& failure) {
    return failure.kind == UploadFailureKind::NO_CONNECTION ? QStringLiteral("no_connection")
                                                            : failure.text;
}

FailureNotice failure_notice(const UploadFailure& failure) {
    switch (failure.kind) {
    case UploadFailureKind::NO_CONNECTION:
        return {QStringLiteral("No connection"),
                QStringLiteral("Could not connect to Korvel backend. Is it running?")};
    case UploadFailureKind::SERVICE_BUSY:
        return {QStringLiteral("Analysis failed"),
                QStringLiteral("Korvel backend is busy. The recording is kept: try again in a "
                               "minute with \"Analyze kept recording\".")};
    // Listed without a default, so compilers that warn about unhandled enumerators can flag a
    // newly added kind.
    case UploadFailureKind::HTTP_STATUS:
    case UploadFailureKind::TIMED_OUT:
    case UploadFailureKind::OTHER:
        break;
    }
    // Text "HTTP 500 Internal Server Error" gives the notification "Analysis failed: HTTP 500
    // Internal Server Error"; the pill omits it.
    return {QStringLiteral("Analysis failed"), QStringLiteral("Analysis failed: ") + failure.text};
}

} // namespace korvel
