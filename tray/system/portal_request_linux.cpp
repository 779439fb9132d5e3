#include "tray/system/portal_request.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace korvel {

namespace {

const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kResponse = QStringLiteral("Response");

// Receives the Response signal on the main thread.
class ResponseReceiver : public QObject {
    Q_OBJECT
public:
    bool got = false;
    uint code = 2;
    QVariantMap results;

public slots:
    void response(uint answer_code, const QVariantMap& answer) {
        if (got)
            return;
        got = true;
        code = answer_code;
        results = answer;
        emit answered();
    }

signals:
    void answered();
};

const char* const kSlot = SLOT(response(uint, QVariantMap));

} // namespace

PortalReply portal_request(QDBusConnection& bus, const QString& interface, const QString& method,
                           QVariantList arguments, QVariantMap options, const QString& token,
                           int call_timeout_ms, int answer_timeout_ms) {
    PortalReply reply;
    // ":1.42" -> "1_42", the sender part of every Request path.
    const QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString predicted =
        PORTAL_PATH + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    ResponseReceiver receiver;
    if (!bus.connect(PORTAL_SERVICE, predicted, kRequest, kResponse, &receiver, kSlot)) {
        reply.outcome = PortalReply::NOT_SUBSCRIBED;
        reply.error = bus.lastError().message();
        return reply;
    }
    QString handle = predicted;
    const auto unsubscribe = [&] {
        bus.disconnect(PORTAL_SERVICE, predicted, kRequest, kResponse, &receiver, kSlot);
        if (handle != predicted)
            bus.disconnect(PORTAL_SERVICE, handle, kRequest, kResponse, &receiver, kSlot);
    };

    options.insert(QStringLiteral("handle_token"), token);
    arguments << options;
    QDBusMessage call =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
    call.setArguments(arguments);
    reply.call = bus.call(call, QDBus::Block, call_timeout_ms);
    if (reply.call.type() != QDBusMessage::ReplyMessage || reply.call.arguments().isEmpty()) {
        unsubscribe();
        reply.outcome = PortalReply::CALL_FAILED;
        return reply;
    }
    // An older portal may choose another path; the answer then comes there.
    handle = qdbus_cast<QDBusObjectPath>(reply.call.arguments().constFirst()).path();
    if (!handle.isEmpty() && handle != predicted)
        bus.connect(PORTAL_SERVICE, handle, kRequest, kResponse, &receiver, kSlot);
    else
        handle = predicted;

    if (!receiver.got) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&receiver, &ResponseReceiver::answered, &loop, &QEventLoop::quit);
        deadline.start(answer_timeout_ms);
        while (!receiver.got && deadline.isActive())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    unsubscribe();
    if (!receiver.got) {
        // The desktop may still show its dialog: take the request back.
        bus.call(QDBusMessage::createMethodCall(PORTAL_SERVICE, handle, kRequest,
                                                QStringLiteral("Close")),
                 QDBus::NoBlock);
        reply.outcome = PortalReply::UNANSWERED;
        return reply;
    }
    reply.outcome = PortalReply::ANSWERED;
    reply.code = receiver.code;
    reply.results = receiver.results;
    return reply;
}

} // namespace korvel

#include "portal_request_linux.moc"
