#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::analyzer {

// A store's failure, with the reason.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database cannot be reached right now (a lost connection, a server restarting); the same
// call may succeed later, so the service answers 503.
class StoreUnavailable : public StoreError {
public:
    using StoreError::StoreError;
};

// What a store keeps of a record beside its text: when it was made (now, when the record does
// not say) and its summary.
struct SessionColumns {
    std::string created_at;
    std::string summary;
    std::string record; // the record's JSON text, member order intact
};
SessionColumns session_columns(const nlohmann::ordered_json& record);

// Accounts, their sign-in tokens and their sessions. The service only talks to this
// interface, so a shared database for several analyzers is a second implementation of it.
// Implementations are safe to call from several threads at once.
class HistoryStore {
public:
    virtual ~HistoryStore() = default;

    // A new account with a new token; returns the token. Only its hash is kept.
    virtual std::string issue_token() = 0;
    // The account a token belongs to; no value for an unknown token.
    virtual std::optional<std::int64_t> account_for_token(const std::string& token) = 0;
    // Keeps one session (the record with its members in their order) for the account and
    // drops the oldest beyond limit(). All or nothing.
    virtual void add_session(std::int64_t account, const std::string& device_id,
                             const nlohmann::ordered_json& record) = 0;
    // The account's sessions, newest first: summary, created_at and the whole record.
    struct Session {
        std::string summary;
        std::string created_at;
        nlohmann::ordered_json record;
    };
    virtual std::vector<Session> sessions(std::int64_t account) = 0;
    // How many sessions an account keeps.
    virtual int limit() const = 0;
    // Whether the database answers now; cheap, never throws.
    virtual bool healthy() = 0;
};

} // namespace korvel::analyzer
