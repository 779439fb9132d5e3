// The desktop's screencast portal over the session bus; each request's answer is waited for
// with a deadline (portal_request).
#include "core/errors.h"
#include "tray/capture/screencast.h"
#include "tray/log.h"
#include "tray/system/portal_request.h"
#include "tray/system/session_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QRandomGenerator>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace korvel {

namespace {

const QString& kPortal = PORTAL_SERVICE;
const QString& kPortalPath = PORTAL_PATH;
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString& kSession = PORTAL_SESSION;
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// One connection for every screencast session: a session lives as long as the connection that
// made it.
const QString kConnection = QStringLiteral("korvel-screencast");

// These are sent as D-Bus type u, which the portal expects, so they have to stay uint. The two
// cursor values also serve as masks on AvailableCursorModes.
constexpr uint kMonitorSource = 1;
constexpr uint kCursorHidden = 1;
constexpr uint kCursorEmbedded = 2;
constexpr uint kPersistUntilRevoked = 2;

// Whole seconds for messages; the integer division drops the rest, so 2500 gives "2".
QString seconds(int ms) {
    return QString::number(ms / 1000);
}

// The token becomes part of a D-Bus object path, which allows just letters, digits and
// underscores. The 64 random bits are padded to 16 hex digits: 0x2a gives
// "korvel000000000000002a".
QString random_token() {
    return QStringLiteral("korvel%1")
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// The constructor runs the whole handshake, so an object that exists has a stream to offer. A
// non-empty _session means the portal session is open; closed() and _close() both test it and
// clear it through _forget_session(), so a session ends once, whichever side ends it.
class PortalScreencastSession : public QObject, public ScreencastSession {
    Q_OBJECT
public:
    PortalScreencastSession(const QString& restore_token, std::function<void()> on_closed)
        : _bus(connect_session_bus(kConnection)), _on_closed(std::move(on_closed)) {
        // A constructor that throws gets no destructor call, so a session already created has to
        // be closed here. If CreateSession itself failed, _session is empty and _close() does
        // nothing.
        try {
            _open(restore_token);
        } catch (...) {
            _close();
            throw;
        }
    }

    ~PortalScreencastSession() override { _close(); }

    const ScreencastStream& stream() const override { return _stream; }
    QString restore_token() const override { return _restore_token; }

public slots:
    // Runs on the portal's Closed signal. The session is forgotten before the callback, so a later
    // _close() sends no Close for a session that is already gone.
    void closed() {
        if (_session.isEmpty())
            return;
        qCWarning(lcCapture, "The desktop closed the screencast session");
        _forget_session();
        if (_on_closed)
            _on_closed();
    }

private:
    void _open(const QString& restore_token) {
        // The order is fixed by the portal: CreateSession, SelectSources, Start, then
        // OpenPipeWireRemote. Each later step names the session handle obtained here.
        const QVariantMap created = _request(
            QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), random_token()}}, PORTAL_CALL_TIMEOUT_MS);
        // The handle arrives as a string, but the later calls take an object path; hence the
        // QDBusObjectPath built from it below.
        _session = created.value(QStringLiteral("session_handle")).toString();
        if (_session.isEmpty())
            throw Error(QStringLiteral("The screen sharing portal gave no session"));
        // Bound to this session's own path, so the end of another session does not reach closed().
        // _forget_session() must pass the same arguments to undo it.
        _bus.connect(kPortal, _session, kSession, QStringLiteral("Closed"), this, SLOT(closed()));

        // Either read gives 0 on failure, which below means no remembered choice and no
        // cursor_mode option.
        const uint version = _property(QStringLiteral("version"));
        const uint cursors = _property(QStringLiteral("AvailableCursorModes"));
        QVariantMap select{{QStringLiteral("types"), kMonitorSource},
                           {QStringLiteral("multiple"), false}};
        // A bit mask: 3 contains 2, so the embedded cursor wins; 1 gives the hidden one; 0 leaves
        // the option out.
        if (cursors & kCursorEmbedded)
            select[QStringLiteral("cursor_mode")] = kCursorEmbedded;
        else if (cursors & kCursorHidden)
            select[QStringLiteral("cursor_mode")] = kCursorHidden;
        // Remembering the choice came with the fourth version of the interface.
        if (version >= 4) {
            select[QStringLiteral("persist_mode")] = kPersistUntilRevoked;
            if (!restore_token.isEmpty())
                select[QStringLiteral("restore_token")] = restore_token;
        }
        const QDBusObjectPath session(_session);
        _request(QStringLiteral("SelectSources"), {QVariant::fromValue(session)}, select,
                 PORTAL_CALL_TIMEOUT_MS);

