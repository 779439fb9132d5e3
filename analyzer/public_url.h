#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::analyzer {

// The address clients use for an analyzer behind a proxy (--public-url): the one name besides
// loopback that its Host and Origin checks accept. Only scheme, host and port: a path would
// change where the tray's requests go, and the checks compare origins.
struct PublicUrl {
    std::string scheme; // "http" or "https"
    std::string host;   // lower case: a DNS name or a dotted IPv4 address
    int port = 0;       // the scheme's default when the URL names none

    // "http(s)://host[:port]" with at most a trailing "/"; no value for anything else.
    static std::optional<PublicUrl> parse(std::string_view url);

    // The origin a browser sends (the default port left out).
    std::string origin() const;
    // A Host header naming this address: "host", or "host:port" (the default port may be
    // written or not). Names compare without regard to case.
    bool matches_host(std::string_view host_header) const;
};

// --listen ADDR:PORT: a dotted IPv4 address (0.0.0.0 for every interface) and a port from 0 to
// 65535.
struct ListenAddress {
    std::string address;
    int port = 0;
    static std::optional<ListenAddress> parse(std::string_view text);
    bool is_loopback() const;
};

} // namespace korvel::analyzer
