#pragma once

#include <QMetaType>
#include <QString>

namespace korvel {

// Why an upload gave no diagnosis.
enum class UploadFailureKind {
    NO_CONNECTION, // the service was never reached (name, refused, unreachable, TLS, connect limit)
    SERVICE_BUSY,  // it answered 503: its queue is full or its database away; worth a retry
    HTTP_STATUS,   // another answer outside 2xx
    TIMED_OUT,     // the controller stopped waiting for the analysis
    OTHER,         // anything else (the recording, the answer, the system), in its own words
};

struct UploadFailure {
    UploadFailureKind kind = UploadFailureKind::OTHER;
    QString text; // the failing part's own words ("HTTP 500 Internal Server Error", ...)
};

// The failure as the log names it: "no_connection" for a service never reached, else its text.
QString failure_log_text(const UploadFailure& failure);

// What the user is shown: the red pill's text and the notification's.
struct FailureNotice {
    QString pill;
    QString notification;
};
FailureNotice failure_notice(const UploadFailure& failure);

} // namespace korvel

Q_DECLARE_METATYPE(korvel::UploadFailure)
