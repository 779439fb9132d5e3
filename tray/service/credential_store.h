#pragma once

// The system credential store, one implementation per platform. No Qt here, so the
// per-platform files compile with any toolchain. Safe to call from two threads at once.

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvel {

// The store's own errors: no usable store, a locked store, a refused write or deletion,
// an entry that is absent when it is to be deleted.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Secrets are UTF-8 text, addressed by a service name and a user name.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // nullopt when no entry exists.
    virtual std::optional<std::string> get(const std::string& service, const std::string& user) = 0;
    virtual void set(const std::string& service, const std::string& user,
                     const std::string& secret) = 0;
    // Throws CredentialStoreError when there is no such entry.
    virtual void remove(const std::string& service, const std::string& user) = 0;
};

// The platform's store (process-wide).
CredentialStore& platform_credential_store();

namespace detail {
inline std::atomic<CredentialStore*> credential_store_override{nullptr};
}

// The store that the token and the device id use: the platform's, unless a test put a
// stand-in in its place.
inline CredentialStore& credential_store() {
    CredentialStore* replaced = detail::credential_store_override.load();
    return replaced ? *replaced : platform_credential_store();
}

// For tests only: nullptr restores the platform's store. The stand-in must outlive its use.
inline void set_credential_store_for_testing(CredentialStore* store) {
    detail::credential_store_override.store(store);
}

} // namespace korvel
