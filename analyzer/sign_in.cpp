/*
 * Checks the input of the browser sign-in and builds the HTML pages and the redirect that carry
 * it. is_loopback_redirect and is_valid_state judge the two values a program passes in; they keep
 * nothing and report only true or false. sign_in_page then puts both values in hidden form fields,
 * and redirect_location joins them with a token once one exists. The builders escape or encode
 * text but don't validate it, and redirect_location relies on a redirect address that has passed
 * the check. There is no shared state beyond constant page fragments.
 */
#include "analyzer/sign_in.h"

#include <cctype>

namespace korvel::analyzer {

namespace {

// Taking an unsigned char keeps bytes above 127 from reaching std::isalnum as negative values,
// which would be undefined.
bool is_unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// A path character of RFC 3986 other than the percent sign (which must start a valid escape).
bool is_path_char(unsigned char c) {
    static constexpr std::string_view extra = "!$&'()*+,;=:@/";
    return is_unreserved(c) || extra.find(char(c)) != std::string_view::npos;
}

bool is_hex(unsigned char c) {
    return std::isxdigit(c) != 0;
}

// The head element stays open here so that each page can add its own title; PAGE_STYLE closes it
// and opens the body, so the title has to come between the two.
const char* const PAGE_HEAD =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\">\n";
const char* const PAGE_STYLE = "<style>body{font-family:sans-serif;max-width:32em;margin:3em auto;"
                               "padding:0 1em;line-height:1.5}button{font-size:1.1em;"
                               "padding:.5em 1.5em}</style>\n</head>\n<body>\n<main>\n";
const char* const PAGE_TAIL = "</main>\n</body>\n</html>\n";

} // namespace

bool is_loopback_redirect(std::string_view uri) {
    static constexpr std::string_view prefix = "http://127.0.0.1:";
    if (uri.substr(0, prefix.size()) != prefix)
        return false;
    std::string_view rest = uri.substr(prefix.size());
    // Stopping at the sixth digit keeps port below a million, so it can't overflow however long
    // the input is.
    std::size_t digits = 0;
    long port = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
        port = port * 10 + (rest[digits] - '0');
        if (++digits > 5)
            return false;
    }
    // With no digits the first test already succeeds, so rest[0] is never read from an empty
    // string. A leading zero is refused, so 8080 passes but 08080 doesn't.
    if (digits == 0 || port < 1 || port > 65535 || rest[0] == '0')
        return false;
    rest = rest.substr(digits);
    if (rest.empty() || rest[0] != '/')
        return false;
    // A question mark or hash is not a path character, so a query or fragment fails here. An @ may
    // pass, because the path has already begun and it can't mark a user part.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c == '%') {
            // Both hex digits must lie inside the string: in "/%4" the percent sign is at 1 and 1
            // + 2 reaches the size 3, so it is refused, while "/%41" passes.
            if (i + 2 >= rest.size() || !is_hex(rest[i + 1]) || !is_hex(rest[i + 2]))
                return false;
            i += 2;
        } else if (!is_path_char(c)) {
            return false;
        }
    }
    return true;
}

bool is_valid_state(std::string_view state) {
    if (state.empty() || state.size() > 512)
        return false;
    // Bytes of 0x80 and above fail whether char is signed (negative, below 0x21) or unsigned
    // (above 0x7e). Space, 0x20, is refused too.
    for (const char c : state)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Both quote
// characters are covered because sign_in_page places the result inside quoted attributes.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string url_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // The high four bits come first, then the low four: a space, 0x20, becomes %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string sign_in_page(std::string_view redirect_uri, std::string_view state,
                         std::string_view service_origin) {
    std::string page = PAGE_HEAD;
    if (service_origin.empty()) {
        page += "<title>Sign in on this computer — Korvel</title>\n";
        page += PAGE_STYLE;
        page += "<h1>Sign in on this computer</h1>\n"
                "<p>This signs Korvel in to the analysis service running on this computer. "
                "Your session history stays on this computer.</p>\n";
    } else {
        // Escaped once and used in the title, the heading and the text alike.
        const std::string origin = html_escape(service_origin);
        page += "<title>Sign in to " + origin + " — Korvel</title>\n";
        page += PAGE_STYLE;
        page += "<h1>Sign in to " + origin +
                "</h1>\n"
                "<p>This signs Korvel on this computer in to your team's analysis service at " +
                origin + ". Your session history is kept there.</p>\n";
    }
    page += "<form method=\"post\" action=\"/auth/token\">\n"
            "<input type=\"hidden\" name=\"redirect_uri\" value=\"";
    page += html_escape(redirect_uri);
    page += "\">\n<input type=\"hidden\" name=\"state\" value=\"";
    page += html_escape(state);
    page += "\">\n<button type=\"submit\">Sign in</button>\n</form>\n";
    page += PAGE_TAIL;
    return page;
}

std::string message_page(std::string_view title, std::string_view message) {
    std::string page = PAGE_HEAD;
    page += "<title>";
    page += html_escape(title);
    page += " — Korvel</title>\n";
    page += PAGE_STYLE;
    page += "<h1>";
    page += html_escape(title);
    page += "</h1>\n<p>";
    page += html_escape(message);
    page += "</p>\n";
    page += PAGE_TAIL;
    return page;
}

std::string redirect_location(std::string_view redirect_uri, std::string_view token,
                              std::string_view state) {
    // Appending "?token=" directly works because an accepted redirect has no query of its own. A
    // path ending in /cb with token "a+b" and state "x=y" ends in /cb?token=a%2Bb&state=x%3Dy.
    std::string location(redirect_uri);
    location += "?token=";
    location += url_encode(token);
    location += "&state=";
    location += url_encode(state);
    return location;
}

} // namespace korvel::analyzer