        // Start may wait for the user to pick a screen, so it has a deadline of its own. The empty
        // string is the parent window: the portal's dialog belongs to none.
        const QVariantMap started =
            _request(QStringLiteral("Start"), {QVariant::fromValue(session), QString()}, {},
                     PORTAL_START_TIMEOUT_MS);
        // A reply without a token leaves this empty, the same value _open() takes as nothing to
        // restore.
        _restore_token = started.value(QStringLiteral("restore_token")).toString();
        _read_streams(started.value(QStringLiteral("streams")));

        // This method returns the descriptor in its direct reply rather than through a request's
        // later answer, so it bypasses _request().
        QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kScreenCast,
                                                           QStringLiteral("OpenPipeWireRemote"));
        call << QVariant::fromValue(session) << QVariantMap();
        const QDBusMessage reply = _bus.call(call, QDBus::Block, PORTAL_CALL_TIMEOUT_MS);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            throw Error(QStringLiteral("The screen sharing portal gave no stream: ") +
                        reply.errorMessage());
        _remote = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
        if (!_remote.isValid())
            throw Error(QStringLiteral("The screen sharing portal gave no stream"));
        // The number is only borrowed: _remote owns the descriptor and closes it with the session
        // object. A user of the stream must not close it, and needs a duplicate to keep it longer.
        _stream.pipewire_fd = _remote.fileDescriptor();
        qCInfo(lcCapture, "Screencast started: PipeWire node %u, %dx%d", _stream.node_id,
               _stream.size.width(), _stream.size.height());
    }

    void _read_streams(const QVariant& value) {
        // Must be const: on a non-const QDBusArgument, beginStructure() picks the overload that
        // writes instead of the one that reads.
        const QDBusArgument streams = value.value<QDBusArgument>();
        bool found = false;
        streams.beginArray();
        while (!streams.atEnd()) {
            uint node = 0;
            QVariantMap props;
            // Reading is sequential, so even a stream that will be ignored is read to its end;
            // skipping earlier would leave atEnd() false and the loop stuck on the same element.
            streams.beginStructure();
            streams >> node >> props;
            streams.endStructure();
            if (found)
                continue; // one monitor was asked for; any further stream is ignored
            found = true;
            _stream.node_id = node;
            const QVariant size = props.value(QStringLiteral("size"));
            // The size is optional; without it _stream.size keeps its initial value. It comes as a
            // structure of two ints, such as (1920, 1080).
            if (size.canConvert<QDBusArgument>()) {
                const QDBusArgument pair = size.value<QDBusArgument>();
                int width = 0;
                int height = 0;
                pair.beginStructure();
                pair >> width >> height;
                pair.endStructure();
                _stream.size = QSize(width, height);
            }
        }
        streams.endArray();
        if (!found)
            throw Error(QStringLiteral("The screen sharing portal gave no screen"));
    }

    // One request, its failures in the user's words.
    QVariantMap _request(const QString& method, QVariantList arguments, QVariantMap options,
                         int timeout_ms) {
        // Two deadlines: PORTAL_CALL_TIMEOUT_MS for the method call itself, timeout_ms for the
        // answer that follows. The error texts below name whichever one ran out.
        const PortalReply reply =
            portal_request(_bus, kScreenCast, method, std::move(arguments), std::move(options),
                           random_token(), PORTAL_CALL_TIMEOUT_MS, timeout_ms);
        switch (reply.outcome) {
        case PortalReply::NOT_SUBSCRIBED:
            throw Error(QStringLiteral("The screen sharing portal refused %1: %2")
                            .arg(method, reply.error));
        case PortalReply::CALL_FAILED: {
            const QString name = reply.call.errorName();
            // The bus library reports a call that ran out of time as NoReply.
            if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
                throw Error(QStringLiteral("The screen sharing portal did not answer within %1 s")
                                .arg(seconds(PORTAL_CALL_TIMEOUT_MS)));
            // No service, or a service without this interface or method, means the same to the
            // user: the desktop offers no screen sharing here.
            if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
                name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                throw Error(QStringLiteral("There is no screen sharing portal on the session bus"));
            throw Error(QStringLiteral("The screen sharing portal refused %1: %2")
                            .arg(method, reply.call.errorMessage()));
        }
        case PortalReply::UNANSWERED:
            throw Error(QStringLiteral("The screen sharing portal did not answer within %1 s")
                            .arg(seconds(timeout_ms)));
        case PortalReply::ANSWERED:
            break;
        }
        // The code has meaning only after ANSWERED, as the other outcomes have thrown by now. 0
        // lets the results through, 1 is a cancel, and another value, say 2, counts as a refusal.
        if (reply.code == 1)
            throw Error(QStringLiteral("The screen sharing request was cancelled"));
        if (reply.code != 0)
            throw Error(QStringLiteral("The desktop refused the screen sharing request"));
        return reply.results;
    }

    // Reads a property of the ScreenCast interface. An error, a timeout or a value that is no
    // number gives 0 instead of throwing, so an older portal can still be used with fewer options.
    uint _property(const QString& name) {
        QDBusMessage get = QDBusMessage::createMethodCall(kPortal, kPortalPath, kProperties,
                                                          QStringLiteral("Get"));
        get << kScreenCast << name;
        const QDBusMessage reply = _bus.call(get, QDBus::Block, PORTAL_CALL_TIMEOUT_MS);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return 0;
        // Properties.Get wraps its value in a D-Bus variant, which is unwrapped before the
        // conversion.
        return qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toUInt();
    }

    // Needs _session still set, since the path is part of the signal match; it is cleared last.
    void _forget_session() {
        _bus.disconnect(kPortal, _session, kSession, QStringLiteral("Closed"), this,
                        SLOT(closed()));
        _session.clear();
    }

    void _close() {
        if (_session.isEmpty())
            return;
        // Copied because _forget_session() clears the member, and the Close call still needs the
        // path.
        const QString session = _session;
        _forget_session();
        // Sent without waiting for a reply, so the destructor is not held up by a slow portal.
        _bus.call(
            QDBusMessage::createMethodCall(kPortal, session, kSession, QStringLiteral("Close")),
            QDBus::NoBlock);
        qCInfo(lcCapture, "Screencast session closed");
    }

    QDBusConnection _bus;
    std::function<void()> _on_closed;
    // Object path of the open session; empty until CreateSession answers and again once the
    // session has ended.
    QString _session;
    QString _restore_token;
    // Keeps the PipeWire descriptor open for as long as _stream.pipewire_fd is in use.
    QDBusUnixFileDescriptor _remote;
    ScreencastStream _stream;
};

} // namespace

