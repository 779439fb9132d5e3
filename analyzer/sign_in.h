#pragma once

#include <string>
#include <string_view>

namespace korvel::analyzer {

// The native-app sign-in of this analyzer: a page on loopback whose button issues a token and
// sends the browser back to the program that asked, which listens on a loopback port.

// Only http://127.0.0.1:<port>/<path> with a port from 1 to 65535, a path of plain URL
// characters and no query, fragment or user part: the token must reach nothing but a program
// on this computer.
bool is_loopback_redirect(std::string_view uri);

// The state a program passes through the sign-in: 1 to 512 printable ASCII characters.
bool is_valid_state(std::string_view state);

std::string html_escape(std::string_view text);
// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string url_encode(std::string_view text);

// "Sign in on this computer" with a button that posts redirect_uri and state to /auth/token;
// with the origin of a shared service, "Sign in to <origin>" instead.
std::string sign_in_page(std::string_view redirect_uri, std::string_view state,
                         std::string_view service_origin = {});
// A short page that says what went wrong.
std::string message_page(std::string_view title, std::string_view message);

// Where the browser goes after a token was issued.
std::string redirect_location(std::string_view redirect_uri, std::string_view token,
                              std::string_view state);

} // namespace korvel::analyzer
