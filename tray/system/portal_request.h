#pragma once

// One request to a desktop portal (Linux). A portal answers each request with a Response
// signal on a Request object whose path follows from our bus name and the request's token;
// the answer may come before the call returns, so the path is subscribed to first.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace korvel {

inline const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString PORTAL_SESSION = QStringLiteral("org.freedesktop.portal.Session");

struct PortalReply {
    enum Outcome {
        NOT_SUBSCRIBED, // the Response signal could not be subscribed to (`error` says why)
        CALL_FAILED,    // the method call itself failed (`call` holds the error reply)
        UNANSWERED,     // no Response within the deadline; the request was closed
        ANSWERED,       // `code` 0 granted, 1 cancelled by the user, 2 refused
    };
    Outcome outcome = UNANSWERED;
    QString error;
    QDBusMessage call;
    uint code = 2;
    QVariantMap results;
};

// Calls `method` of `interface` with `arguments` followed by `options` (its "handle_token" set
// to `token`), then waits up to `answer_timeout_ms` for the Response in a local event loop
// (user input waits meanwhile).
PortalReply portal_request(QDBusConnection& bus, const QString& interface, const QString& method,
                           QVariantList arguments, QVariantMap options, const QString& token,
                           int call_timeout_ms, int answer_timeout_ms);

} // namespace korvel
