#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace korvel {

inline constexpr const char* SERVICE = "korvel";
inline constexpr const char* USERNAME = "api_token";

// The token from the keyring, else from the fallback file, read anew at every call: nothing is
// kept in memory between calls.
std::optional<QString> get_token(); // never throws
void set_token(const QString& token);
void clear_token();
bool is_authenticated(); // never throws

// How a sign-in ended: ok with "Signed in." once the token is stored, otherwise the reason.
using SignInDone = std::function<void(bool ok, const QString& message)>;
// Opens SIGNUP_URL in the browser with a loopback redirect_uri and a random state, and takes
// the token the browser brings back (see SignInFlow), for up to 5 minutes, on the event loop.
// A call while a sign-in runs opens the same page again. `opening` is told the page's address
// before the browser is asked; `not_opened` the address and why when the browser could not be
// started (the sign-in goes on waiting for the address opened by hand). Never throws.
void open_signup(
    const SignInDone& done = {}, const std::function<void(const QString& url)>& opening = {},
    const std::function<void(const QString& url, const QString& why)>& not_opened = {});

// Test seam only: the time limit of the sign-ins open_signup starts from now on.
void set_test_sign_in_timeout(std::chrono::milliseconds timeout);

} // namespace korvel
