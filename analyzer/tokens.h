#pragma once

#include <string>

namespace korvel::analyzer {

// A fresh sign-in token: 32 bytes from the system's CSPRNG, base64url without padding.
std::string new_token();

// The SHA-256 of a token as 64 lower-case hex digits: what the database keeps instead of it.
std::string token_hash(const std::string& token);

} // namespace korvel::analyzer
