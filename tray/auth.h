#pragma once

#include <QString>

#include <optional>

namespace korvel {

inline constexpr const char* SERVICE = "korvel";
inline constexpr const char* USERNAME = "api_token";

// The token from the keyring, else from the fallback file; once found it is kept in memory for
// the rest of the run (set_token and clear_token drop that copy).
std::optional<QString> get_token(); // never throws
void set_token(const QString& token);
void clear_token();
bool is_authenticated(); // never throws
void open_signup();      // never throws

// Tests only: drops the token kept in memory, so the next get_token reads the stores again.
void forget_token_for_testing();

} // namespace korvel
