#include "tray/service/auth.h"

#include "core/errors.h"
#include "core/file.h"
#include "tray/config.h"
#include "tray/log.h"
#include "tray/service/credential_store.h"
#include "tray/service/sign_in.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStringDecoder>

#include <filesystem>

namespace korvel {

namespace {

QString token_path() {
    return QDir(KORVEL_DIR()).filePath(QStringLiteral("token"));
}

std::optional<QString> token_from_file() {
    QFile file(token_path());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString token = QString(decode(bytes)).trimmed();
    if (decode.hasError() || token.isEmpty())
        return std::nullopt;
    return token;
}

// Through a new owner-only temporary file and one rename: the file is never readable by others,
// a link planted at either name is replaced rather than written through, and a full disk
// leaves the previous token whole.
void write_private_file(const QString& path, const QByteArray& bytes) {
    const auto native = [](const QString& p) { return std::filesystem::path(p.toStdU16String()); };
    try {
        make_private_folder(native(KORVEL_DIR()));
        replace_file(native(path), native(path + QStringLiteral(".tmp")), bytes.toStdString(),
                     /*text_mode=*/false);
    } catch (const FileError& e) {
        throw Error(QString::fromUtf8(e.what()));
    }
}

} // namespace

// Asked afresh at every call: a token that `dalvo --sign-in` or the user stored while this
// process runs is used at its next request. A keyring that stops answering costs only that call
// (each read is time-limited); the next call asks again.
std::optional<QString> get_token() {
    try {
        const std::optional<std::string> stored = credential_store().get(SERVICE, USERNAME);
        if (stored && !stored->empty())
            return QString::fromStdString(*stored);
    } catch (const CredentialStoreError&) {
        // No usable store: the file may hold the token.
    } catch (const std::exception& e) {
        qCDebug(lcAuth, "Unexpected error reading keychain: %s", e.what());
    }
    return token_from_file();
}

void set_token(const QString& token) {
    try {
        credential_store().set(SERVICE, USERNAME, token.toStdString());
        return;
    } catch (const CredentialStoreError&) {
        // Fall back to the file below.
    }
    const QString path = token_path();
    write_private_file(path, token.toUtf8());
    qCWarning(lcAuth, "Stored token in file fallback: %s", qPrintable(path));
}

void clear_token() {
    try {
        credential_store().remove(SERVICE, USERNAME);
    } catch (const CredentialStoreError&) {
        // Nothing stored, or no usable store: the file goes all the same.
    }
    const QString path = token_path();
    if (QFile::exists(path))
        QFile::remove(path);
}

bool is_authenticated() {
    try {
        return get_token().has_value();
    } catch (const std::exception& e) {
        qCDebug(lcAuth, "Error checking auth status: %s", e.what());
        return false;
    }
}

namespace {
std::chrono::milliseconds g_sign_in_timeout = SignInFlow::DEFAULT_TIMEOUT;
} // namespace

void set_test_sign_in_timeout(std::chrono::milliseconds timeout) {
    g_sign_in_timeout = timeout;
}

void open_signup(const SignInDone& done, const std::function<void(const QString& url)>& opening,
                 const std::function<void(const QString& url, const QString& why)>& not_opened) {
    static QPointer<SignInFlow> running;
    try {
        const bool fresh = !running || running->done();
        if (fresh) {
            running = new SignInFlow(g_sign_in_timeout, QCoreApplication::instance());
            QObject::connect(running, &SignInFlow::finished, running, &QObject::deleteLater);
        }
        if (done)
            QObject::connect(running, &SignInFlow::finished, running, done);
        if (fresh && !running->listen())
            return;
        // The latest request's failure only: an earlier caller was told of its own.
        static QMetaObject::Connection told;
        QObject::disconnect(told);
        if (not_opened) {
            SignInFlow* flow = running;
            told = QObject::connect(
                running, &SignInFlow::page_not_opened, running,
                [flow, not_opened](const QString& why) { not_opened(flow->url(), why); });
        }
        if (opening)
            opening(running->url());
        running->open_page();
    } catch (const std::exception& e) {
        qCCritical(lcAuth, "Failed to open signup URL: %s (%s)", qPrintable(SIGNUP_URL()),
                   e.what());
    }
}

} // namespace korvel
