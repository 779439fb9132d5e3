// The Windows Credential Manager: one generic credential per service and user name.

#include "tray/service/credential_store.h"

#include <windows.h>

#include <wincred.h>

#include <string>

namespace korvel {

namespace {

// CRED_MAX_CREDENTIAL_BLOB_SIZE of current Windows; older headers (mingw-w64's among them)
// still give the 512 of Windows XP.
constexpr std::size_t MAX_BLOB_BYTES = 5 * 512;

// what names the argument ("service", "user", "secret") for the message.
std::wstring widen(const std::string& text, const char* what) {
    if (text.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        throw CredentialStoreError(std::string("The ") + what + " is not valid UTF-8 text");
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t* text, size_t count) {
    if (count == 0)
        return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), nullptr, 0,
                                           nullptr, nullptr);
    if (length <= 0)
        throw CredentialStoreError("The stored secret is not valid text");
    std::string result(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), result.data(), length, nullptr,
                        nullptr);
    return result;
}

// "korvel:api_token": the same pair always names the same credential.
std::wstring target_name(const std::string& service, const std::string& user) {
    return widen(service, "service") + L":" + widen(user, "user");
}

[[noreturn]] void fail(const char* what, DWORD code) {
    std::string reason;
    switch (code) {
    case ERROR_NOT_FOUND:
        reason = "no such credential";
        break;
    case ERROR_NO_SUCH_LOGON_SESSION:
        reason = "no logon session with a credential set";
        break;
    case ERROR_INVALID_PARAMETER:
        reason = "refused (the secret may be too long)";
        break;
    default:
        reason = "error " + std::to_string(code);
        break;
    }
    throw CredentialStoreError(std::string(what) + ": " + reason);
}

class CredentialManagerStore final : public CredentialStore {
public:
    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        const std::wstring target = target_name(service, user);
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND)
                return std::nullopt;
            fail("Cannot read from the Credential Manager", code);
        }
        // Secrets are kept as UTF-16 text, as the system's own tools keep passwords.
        std::string secret;
        try {
            secret = narrow(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                            credential->CredentialBlobSize / sizeof(wchar_t));
        } catch (...) {
            CredFree(credential);
            throw;
        }
        CredFree(credential);
        return secret;
    }

    void set(const std::string& service, const std::string& user,
             const std::string& secret) override {
        std::wstring target = target_name(service, user);
        std::wstring user_name = widen(user, "user");
        std::wstring blob = widen(secret, "secret");
        // Windows refuses a larger blob, but not every implementation of the interface does:
        // checked here so the refusal is the same everywhere and says why.
        const std::size_t blob_bytes = blob.size() * sizeof(wchar_t);
        if (blob_bytes > MAX_BLOB_BYTES)
            throw CredentialStoreError(
                "Cannot write to the Credential Manager: the secret takes " +
                std::to_string(blob_bytes) + " bytes as UTF-16, more than the " +
                std::to_string(MAX_BLOB_BYTES) + " bytes a credential can hold");
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.UserName = user_name.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&credential, 0))
            fail("Cannot write to the Credential Manager", GetLastError());
    }

    void remove(const std::string& service, const std::string& user) override {
        const std::wstring target = target_name(service, user);
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0))
            fail("Cannot delete from the Credential Manager", GetLastError());
    }
};

} // namespace

CredentialStore& platform_credential_store() {
    static CredentialManagerStore store;
    return store;
}

} // namespace korvel
