#pragma once

// Helpers shared by the credential store, token and device id tests: a record of log lines,
// a stand-in credential store, and a private session bus with or without a keyring daemon.

#include "testutil.h"
#include "tray/service/credential_store.h"

#include <QByteArray>
#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>

#include <csignal>
#include <map>
#include <memory>
#include <utility>

namespace testutil {

// Records every log message ("category LEVEL: text") while it lives.
class LogCapture {
public:
    LogCapture() {
        current() = this;
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    QStringList lines() const {
        QMutexLocker lock(&_mutex);
        return _lines;
    }
    void clear() {
        QMutexLocker lock(&_mutex);
        _lines.clear();
    }

private:
    static LogCapture*& current() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        static const char* const kLevels[] = {"DEBUG", "WARNING", "ERROR", "FATAL", "INFO"};
        LogCapture* self = current();
        if (!self)
            return;
        const QString line = QStringLiteral("%1 %2: %3")
                                 .arg(QString::fromUtf8(context.category ? context.category : ""),
                                      QString::fromLatin1(kLevels[type]), text);
        QMutexLocker lock(&self->_mutex);
        self->_lines << line;
    }

    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QStringList _lines;
};

// A credential store held in memory, whose operations can be made to fail.
class FakeStore : public korvel::CredentialStore {
public:
    enum class Mode { Works, StoreError, OtherError };
    Mode get_mode = Mode::Works;
    Mode set_mode = Mode::Works;
    Mode remove_mode = Mode::Works;
    std::map<std::pair<std::string, std::string>, std::string> entries;
    int gets = 0;
    int sets = 0;

    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        ++gets;
        raise(get_mode);
        const auto it = entries.find({service, user});
        return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void set(const std::string& service, const std::string& user,
             const std::string& secret) override {
        ++sets;
        raise(set_mode);
        entries[{service, user}] = secret;
    }
    void remove(const std::string& service, const std::string& user) override {
        raise(remove_mode);
        if (entries.erase({service, user}) == 0)
            throw korvel::CredentialStoreError("no such entry");
    }
    void fail_all(Mode mode) { get_mode = set_mode = remove_mode = mode; }

private:
    static void raise(Mode mode) {
        if (mode == Mode::StoreError)
            throw korvel::CredentialStoreError("store refused");
        if (mode == Mode::OtherError)
            throw std::runtime_error("unexpected breakage");
    }
};

// Puts a stand-in store in place for one scope.
class StoreSwap {
public:
    explicit StoreSwap(korvel::CredentialStore* store) {
        korvel::set_credential_store_for_testing(store);
    }
    ~StoreSwap() { korvel::set_credential_store_for_testing(nullptr); }
    StoreSwap(const StoreSwap&) = delete;
    StoreSwap& operator=(const StoreSwap&) = delete;
};

// A private session bus that activates no services, and optionally a keyring daemon on it
// (unlocked with a password on its standard input), so nothing of the real user's is
// touched. Call start_bus() before anything in the process touches the session bus.
class PrivateSession {
public:
    ~PrivateSession() {
        stop(_keyring);
        stop(_bus);
    }

    // Returns the bus address, or an empty text after a failure (with the reason logged).
    QString start_bus() {
        _runtime_dir = std::make_unique<QTemporaryDir>();
        qputenv("XDG_RUNTIME_DIR", _runtime_dir->path().toUtf8());
        _bus.setProgram(QStringLiteral("dbus-daemon"));
        _bus.setArguments({QStringLiteral("--config-file=") +
                               fixture(QStringLiteral("credential-store-bus.conf")),
                           QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
        _bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ends_with_this_process(_bus);
        _bus.start();
        if (!_bus.waitForStarted(10000))
            return QString();
        while (!_bus.canReadLine())
            if (!_bus.waitForReadyRead(10000))
                return QString();
        const QString address = QString::fromUtf8(_bus.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        return address;
    }

    // Starts gnome-keyring-daemon on the bus; the caller waits for it to own its name.
    bool start_keyring(const QByteArray& password) {
        _keyring.setProgram(QStringLiteral("gnome-keyring-daemon"));
        _keyring.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                               QStringLiteral("--components=secrets")});
        _keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ends_with_this_process(_keyring);
        _keyring.start();
        if (!_keyring.waitForStarted(10000))
            return false;
        _keyring.write(password);
        _keyring.closeWriteChannel();
        return true;
    }

    void stop_bus() { stop(_bus); }
    void stop_keyring() { stop(_keyring); }

    // Runs a D-Bus command-line call on the private bus and gives its standard output.
    static QString gdbus(const QStringList& arguments, int* exit_code = nullptr) {
        QProcess p;
        p.start(QStringLiteral("gdbus"), arguments);
        p.waitForFinished(20000);
        if (exit_code)
            *exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    static bool name_has_owner(const QString& name) {
        return gdbus({QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                      QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                      QStringLiteral("org.freedesktop.DBus.NameHasOwner"), name})
            .contains(QStringLiteral("true"));
    }

private:
    // A test that crashes must not leave its daemons behind.
    static void ends_with_this_process(QProcess& p) {
        p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }
    static void stop(QProcess& p) { testutil::end_process(p); }

    std::unique_ptr<QTemporaryDir> _runtime_dir;
    QProcess _bus;
    QProcess _keyring;
};

} // namespace testutil
