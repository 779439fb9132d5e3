#pragma once

// The system credential store, one implementation per platform. No Qt here, so the
// per-platform files compile with any toolchain. Safe to call from two threads at once.

#include <optional>
#include <stdexcept>
#include <string>

namespace tray {

// The store's own errors: no usable store, a locked store, a refused write or deletion,
// an entry that is absent when it is to be deleted.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // nullopt when no entry exists.
    virtual std::optional<std::string> get(const std::string& service, const std::string& user) = 0;
    virtual void set(const std::string& service, const std::string& user,
                     const std::string& secret) = 0;
    virtual void remove(const std::string& service, const std::string& user) = 0;
};

// The platform's store (process-wide).
CredentialStore& platform_credential_store();

} // namespace tray
