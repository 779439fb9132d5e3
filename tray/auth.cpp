#include "tray/auth.h"

#include "core/errors.h"
#include "core/file.h"
#include "tray/config.h"
#include "tray/credential_store.h"
#include "tray/log.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QUrl>

#include <filesystem>
#include <mutex>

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

namespace {

// The token once read, for the rest of the run: a keyring that locks again or stops
// answering later must not cost an upload its token.
class RememberedToken {
public:
    std::optional<QString> get() {
        const std::lock_guard lock(_mutex);
        return _token;
    }
    QString keep(const QString& token) {
        const std::lock_guard lock(_mutex);
        _token = token;
        return token;
    }
    void forget() {
        const std::lock_guard lock(_mutex);
        _token.reset();
    }

private:
    std::mutex _mutex;
    std::optional<QString> _token;
};

RememberedToken& remembered_token() {
    static RememberedToken token;
    return token;
}

} // namespace

std::optional<QString> get_token() {
    if (std::optional<QString> token = remembered_token().get())
        return token;
    try {
        const std::optional<std::string> stored = credential_store().get(SERVICE, USERNAME);
        if (stored && !stored->empty())
            return remembered_token().keep(QString::fromStdString(*stored));
    } catch (const CredentialStoreError&) {
        // No usable store: the file may hold the token.
    } catch (const std::exception& e) {
        qCDebug(lcAuth, "Unexpected error reading keychain: %s", e.what());
    }
    if (std::optional<QString> token = token_from_file())
        return remembered_token().keep(*token);
    return std::nullopt;
}

void forget_token_for_testing() {
    remembered_token().forget();
}

void set_token(const QString& token) {
    remembered_token().forget();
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
    remembered_token().forget();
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

void open_signup() {
    const QString url = SIGNUP_URL();
    try {
        if (!QDesktopServices::openUrl(QUrl(url)))
            qCCritical(lcAuth, "Failed to open signup URL: %s (no application could open it)",
                       qPrintable(url));
    } catch (const std::exception& e) {
        qCCritical(lcAuth, "Failed to open signup URL: %s (%s)", qPrintable(url), e.what());
    }
}

} // namespace korvel
