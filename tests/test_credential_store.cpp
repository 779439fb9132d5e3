// The Secret Service store against a real gnome-keyring daemon on a private session bus.
// The slots run in order: first the bus has no Secret Service, then the keyring joins it,
// then the keyring is locked, and last the bus goes away.

// GLib before Qt: Qt's "signals" keyword would clash with GLib's headers.
#include <gio/gio.h>

#include "testutil.h"

#include "test_credential_store_support.h"

#include "tray/config.h"
#include "tray/service/auth.h"
#include "tray/service/credential_store.h"
#include "tray/service/device_id.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>

using namespace korvel;

using testutil::read_file;

namespace {

const QRegularExpression
    kUuid4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

QString korvel_file(const char* name) {
    return KORVEL_DIR() + QLatin1Char('/') + QLatin1String(name);
}

// What another program reading the keyring sees.
QString secret_tool_lookup(const char* user) {
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {"lookup", "service", "korvel", "username", QString::fromLatin1(user)});
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

template <typename F> QString store_error_of(F&& call) {
    try {
        call();
    } catch (const CredentialStoreError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace

class CredentialStoreTest : public QObject {
    Q_OBJECT
private:
    testutil::PrivateSession _session;
    std::unique_ptr<testutil::LogCapture> _log;
    QStringList _secrets; // every token and device id seen, none of which may be logged
    QString _file_device_id;

private slots:
    void initTestCase() {
        QVERIFY(!_session.start_bus().isEmpty());
        _log = std::make_unique<testutil::LogCapture>();
    }

    void cleanupTestCase() {
        for (const QString& line : _log->lines())
            for (const QString& secret : _secrets)
                QVERIFY2(!line.contains(secret), qPrintable(line));
        _log.reset();
    }

    void no_secret_service_means_the_files() {
        CredentialStore& store = platform_credential_store();
        QVERIFY(!store_error_of([&] { store.get("korvel", "api_token"); }).isEmpty());
        QVERIFY(!store_error_of([&] { store.set("korvel", "api_token", "x"); }).isEmpty());
        QVERIFY(!store_error_of([&] { store.remove("korvel", "api_token"); }).isEmpty());

        QCOMPARE(get_token(), std::nullopt);
        QVERIFY(_log->lines().isEmpty());
        const QString token = QStringLiteral("file-token-1");
        _secrets << token;
        set_token(token);
        QCOMPARE(_log->lines(), QStringList{"tray.auth WARNING: Stored token in file fallback: " +
                                            korvel_file("token")});
        QCOMPARE(get_token(), std::optional<QString>(token));

        _file_device_id = get_device_id();
        _secrets << _file_device_id;
        QVERIFY(kUuid4.match(_file_device_id).hasMatch());
        QCOMPARE(read_file(korvel_file("device_id")), _file_device_id.toUtf8());
        QCOMPARE(get_device_id(), _file_device_id);
        _log->clear();
    }

    void keyring_joins_the_bus() {
        QVERIFY(_session.start_keyring("test-password"));
        QTRY_VERIFY_WITH_TIMEOUT(
            testutil::PrivateSession::name_has_owner(QStringLiteral("org.freedesktop.secrets")),
            15000);
        // Once usable, the store is asked first and holds nothing yet: a new id goes there.
        const QString id = get_device_id();
        _secrets << id;
        QVERIFY(kUuid4.match(id).hasMatch());
        QVERIFY(id != _file_device_id);
        QCOMPARE(secret_tool_lookup("device_id"), id);
        QCOMPARE(get_device_id(), id);
        QCOMPARE(read_file(korvel_file("device_id")), _file_device_id.toUtf8());
    }

    void store_round_trip() {
        CredentialStore& store = platform_credential_store();
        const std::string value = "s\xc3\xa9"
                                  "cret with trailing space ";
        QCOMPARE(store.get("korvel", "round_trip"), std::nullopt);
        store.set("korvel", "round_trip", "first");
        store.set("korvel", "round_trip", value); // replaces, never a second entry
        QCOMPARE(store.get("korvel", "round_trip"), std::optional<std::string>(value));
        QCOMPARE(secret_tool_lookup("round_trip"), QString::fromStdString(value));
        QCOMPARE(store.get("other", "round_trip"), std::nullopt);
        store.remove("korvel", "round_trip");
        QCOMPARE(store.get("korvel", "round_trip"), std::nullopt);
        const QString absent = store_error_of([&] { store.remove("korvel", "round_trip"); });
        QVERIFY2(absent.contains(QStringLiteral("No keyring entry")), qPrintable(absent));

        // An entry another program wrote is found by its service and user name.
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"), {"store", "--label=written elsewhere", "service",
                                                   "korvel", "username", "from_tool"});
        tool.write("tool-secret");
        tool.closeWriteChannel();
        QVERIFY(tool.waitForFinished(20000));
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(store.get("korvel", "from_tool"), std::optional<std::string>("tool-secret"));
    }

    void token_in_the_keyring() {
        const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJrZXlyaW5nIn0.c2ln");
        _secrets << token;
        set_token(token);
        QCOMPARE(secret_tool_lookup("api_token"), token);
        QCOMPARE(read_file(korvel_file("token")), QByteArray("file-token-1")); // left alone
        QCOMPARE(get_token(), std::optional<QString>(token));
        QVERIFY(is_authenticated());
        QVERIFY(_log->lines().isEmpty());

        clear_token();
        QCOMPARE(secret_tool_lookup("api_token"), QString());
        QVERIFY(!QFile::exists(korvel_file("token")));
        QCOMPARE(get_token(), std::nullopt);
        clear_token(); // nothing left anywhere: quietly nothing
        QVERIFY(_log->lines().isEmpty());
    }

    void two_threads_at_once() {
        // The token is read on the main thread while an upload reads the device id on its own.
        const QString token = QStringLiteral("concurrent-token");
        _secrets << token;
        set_token(token);
        const QString id = get_device_id();
        constexpr int kRounds = 60;
        QStringList worker_ids;
        QString worker_failure;
        QThread* worker = QThread::create([&] {
            try {
                for (int i = 0; i < kRounds; ++i) {
                    worker_ids << get_device_id();
                    platform_credential_store().set("korvel", "scratch", std::to_string(i));
                }
            } catch (const std::exception& e) {
                worker_failure = QString::fromUtf8(e.what());
            }
        });
        worker->start();
        int tokens_read = 0;
        for (int i = 0; i < kRounds; ++i)
            tokens_read += get_token() == std::optional<QString>(token);
        QVERIFY(worker->wait(120000));
        delete worker;
        QCOMPARE(worker_failure, QString());
        QCOMPARE(tokens_read, kRounds);
        QCOMPARE(worker_ids, QStringList(kRounds, id));
        QCOMPARE(platform_credential_store().get("korvel", "scratch"),
                 std::optional<std::string>(std::to_string(kRounds - 1)));
    }

    void locked_keyring_is_a_store_error() {
        int status = -1;
        testutil::PrivateSession::gdbus({"call", "--session", "--dest", "org.freedesktop.secrets",
                                         "--object-path", "/org/freedesktop/secrets", "--method",
                                         "org.freedesktop.Secret.Service.Lock",
                                         "[objectpath '/org/freedesktop/secrets/aliases/default']"},
                                        &status);
        QCOMPARE(status, 0);
        // With no prompter on this bus the unlock prompt is dismissed at once.
        CredentialStore& store = platform_credential_store();
        const QString read = store_error_of([&] { store.get("korvel", "api_token"); });
        QVERIFY2(read.contains(QStringLiteral("locked")), qPrintable(read));
        QVERIFY(!store_error_of([&] { store.set("korvel", "api_token", "x"); }).isEmpty());

        // Locked, the keyring yields nothing: the fallback file is read, and holds no token.
        QCOMPARE(get_token(), std::nullopt);
        set_token(QStringLiteral("file-token-2"));
        _secrets << QStringLiteral("file-token-2");
        QCOMPARE(mode_of_token_file(), 0600u);
        QCOMPARE(get_token(), std::optional<QString>(QStringLiteral("file-token-2")));
        QCOMPARE(get_device_id(), _file_device_id);
    }

    void session_bus_going_away_leaves_the_files() {
        // The shared connection would end the process when the bus closes; the store only
        // becomes unusable.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        QVERIFY(bus);
        // Runs after GLib's own handler, which is where the process would be ended.
        bool closed = false;
        const gulong handler =
            g_signal_connect_after(bus, "closed", G_CALLBACK(&on_bus_closed), &closed);
        _session.stop_bus();
        QTRY_VERIFY_WITH_TIMEOUT(closed, 15000);
        g_signal_handler_disconnect(bus, handler);
        g_object_unref(bus);
        const QString read =
            store_error_of([] { platform_credential_store().get("korvel", "api_token"); });
        QVERIFY(!read.isEmpty());
        QCOMPARE(get_token(), std::optional<QString>(QStringLiteral("file-token-2")));
        QCOMPARE(get_device_id(), _file_device_id);
    }

private:
    static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer closed) {
        *static_cast<bool*>(closed) = true;
    }
    static unsigned mode_of_token_file() {
        struct stat info {};
        return ::stat(QFile::encodeName(korvel_file("token")).constData(), &info) == 0
                   ? info.st_mode & 07777
                   : 0;
    }
};

KORVEL_TEST_MAIN(CredentialStoreTest)

#include "test_credential_store.moc"