// Any normal reply to a read of the version property counts as yes; the version itself is not
// looked at. A missing bus gives false rather than an exception, and a silent portal gives false
// after PORTAL_CALL_TIMEOUT_MS.
bool screencast_portal_answers() {
    // QDBusConnection has no default constructor, so the optional holds its place until the try
    // block fills it.
    std::optional<QDBusConnection> connected;
    try {
        connected = connect_session_bus(kConnection);
    } catch (const std::exception& e) {
        qCInfo(lcCapture, "No screencast portal: %s", e.what());
        return false;
    }
    QDBusConnection& bus = *connected;
    QDBusMessage get =
        QDBusMessage::createMethodCall(kPortal, kPortalPath, kProperties, QStringLiteral("Get"));
    get << kScreenCast << QStringLiteral("version");
    const QDBusMessage reply = bus.call(get, QDBus::Block, PORTAL_CALL_TIMEOUT_MS);
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Blocks through the whole handshake, including the user's choice, and throws if a step fails.
// on_closed may be empty; it reports an end brought about by the desktop, not the destruction of
// the session.
std::unique_ptr<ScreencastSession> open_screencast_session(const QString& restore_token,
                                                           std::function<void()> on_closed) {
    return std::make_unique<PortalScreencastSession>(restore_token, std::move(on_closed));
}

} // namespace korvel

#include "screencast_portal_linux.moc"
