/*
 * Turns the public URL and the listen address, given as text, into checked values, and compares
 * Host headers with the former. Both parsers return no value at the first part that does not fit,
 * so a caller never gets a half-filled struct. PublicUrl::parse stores scheme and host in lower
 * case and always sets a port; origin() and matches_host() rely on that form and work out the
 * scheme's default port again.
 */
#include "analyzer/public_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace korvel::analyzer {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// 1 to 65535 (0 too when allow_zero), digits only, no leading zero.
std::optional<int> parse_port(std::string_view text, bool allow_zero) {
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
    // range check.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int port = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535 || (port == 0 && !allow_zero))
        return std::nullopt;
    return port;
}

// Labels of letters, digits and inner hyphens, joined by dots.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t label = 0;
    // Runs one step past the end so the last label is checked like those before a dot; "a..b" and
    // "a." both fail on an empty label.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            // The empty-label test comes first: it keeps host[i - 1] from being read at i = 0.
            if (label == 0 || label > 63 || host[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        const auto c = static_cast<unsigned char>(host[i]);
        if (!std::isalnum(c) && !(c == '-' && label > 0))
            return false;
        ++label;
    }
    return true;
}

} // namespace

std::optional<PublicUrl> PublicUrl::parse(std::string_view url) {
    PublicUrl out;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    out.scheme = lower(url.substr(0, scheme_end));
    if (out.scheme != "http" && out.scheme != "https")
        return std::nullopt;
    std::string_view authority = url.substr(scheme_end + 3);
    // Drops one slash only. Whatever is left of a path fails the host or port check, as in
    // "host/x" or "host:80/x".
    if (!authority.empty() && authority.back() == '/')
        authority.remove_suffix(1);
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!is_host_name(host))
        return std::nullopt;
    out.host = lower(host);
    if (colon == std::string_view::npos) {
        out.port = out.scheme == "https" ? 443 : 80;
    } else {
        const std::optional<int> port = parse_port(authority.substr(colon + 1), false);
        if (!port)
            return std::nullopt;
        out.port = *port;
    }
    return out;
}

std::string PublicUrl::origin() const {
    const int default_port = scheme == "https" ? 443 : 80;
    return scheme + "://" + host + (port == default_port ? "" : ":" + std::to_string(port));
}

bool PublicUrl::matches_host(std::string_view host_header) const {
    const std::size_t colon = host_header.find(':');
    // Only the header is lowered, since parse already lowered host.
    if (lower(host_header.substr(0, colon)) != host)
        return false;
    if (colon == std::string_view::npos)
        return port == (scheme == "https" ? 443 : 80);
    // A malformed port gives no value, which equals no port, so "host:" and "host:080" do not
    // match.
    return parse_port(host_header.substr(colon + 1), false) == port;
}

std::optional<ListenAddress> ListenAddress::parse(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    ListenAddress out;
    out.address = std::string(text.substr(0, colon));
    in_addr parsed{};
    if (::inet_pton(AF_INET, out.address.c_str(), &parsed) != 1)
        return std::nullopt;
    const std::optional<int> port = parse_port(text.substr(colon + 1), true);
    if (!port)
        return std::nullopt;
    out.port = *port;
    return out;
}

bool ListenAddress::is_loopback() const {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
           (ntohl(parsed.s_addr) >> 24) == 127;
}

} // namespace korvel::analyzer
